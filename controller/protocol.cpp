#include "controller/protocol.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "controller/protocol_testing.h"
#include "controller/serial.h"
#include "diag/dtime.h"

char status_text[16];

static char line_buf[LINE_BUF_SIZE];
static char *line_next = nullptr;  // next line start not handed out yet, or null

static const double IDLE_LIMIT = 0.5;    // s without a byte that ends a refill
static const double ACK_WINDOW = 1.0;    // s to wait for "OK"
static const double POLL_WINDOW = 1.0;   // s for the whole poll
// A refill that began inside a window may end after it (at its line feed
// or idle limit) and still count; one that bytes trickling in without a
// line feed would keep going is cut this long after the window.
static const double LATE_REFILL = IDLE_LIMIT;

static size_t line_len = 0;  // bytes of the latest refill in line_buf

// Position just after the first "\n" at or after p in the buffered data, or
// null. A zero byte that came from the line ends a text but not the data.
static char *after_newline(char *p) {
    char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(line_buf + line_len - p)));
    return nl ? nl + 1 : nullptr;
}

// The first byte at or after p in the buffered data that is not a zero
// byte, or null: zero bytes at the start of a line are line noise, and a
// text starting on one would hide the rest of its line ("\0OK\r\n").
static char *line_start(char *p) {
    if (!p) return nullptr;
    char *end = line_buf + line_len;
    while (p < end && *p == '\0') p++;
    return p < end ? p : nullptr;
}

// next_line(), whose refill also stops once dtime() reaches deadline.
static char *line_until(double deadline) {
    if (char *text = line_start(line_next)) {
        line_next = after_newline(text);
        return text;
    }
    double idle_start = dtime();
    size_t room = sizeof line_buf - 1, total = 0;
    for (;;) {
        ssize_t got = read_tty(line_buf + total, room);
        if (got > 0) {
            total += static_cast<size_t>(got);
            room -= static_cast<size_t>(got);
            if (line_buf[total - 1] == '\n') break;
            idle_start = dtime();
        }
        double now = dtime();
        if (now - idle_start >= IDLE_LIMIT || now >= deadline) break;
        if (room == 0) break;
    }
    if (total == 0) return nullptr;
    line_buf[total] = '\0';
    line_len = total;
    line_next = after_newline(line_buf);
    char *first = line_start(line_buf);
    return first ? first : line_buf;  // only zero bytes came: an empty text
}

char *next_line() { return line_until(HUGE_VAL); }

const char *line_buffer() { return line_buf; }

const char *pending_line() { return line_next; }

void reset_line_reader() {
    line_next = nullptr;
    line_len = 0;
    line_buf[0] = '\0';
}

int write_cmd(const char *cmd) {
    char buf[1024];
    int n = snprintf(buf, sizeof buf, "%s\r", cmd);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return 1;
    if (write_tty(buf, static_cast<size_t>(n))) return 1;
    double start = dtime();
    for (;;) {
        if (dtime() - start >= ACK_WINDOW) return 1;
        char *text = line_until(start + ACK_WINDOW + LATE_REFILL);
        if (text && strstr(text, "OK")) return 0;
    }
}

// Writes the decoded state of a status line into status_text. The values
// are searched from the tenth character of the text on.
static void decode_status(const char *text) {
    const char *values = text + strlen("SHUTTERS?");
    const char *state = strstr(values, "1,1,1,1,1")   ? "opened\n"
                        : strstr(values, "0,0,0,0,0") ? "closed\n"
                                                      : "intermediate\n";
    strcpy(status_text, state);
}

char *poll_device() {
    double start = dtime();
    // Drain what came since the last cycle. A line that never falls silent
    // for the idle limit (whole lines, or bytes trickling in without a line
    // feed, which would keep one refill going) ends the poll with its window.
    for (;;) {
        bool got = line_until(start + POLL_WINDOW) != nullptr;
        if (dtime() - start >= POLL_WINDOW) return nullptr;
        if (!got) break;
    }
    if (write_cmd("SHUTTERSTATUS?")) return nullptr;
    while (dtime() - start < POLL_WINDOW) {
        char *text = line_until(start + POLL_WINDOW + LATE_REFILL);
        if (!text) continue;
        if (!strstr(text, "SHUTTERS?")) return nullptr;
        decode_status(text);
        return status_text;
    }
    return nullptr;
}

int ping() { return write_cmd("PING?") ? 1 : 0; }
