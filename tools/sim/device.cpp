#include "tools/sim/device.h"

#include <array>
#include <random>

namespace {

constexpr int shutter_count = 5;

struct Shutter {
    bool from = false;     // position when the last move started
    bool target = false;   // where it is, or is going
    double move_end = 0;   // steady-clock time the move ends
};

std::array<Shutter, shutter_count> shutters;
double move_seconds = 3.0;

bool reported(int i, double now) {
    const Shutter& s = shutters[i];
    if (now < s.move_end) return i % 2 == 0 ? s.target : s.from;
    return s.target;
}

std::string status_line(double now) {
    std::string line = "SHUTTERS?";
    for (int i = 0; i < shutter_count; i++) {
        if (i) line += ',';
        line += reported(i, now) ? '1' : '0';
    }
    return line;
}

// Reads "m,m,m,m,m" (each 0 or 1) into mask; false if text is anything else.
bool parse_mask(const std::string& text, std::array<bool, shutter_count>& mask) {
    if (text.size() != 2 * shutter_count - 1) return false;
    for (int i = 0; i < shutter_count; i++) {
        char c = text[2 * i];
        if ((c != '0' && c != '1') || (i > 0 && text[2 * i - 1] != ',')) return false;
        mask[i] = c == '1';
    }
    return true;
}

void start_moves(const std::array<bool, shutter_count>& mask, bool open, double now) {
    for (int i = 0; i < shutter_count; i++) {
        if (!mask[i]) continue;
        shutters[i].from = reported(i, now);
        shutters[i].target = open;
        shutters[i].move_end = now + move_seconds;
    }
}

// A burst of random bytes (no line ends): printable ASCII, NUL and bytes of
// 0x80 and up, with at least one NUL and one high byte, never "OK".
std::string garbage_burst() {
    static std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> length(8, 40), any_byte(0, 255);
    std::string burst(static_cast<size_t>(length(rng)), '\0');
    for (size_t i = 0; i < burst.size(); i++) {
        int c;
        do c = any_byte(rng);
        while ((c > 0 && c < 0x20) || c == 0x7f || (c == 'K' && i > 0 && burst[i - 1] == 'O'));
        burst[i] = static_cast<char>(c);
    }
    std::uniform_int_distribution<size_t> where(0, burst.size() - 1);
    size_t nul_at = where(rng);
    size_t high_at = (nul_at + 1 + where(rng) % (burst.size() - 1)) % burst.size();
    burst[nul_at] = '\0';
    burst[high_at] = static_cast<char>(0x80 + any_byte(rng) % 0x80);
    return burst;
}

// The answer to an open or close command (prefix already removed).
std::vector<std::string> answer_move(const std::string& mask_text, bool open, const Faults& faults, double now) {
    std::array<bool, shutter_count> mask{};
    if (!parse_mask(mask_text, mask)) return {"ERROR"};
    if (faults.no_ack) return {};
    start_moves(mask, open, now);
    return {"OK"};
}

}  // namespace

void device_init(bool open, double move_time) {
    move_seconds = move_time;
    device_set_all(open);
}

void device_set_all(bool open) {
    for (Shutter& s : shutters) s = Shutter{open, open, 0};
}

std::vector<std::string> device_answer(const std::string& command, const Faults& faults, double now) {
    static const std::string open_prefix = "SHUTTEROPEN?", close_prefix = "SHUTTERCLOSE?";
    if (faults.silent) return {};
    if (faults.garbage) return {garbage_burst()};
    if (command == "PING?") return {"OK"};
    if (command == "SHUTTERSTATUS?") {
        if (faults.status_first) return {status_line(now), "OK"};
        return {"OK", status_line(now)};
    }
    if (command.starts_with(open_prefix)) return answer_move(command.substr(open_prefix.size()), true, faults, now);
    if (command.starts_with(close_prefix)) return answer_move(command.substr(close_prefix.size()), false, faults, now);
    return {"ERROR"};
}
