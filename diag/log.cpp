#include "diag/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>

#include "diag/console.h"
#include "diag/ctime.h"
#include "diag/rotation.h"

FILE *Flog = nullptr;
const char *logname = nullptr;
time_t log_open_time = 0;

static const time_t ROTATE_AFTER = 86400;  // seconds; rotate when strictly more

static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
// Read by log_exit_entry() from signal context: the log's descriptor (-1:
// none) and the local time's offset from UTC seen at the latest entry.
static std::atomic<int> log_fd{-1};
static std::atomic<long> log_utc_offset{0};
// The exit entry is the log's last. log_exit_entry() sets log_closed, then
// waits for the entry that log_writer (the kernel id of the thread inside
// putlog(), 0: none) may be writing; putlog() publishes itself there before
// it looks at log_closed, so each sees the other (both are seq_cst).
static std::atomic<bool> log_closed{false};
static std::atomic<pid_t> log_writer{0};
static const long WRITER_WAIT_NS = 100000000;  // a writer stuck longer is left behind

// The local time's offset from UTC at t; remembered for log_exit_entry(),
// which cannot ask the time zone itself.
static long utc_offset_at(time_t t) {
    tm local;
    localtime_r(&t, &local);
    log_utc_offset = local.tm_gmtoff;
    return local.tm_gmtoff;
}

// The ctime() text of t in local time.
static void time_text(time_t t, char out[26]) { format_ctime(t + utc_offset_at(t), out); }

void openlogfile(const char *path) {
    if (!path) {
        WARNX("Need filename");
        return;
    }
    green("Try to open log file %s in append mode\n", path);
    Flog = fopen(path, "a");
    if (!Flog) {
        WARN("Can't open log file");
        return;
    }
    logname = path;
    log_open_time = time(nullptr);
    utc_offset_at(log_open_time);  // the exit entry may be the first one
    log_fd = fileno(Flog);
}

static void write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

static void rotate(time_t now) {
    int lock = rotation_begin(logname);
    if (!rotated_by_other(fileno(Flog), logname)) {
        char tbuf[26];
        time_text(now, tbuf);
        std::string line = std::string("\n\t\t") + tbuf + "Rotate log\n";
        write_all(fileno(Flog), line.data(), line.size());
        move_aside(logname);
    }
    log_fd = -1;
    fclose(Flog);
    Flog = nullptr;
    openlogfile(logname);
    rotation_end(lock);
}

static void end_entry() {
    log_writer = 0;
    pthread_mutex_unlock(&log_lock);
}

void putlog(const char *fmt, ...) {
    pthread_mutex_lock(&log_lock);
    log_writer = gettid();
    if (!Flog || log_closed) {
        end_entry();
        return;
    }
    time_t now = time(nullptr);
    if (now - log_open_time > ROTATE_AFTER) {
        rotate(now);
        if (!Flog) {
            end_entry();
            return;
        }
    }
    char tbuf[26];
    time_text(now, tbuf);

    char small[1024];
    std::string big;
    int head = snprintf(small, sizeof small, "\n\t\t%s", tbuf);
    va_list ap;
    va_start(ap, fmt);
    int body = vsnprintf(small + head, sizeof small - static_cast<size_t>(head) - 1, fmt, ap);
    va_end(ap);
    const char *entry = small;
    size_t len;
    if (body >= 0 && static_cast<size_t>(head + body) < sizeof small - 1) {
        len = static_cast<size_t>(head + body);
        small[len++] = '\n';
    } else {  // longer than the stack buffer: format again on the heap
        big.assign(small, static_cast<size_t>(head));
        va_start(ap, fmt);
        int n = vsnprintf(nullptr, 0, fmt, ap);
        va_end(ap);
        big.resize(static_cast<size_t>(head) + static_cast<size_t>(n > 0 ? n : 0) + 1);
        va_start(ap, fmt);
        vsnprintf(big.data() + head, big.size() - static_cast<size_t>(head), fmt, ap);
        va_end(ap);
        big.back() = '\n';
        entry = big.data();
        len = big.size();
    }
    write_all(fileno(Flog), entry, len);
    end_entry();
}

// Waits until no other thread is inside putlog() (a thread that this call
// interrupted as a signal handler is not waited for), or WRITER_WAIT_NS.
static void wait_for_writer() {
    pid_t me = gettid();
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pid_t writer = log_writer;
        if (writer == 0 || writer == me) return;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > WRITER_WAIT_NS) return;
        sched_yield();
    }
}

// The descriptor for the exit entry: the log's own, or, when another
// process has rotated the log since this one last wrote (the supervisor
// seldom writes), the fresh file at the log path, which the caller closes
// (*fresh set). Only async-signal-safe calls.
static int exit_entry_fd(int fd, bool *fresh) {
    *fresh = false;
    if (!rotated_by_other(fd, logname)) return fd;
    int now_at_path = open(logname, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (now_at_path < 0) return fd;
    *fresh = true;
    return now_at_path;
}

void log_exit_entry(int status) {
    log_closed = true;
    wait_for_writer();
    int fd = log_fd;
    if (fd < 0) return;
    bool fresh;
    fd = exit_entry_fd(fd, &fresh);
    char entry[80] = "\n\t\t";
    format_ctime(time(nullptr) + log_utc_offset, entry + 3);
    char *p = entry + 3 + 25;
    const char msg[] = "exit with status ";
    memcpy(p, msg, sizeof msg - 1);
    p += sizeof msg - 1;
    // signed decimal, written backwards into a scratch buffer
    char digits[12];
    int n = 0;
    long long v = status;
    bool negative = v < 0;
    if (negative) v = -v;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    if (negative) *p++ = '-';
    while (n > 0) *p++ = digits[--n];
    *p++ = '\n';
    write_all(fd, entry, static_cast<size_t>(p - entry));
    if (fresh) close(fd);
}
