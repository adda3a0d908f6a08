#include "diag/console.h"
#include "diag/console_testing.h"

#include <unistd.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

thread_local int globErr = 0;

printer_fn green = nullptr;
printer_fn red = nullptr;
printer_fn _WARN = nullptr;

static void (*warning_sink)(const char *text) = nullptr;

static const char RED[] = "\033[1;31;40m";
static const char GREEN[] = "\033[1;32;40m";
static const char RESET[] = "\033[0;0;0m";
static const char FRAME[] = "\n****************************************\n";

// Every printer holds its stream's lock for the whole message, so that the
// pieces of two threads' messages never interleave.
static int wrapped_print(const char *before, const char *after, const char *fmt, va_list ap) {
    flockfile(stdout);
    int n = printf("%s", before);
    n += vprintf(fmt, ap);
    n += printf("%s", after);
    funlockfile(stdout);
    return n;
}

int r_pr_(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = wrapped_print(RED, RESET, fmt, ap);
    va_end(ap);
    return n;
}

int g_pr_(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = wrapped_print(GREEN, RESET, fmt, ap);
    va_end(ap);
    return n;
}

int r_pr_notty(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = wrapped_print(FRAME, FRAME, fmt, ap);
    va_end(ap);
    return n;
}

// The warning's text for the sink: the message without its final line
// feed, with globErr set preceded by the program's short name and followed
// by the error text, as vwarn writes them.
static std::string warning_text(const char *fmt, va_list ap) {
    va_list count;
    va_copy(count, ap);
    int n = vsnprintf(nullptr, 0, fmt, count);
    va_end(count);
    std::string msg(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    vsnprintf(msg.data(), msg.size() + 1, fmt, ap);
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    if (globErr == 0) return msg;
    char buf[256];
    return std::string(program_invocation_short_name) + ": " + msg + ": " + strerror_r(globErr, buf, sizeof buf);
}

// before, the message (with globErr set: the line "name: message: error
// text" that vwarn writes, but with the message's own final line feed
// dropped, so that the error text stays on the message's line), after and
// a newline, on standard error; then the copy.
static void wrapped_warning(const char *before, const char *after, const char *fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    flockfile(stderr);
    fprintf(stderr, "%s", before);
    if (globErr == 0) {
        vfprintf(stderr, fmt, ap);
    } else {
        fprintf(stderr, "%s\n", warning_text(fmt, ap).c_str());
        errno = 0;
    }
    fprintf(stderr, "%s\n", after);
    funlockfile(stderr);
    if (warning_sink) {
        int saved = errno;  // the warning leaves errno as the console part did
        warning_sink(warning_text(fmt, copy).c_str());
        errno = saved;
    }
    va_end(copy);
}

int r_WARN(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    wrapped_warning(RED, RESET, fmt, ap);
    va_end(ap);
    return 0;
}

int s_WARN(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    wrapped_warning(FRAME, FRAME, fmt, ap);
    va_end(ap);
    return 0;
}

void copy_warnings_to(void (*sink)(const char *text)) { warning_sink = sink; }

void initial_setup() {
    if (isatty(STDOUT_FILENO)) {
        red = r_pr_;
        green = g_pr_;
    } else {
        red = r_pr_notty;
        green = printf;
    }
    _WARN = isatty(STDERR_FILENO) ? r_WARN : s_WARN;
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
}
