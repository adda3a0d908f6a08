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
// waits for the entry that log_writer (the thread inside putlog(), by the
// address of its this_thread; null: none) may be writing; putlog()
// publishes itself there before it looks at log_closed, so each sees the
// other (both are seq_cst). An address, not the kernel's thread id: it
// costs no system call per entry, and it is as unique among the live
// threads of the process.
static std::atomic<bool> log_closed{false};
static thread_local char this_thread;
static std::atomic<const char *> log_writer{nullptr};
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

// The head of every entry written in the second head_time: "\n\t\t" and
// that second's ctime() text. The entries of one second share it (the
// listener writes one per connection). Under log_lock.
static const size_t HEAD_LEN = 3 + 25;
static char entry_head[HEAD_LEN + 1] = "\n\t\t";
static time_t head_time = -1;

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
    rotation_setup(path);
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

// One entry of a ready text: "\n\t\t", stamp, text (cut at TEXT_ENTRY_MAX
// bytes), "\n", in one write(2). Async-signal-safe.
static const size_t TEXT_ENTRY_MAX = 480;
static void write_text_entry(int fd, const char stamp[26], const char *text) {
    char entry[3 + 25 + TEXT_ENTRY_MAX + 1] = "\n\t\t";
    memcpy(entry + 3, stamp, 25);
    size_t n = 28;
    for (size_t i = 0; i < TEXT_ENTRY_MAX && text[i]; i++) entry[n++] = text[i];
    entry[n++] = '\n';
    write_all(fd, entry, n);
}

static bool rotation_due(time_t now) { return now - log_open_time > ROTATE_AFTER; }

static void reopen() {
    log_fd = -1;
    fclose(Flog);
    Flog = nullptr;
    openlogfile(logname);
}

// A warning that an entry's own rotation raised, written as the entry
// after the rotation (the log's lock is this thread's then). Under log_lock.
static std::string raised_inside;
// The message of this thread's latest entry: a warning that only repeats
// it word for word ("Can't write command PING" is both) adds nothing.
static thread_local std::string last_message;

static void log_warning(const char *text) {
    if (log_writer == &this_thread) {
        raised_inside = text;
        return;
    }
    if (last_message != text) putlog("%s", text);
    last_message.clear();  // the same warning again is an entry again
}

void log_warnings() { copy_warnings_to(log_warning); }

// Before an entry, with the log file's lock held: follows a rotation that
// the other process has done, or rotates when this one's day is over.
static void rotate_if_due(time_t now, const char stamp[26]) {
    if (rotated_by_other(fileno(Flog), logname)) {
        reopen();
    } else if (rotation_due(now)) {
        write_text_entry(fileno(Flog), stamp, "Rotate log");
        if (int err = move_aside(logname)) {
            globErr = err;
            _WARN("rename()");
        }
        reopen();
    }
    if (Flog && !raised_inside.empty()) write_text_entry(fileno(Flog), stamp, raised_inside.c_str());
    raised_inside.clear();
}

static void end_entry() {
    log_writer = nullptr;
    pthread_mutex_unlock(&log_lock);
}

void putlog(const char *fmt, ...) {
    pthread_mutex_lock(&log_lock);
    log_writer = &this_thread;
    if (!Flog || log_closed) {
        end_entry();
        return;
    }
    time_t now = time(nullptr);
    if (now != head_time) {
        time_text(now, entry_head + 3);
        head_time = now;
    }
    log_file_lock(rotation_due(now));
    if (!log_closed) rotate_if_due(now, entry_head + 3);  // the exit entry may have come while the lock was tried
    if (!Flog || log_closed) {
        log_file_unlock();
        end_entry();
        return;
    }

    char small[1024];
    std::string big;
    const int head = static_cast<int>(HEAD_LEN);
    memcpy(small, entry_head, HEAD_LEN);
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
    log_file_unlock();
    last_message.assign(entry + head, len - static_cast<size_t>(head) - 1);
    end_entry();
}

// Waits until no other thread is inside putlog() (a thread that this call
// interrupted as a signal handler is not waited for), or WRITER_WAIT_NS.
static void wait_for_writer() {
    const char *me = &this_thread;
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const char *writer = log_writer;
        if (writer == nullptr || writer == me) return;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > WRITER_WAIT_NS) return;
        sched_yield();
    }
}

// The descriptor for the exit entry, with the log file's lock held: the
// log's own; or, when another process has rotated the log since this one
// last wrote (the supervisor seldom writes), the fresh file at the log
// path; or, when this process's day is over, the fresh file after this
// rotation. A fresh file the caller closes (*fresh set); -1 when the
// rotation's fresh file cannot be opened (the entry is dropped, as any
// entry then). Only async-signal-safe calls.
static int exit_entry_fd(int fd, time_t now, const char stamp[26], bool *fresh) {
    *fresh = false;
    int at_path;
    if (rotated_by_other(fd, logname)) {
        at_path = open(logname, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (at_path < 0) return fd;
    } else if (rotation_due(now)) {
        write_text_entry(fd, stamp, "Rotate log");
        move_aside(logname);  // a refused rename: the same file is reopened
        at_path = open(logname, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (at_path < 0) return -1;
    } else {
        return fd;
    }
    *fresh = true;
    return at_path;
}

void log_exit_entry(int status) {
    log_closed = true;
    wait_for_writer();
    int fd = log_fd;
    if (fd < 0) return;
    time_t now = time(nullptr);
    char stamp[26];
    format_ctime(now + log_utc_offset, stamp);
    // "exit with status " and the signed decimal, its digits written
    // backwards into a scratch buffer first
    char text[40] = "exit with status ";
    char *p = text + strlen(text);
    char digits[12];
    int n = 0;
    long long v = status;
    if (v < 0) {
        *p++ = '-';
        v = -v;
    }
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    while (n > 0) *p++ = digits[--n];
    *p = '\0';

    log_file_lock(rotation_due(now));
    bool fresh;
    fd = exit_entry_fd(fd, now, stamp, &fresh);
    if (fd >= 0) write_text_entry(fd, stamp, text);
    log_file_unlock();
    if (fresh) close(fd);
}
