/*
 * Queues answer lines until they are due, writes them to the master, mixes in noise and remembers
 * what the slave will echo. output_answer fills the queue, output_run empties it from the front,
 * and output_timeout_ms and output_blocked tell the poll loop what to wait for. Each line that
 * starts going out may leave an entry in echoes, which output_take_echo later matches against
 * received lines.
 */
#include "tools/sim/output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "tools/sim/clock.h"
#include "tools/sim/port.h"
#include "tools/sim/record.h"

namespace {

constexpr double noise_interval = 0.002;  // the noise never pauses longer
constexpr double echo_lifetime = 2.0;
constexpr size_t echo_limit = 64;

struct Line {
    double due;
    std::string text;      // without line end
    std::string bytes;     // text and line end, as written
    size_t sent = 0;       // bytes already written
};

struct Echo {
    std::string text;
    double at;
};

// Due times never decrease from front to back, so looking at the front is enough.
std::deque<Line> answers;
bool blocked = false;
double next_noise = 0;
unsigned noise_count = 0;
std::deque<Echo> echoes;

// How the slave echoes text: with ECHOCTL, ASCII control bytes come back as
// "^" and the byte xor 0x40 (NUL as "^@"); bytes of 0x80 and up as they are.
std::string echo_of(const std::string& text, bool echoctl) {
    // For example, byte 0x07 becomes "^G" (0x47) and 0x7f becomes "^?" (0x3f). The loop variable
    // is unsigned so that bytes from 0x80 up do not compare as below 0x20.
    std::string out;
    for (unsigned char c : text) {
        bool control = c < 0x20 || c == 0x7f;
        if (echoctl && control && c != '\t') {
            out += '^';
            out += static_cast<char>(c ^ 0x40);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void expect_echo(const std::string& text, double now) {
    tcflag_t lflag = port_local_flags();
    if (!(lflag & ECHO)) return;
    echoes.push_back({echo_of(text, lflag & ECHOCTL), now});
    if (echoes.size() > echo_limit) echoes.pop_front();
}

enum class Sent { all, waiting, lost };

// Writes what is left of line.
Sent write_line(Line& line, double now) {
    ssize_t n = write(port_master(), line.bytes.data() + line.sent, line.bytes.size() - line.sent);
    if (n < 0) return errno == EAGAIN || errno == EINTR ? Sent::waiting : Sent::lost;
    // Only the first successful write registers the echo; a line finished in several writes must
    // not be expected twice.
    if (line.sent == 0) expect_echo(line.text, now);
    line.sent += static_cast<size_t>(n);
    return line.sent == line.bytes.size() ? Sent::all : Sent::waiting;
}

std::string noise_text() {
    static const char* const words[] = {"# heartbeat", "# temp=21.5C", "# motor idle", "# supply=12.1V", "# uptime"};
    unsigned n = noise_count++;
    return std::string(words[n % std::size(words)]) + " " + std::to_string(n);
}

void send_noise(double now, const std::string& line_end) {
    Line line{now, noise_text(), "", 0};
    line.bytes = line.text + line_end;
    write_line(line, now);
    // Counted from now, not from the previous due time, so a late round causes no burst to catch
    // up.
    next_noise = now + noise_interval;
}

}  // namespace

void output_answer(const std::vector<std::string>& lines, const std::string& line_end, double due) {
    // If an answer is due at 10.5 and the delay is then cut to 0, one queued at 10.1 also waits
    // until 10.5.
    if (!answers.empty()) due = std::max(due, answers.back().due);
    for (const std::string& text : lines) answers.push_back({due, text, text + line_end, 0});
}

int output_timeout_ms(double now, bool noise) {
    int ms = -1;
    // A blocked answer is already overdue and would make the timeout zero, spinning the loop;
    // POLLOUT wakes it instead.
    if (!answers.empty() && !blocked) ms = ms_until(answers.front().due, now);
    if (noise) ms = sooner(ms, ms_until(next_noise, now));
    return ms;
}

bool output_blocked() { return blocked; }

void output_run(double now, bool listening, bool noise, const std::string& line_end) {
    blocked = false;
    while (!answers.empty() && answers.front().due <= now) {
        Line& line = answers.front();
        Sent sent = listening ? write_line(line, now) : Sent::lost;
        if (sent == Sent::waiting) {
            blocked = true;
            // Returning before the noise keeps a noise line from landing inside a half-written
            // answer.
            return;
        }
        if (sent == Sent::all) record("TX", line.bytes);
        answers.pop_front();
    }
    if (noise && now >= next_noise) send_noise(now, line_end);
}

bool output_take_echo(const std::string& text, double now) {
    while (!echoes.empty() && now - echoes.front().at > echo_lifetime) echoes.pop_front();
    // Searches past the front, since an earlier echo may never have arrived. Only one entry goes,
    // so a text sent twice can absorb two echoes.
    auto it = std::find_if(echoes.begin(), echoes.end(), [&](const Echo& e) { return e.text == text; });
    if (it == echoes.end()) return false;
    echoes.erase(it);
    return true;
}
