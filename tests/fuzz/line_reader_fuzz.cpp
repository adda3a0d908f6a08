// Fuzz target: the controller's line reader next_line(), and write_cmd()
// and poll_device() on top of it, fed by a scripted serial line.
//
// Link seam: this target links controller/protocol.cpp alone and supplies
// the serial line (read_tty, write_tty) and the clock (clock_gettime on
// CLOCK_MONOTONIC, while the target runs on its thread; the fuzzer's own
// timing gets the real clocks) itself, so the production sources are built
// unchanged. The clock is virtual: a quiet read moves it 10 ms (the readiness wait of the real
// line), and so does a failed read (the real line paces those the same
// way); bytes move it 1.04 ms each (9600 baud). So a refill that has to wait for 0.5 s of
// silence costs fifty calls, not half a second, and every input ends
// quickly: after the script the line stays quiet.
//
// Input: one mode byte, then the script, a list of events:
//   00LLLLLL + L+1 bytes     the device sends these bytes
//   01NNNNNN                 the line is quiet for (N+1) * 10 ms
//   10NNNNNN                 N+1 reads fail (a vanished device)
//   11NNNNNN + 16(N+1) bytes a long run of bytes
// Mode byte: bits 0-1: 0 next_line() until the script is used up, 1
// write_cmd("PING?") again and again, 2 poll_device() again and again, 3
// poll_device() and write_cmd("SHUTTEROPEN?1,1,1,1,1") by turns, as the
// service cycle does; bit 2: every write fails. Seeds use the digits
// '0'..'7' as mode byte.
//
// Checked against the reader's rules: a refill reads from the start of
// the buffer and never past byte 1022, holds exactly the bytes the line gave
// in that refill followed by a zero byte, stops at the first read that ends
// in a line feed, at 1023 bytes or after 0.5 s without a byte (not sooner,
// and not much later); the refill is handed out from one line start to the
// next before the next refill; an empty refill returns null after 0.5 s
// and leaves the pending line alone. write_cmd() sends its command with "\r",
// acknowledges only with "OK" in the buffer and ends within 0.5 s after
// its 1.0 s window; poll_device() returns null or status_text holding one
// of its three texts, within 2.5 s, whatever the line sends.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "controller/protocol.h"
#include "controller/protocol_testing.h"
#include "controller/serial.h"

namespace {

const int64_t QUIET_READ_US = 10000;
const int64_t BYTE_US = 1042;
const size_t ROOM = LINE_BUF_SIZE - 1;

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "line reader fuzz: %s\n", what);
    abort();
}
void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

int64_t clock_us = 0;
double seconds() { return static_cast<double>(clock_us) / 1e6; }

struct Event {
    enum Kind { bytes, quiet, failing } kind;
    std::string data;  // bytes: what is left to send
    int count = 0;     // quiet: 10 ms steps left; failing: reads left
};
std::deque<Event> script;
bool writes_fail = false;

// What the line gave in the current refill, as the reader should hold it.
struct Refill {
    std::string got;
    double longest_read = 0;  // s the slowest read_tty call took (its bytes' time)
    long total_reads = 0;  // read_tty calls in this input
    double last_byte = 0;  // time of the latest bytes
    int reads = 0;         // read_tty calls since next_line() was entered
} refill;
std::vector<std::string> written;

}  // namespace

// ---- the serial line and the clock of this target ----

ssize_t read_tty(char *buf, size_t size) {
    refill.reads++;
    refill.total_reads++;
    check(size >= 1, "read_tty called without room");
    check(buf >= line_buffer() && buf + size == line_buffer() + ROOM, "a refill reads outside the buffer [0..1022]");
    if (buf == line_buffer()) refill.got.clear();
    check(static_cast<size_t>(buf - line_buffer()) == refill.got.size(), "a refill reads at a position it has not filled");
    check(refill.got.empty() || refill.got.back() != '\n', "a refill reads on after data ending in a line feed");
    while (!script.empty()) {
        Event &e = script.front();
        if (e.kind == Event::bytes) {
            size_t n = std::min(size, e.data.size());
            memcpy(buf, e.data.data(), n);
            e.data.erase(0, n);
            if (e.data.empty()) script.pop_front();
            clock_us += static_cast<int64_t>(n) * BYTE_US;
            refill.longest_read = std::max(refill.longest_read, static_cast<double>(n) * BYTE_US / 1e6);
            refill.got.append(buf, n);
            refill.last_byte = seconds();
            return static_cast<ssize_t>(n);
        }
        if (e.count == 0) {
            script.pop_front();
            continue;
        }
        e.count--;
        break;  // a failed read and a quiet one both return 0 after 10 ms
    }
    clock_us += QUIET_READ_US;  // a quiet line: the 10 ms wait passes
    return 0;
}

int write_tty(const char *buf, size_t len) {
    written.emplace_back(buf, len);
    return writes_fail ? 1 : 0;
}

static thread_local bool on_virtual_clock = false;

extern "C" int clock_gettime(clockid_t id, struct timespec *tp) noexcept {
    if (!on_virtual_clock || id != CLOCK_MONOTONIC) return static_cast<int>(syscall(SYS_clock_gettime, id, tp));
    tp->tv_sec = clock_us / 1000000;
    tp->tv_nsec = clock_us % 1000000 * 1000;
    return 0;
}

namespace {

// ---- the reader's rules ----

// The offset of the first byte at or after p in the refill that is not a
// zero byte (the refill's size when there is none).
size_t first_byte(size_t p) {
    while (p < refill.got.size() && refill.got[p] == '\0') p++;
    return p;
}

// Line starts still to be handed out from the current refill (offsets).
std::deque<size_t> pending_starts;

void check_refill_end(double entered) {
    const std::string &got = refill.got;
    check(got.size() <= ROOM, "a refill holds more than 1023 bytes");
    check(memcmp(line_buffer(), got.data(), got.size()) == 0 && line_buffer()[got.size()] == '\0',
          "the buffer does not hold the bytes of the refill and a zero byte");
    bool by_line_feed = got.back() == '\n', full = got.size() == ROOM;
    double idle = seconds() - refill.last_byte;
    if (!by_line_feed && !full) check(idle >= 0.5, "a refill ended before 0.5 s of silence");
    check(idle <= 0.5 + 0.03, "a refill went on long after 0.5 s of silence");
    check(refill.last_byte >= entered, "time went backwards");
    // Line starts follow each line feed in all of the data (a zero byte
    // ends a text, not the data), past the zero bytes a line begins with;
    // the hand-out stops where only zero bytes, or nothing, are left.
    for (size_t p = 0;;) {
        const void *nl = memchr(line_buffer() + p, '\n', got.size() - p);
        if (!nl) break;
        p = first_byte(static_cast<size_t>(static_cast<const char *>(nl) - line_buffer()) + 1);
        if (p >= got.size()) break;
        pending_starts.push_back(p);
    }
}

// One next_line() call, checked; returns its result.
char *checked_next_line() {
    const char *before = pending_line();
    double entered = seconds();
    refill.reads = 0;
    char *r = next_line();
    if (refill.reads == 0) {  // handed out from the buffer
        check(r && !pending_starts.empty() && r == line_buffer() + pending_starts.front(), "hand-out is not the next line start");
        pending_starts.pop_front();
        return r;
    }
    check(pending_starts.empty(), "refilled before every line start was handed out");
    if (!r) {
        check(refill.got.empty(), "null returned although bytes came");
        check(pending_line() == before, "an empty refill moved the pending line");
        double took = seconds() - entered;
        check(took >= 0.5 && took <= 0.5 + 0.03, "an empty refill did not last 0.5 s");
        return r;
    }
    size_t first = first_byte(0);
    check(r == line_buffer() + (first < refill.got.size() ? first : 0), "a refill is not handed out from its first line start");
    check_refill_end(entered);
    return r;
}

bool script_done() { return script.empty(); }

void parse_script(const uint8_t *p, const uint8_t *end) {
    script.clear();
    while (p < end) {
        uint8_t h = *p++;
        int n = (h & 0x3f) + 1;
        switch (h >> 6) {
            case 0:
            case 3: {
                size_t len = (h >> 6) == 0 ? static_cast<size_t>(n) : static_cast<size_t>(n) * 16;
                len = std::min(len, static_cast<size_t>(end - p));
                if (len) script.push_back({Event::bytes, std::string(reinterpret_cast<const char *>(p), len), 0});
                p += len;
                break;
            }
            case 1: script.push_back({Event::quiet, "", n}); break;
            case 2: script.push_back({Event::failing, "", n}); break;
        }
    }
}

// Every call that reads goes through next_line(); the reader's own checks
// run in read_tty(). These check what write_cmd() and poll_device() give.
void check_write_cmd(const char *cmd) {
    size_t writes = written.size();
    double start = seconds();
    refill.reads = 0;
    int r = write_cmd(cmd);
    check(written.size() == writes + 1 && written.back() == std::string(cmd) + "\r", "the command was not written once with \\r");
    if (writes_fail) {
        check(r == 1 && refill.reads == 0, "a failed write is not a failure at once");
        return;
    }
    double took = seconds() - start;
    if (r == 0) check(memmem(line_buffer(), refill.got.size(), "OK", 2) != nullptr, "acknowledged without an OK");
    else check(took >= 1.0, "gave up before 1.0 s");
    // The window, one refill ending up to 0.5 s after it, and that refill's
    // last read.
    check(took <= 1.0 + 0.5 + refill.longest_read + 0.03, "an acknowledgement wait ran past its window");
    pending_starts.clear();  // lines handed out inside are not seen here
}

void check_poll() {
    size_t writes = written.size();
    double start = seconds();
    char *r = poll_device();
    double took = seconds() - start;
    // The drain ends with the 1.0 s window; the acknowledgement wait it may
    // start just before then lasts up to 1.5 s more.
    check(took <= 2.5 + refill.longest_read + 0.03, "a poll ran past its windows");
    if (r) {
        check(r == status_text, "poll result is not status_text");
        check(!strcmp(status_text, "opened\n") || !strcmp(status_text, "closed\n") || !strcmp(status_text, "intermediate\n"),
              "status_text holds another text");
        check(written.size() == writes + 1 && written.back() == "SHUTTERSTATUS?\r", "a successful poll did not ask once");
        check(memmem(line_buffer(), refill.got.size(), "SHUTTERS?", 9) != nullptr, "a successful poll without a status line");
    }
    pending_starts.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    struct VirtualClock {
        VirtualClock() { on_virtual_clock = true; }
        ~VirtualClock() { on_virtual_clock = false; }
    } virtual_clock;
    int mode = data[0] & 3;
    writes_fail = data[0] & 4;
    parse_script(data + 1, data + size);
    clock_us = 1700000000LL * 1000000;
    reset_line_reader();
    memset(status_text, 0, sizeof status_text);
    pending_starts.clear();
    written.clear();
    refill = Refill{};

    // Each reading call uses up script or 0.5 s of it, and there are at
    // most as many hand-outs as bytes: far more calls than that means the
    // reader returns without reading. A command call that reads nothing
    // (its write failed) will not read later either.
    int budget = static_cast<int>(size) * 70 + 16;
    for (int turn = 0; budget-- > 0; turn++) {
        long reads = refill.total_reads;
        switch (mode) {
            case 0:
                if (!checked_next_line() && script_done()) return 0;
                continue;
            case 1: check_write_cmd("PING?"); break;
            case 2: check_poll(); break;
            case 3:
                if (turn % 2) check_write_cmd("SHUTTEROPEN?1,1,1,1,1");
                else check_poll();
                break;
        }
        if (script_done() || (writes_fail && refill.total_reads == reads)) return 0;
    }
    fail("the calls did not use up the script");
}
