#include "diag/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "diag/console.h"
#include "diag/ctime.h"
#include "diag/log_testing.h"
#include "diag/log_waits.h"
#include "diag/rotation.h"

FILE *Flog = nullptr;

static const time_t ROTATE_AFTER = 86400;  // seconds; rotate when strictly more
static const double LOOK_EVERY = 1.0;      // s between looks at the file at the path
static const int NOT_REGULAR = -1;         // in place of an error number: opened, but no regular file

// The log's state. Changed under log_lock, or by the exit entry, which
// ends logging and takes no lock: what it reads and changes is atomic, as a
// thread it has stopped waiting for may still be inside an entry.
static const char *log_path = nullptr;    // the caller's text, not copied
static std::atomic<time_t> open_time{0};  // wall clock: when the file was opened
static std::atomic<dev_t> file_dev{0};    // the file written, as found at the path
static std::atomic<ino_t> file_ino{0};
static std::atomic<unsigned> followed{0};  // the rotation generation this process writes in
static std::atomic<double> next_look{0};   // monotonic: when the path is looked at again
static bool failing = false;               // the latest open failed, and said so (entries only)

static pthread_mutex_t log_lock = PTHREAD_MUTEX_INITIALIZER;
// Read by log_exit_entry() from signal context: the log's descriptor (-1:
// none; it keeps its number while files are swapped under it) and the
// local time's offset from UTC seen at the latest entry.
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

// The monotonic clock, as the kernel maps it into the process: no system
// call. Its few milliseconds of resolution do for the once-a-second look.
static double coarse_now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The head of every entry written in the second head_time: "\n\t\t" and
// that second's ctime() text. The entries of one second share it (the
// listener writes one per connection). Under log_lock.
static const size_t HEAD_LEN = 3 + 25;
static char entry_head[HEAD_LEN + 1] = "\n\t\t";
static time_t head_time = -1;

// Opens the log at path as the log refuses and accepts it (log.h): the
// descriptor and the file's identity in *st, or -1 with the error number
// (or NOT_REGULAR) in *err. Async-signal-safe.
static int open_log_file(const char *path, struct stat *st, int *err) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        *err = NOT_REGULAR;
        return -1;
    }
    return fd;
}

static void warn_open_failure(int err) {
    if (err == NOT_REGULAR) {
        WARNX("Can't open log file: not a regular file");
        return;
    }
    globErr = err;
    _WARN("Can't open log file");
}

void openlogfile(const char *path) {
    if (!path) {
        WARNX("Need filename");
        return;
    }
    green("Try to open log file %s in append mode\n", path);
    struct stat st;
    int err;
    int fd = open_log_file(path, &st, &err);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "a");
    if (!f) {
        if (fd >= 0) {
            err = errno;
            close(fd);
        }
        warn_open_failure(err);
        return;
    }
    if (Flog) fclose(Flog);
    Flog = f;
    log_path = path;
    open_time = time(nullptr);
    file_dev = st.st_dev;
    file_ino = st.st_ino;
    utc_offset_at(open_time);  // the exit entry may be the first one
    rotation_setup(path);
    followed = rotation_generation();
    next_look = coarse_now() + LOOK_EVERY;
    failing = false;
    log_fd = fd;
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

// What update_log() did, for putlog() to report.
struct log_step {
    bool opened = false;  // the path was opened (or tried)
    int open_err = 0;     // why that failed; 0: it did not
    int rename_err = 0;   // why the move aside failed; 0: it did not
};

// The file at the path is still the one written.
static bool still_at_path() {
    struct stat st;
    return lstat(log_path, &st) == 0 && st.st_dev == file_dev && st.st_ino == file_ino;
}

// Opens the file at the path and, once it is open, writes to it from now
// on: the descriptor's number stays, the file under it changes. A rotation
// passes its stamp: the old file's last entry, "Rotate log", is written
// just before the swap (not when the fresh file cannot be opened: then the
// old file goes on).
static void open_at_path(time_t now, double mono, const char *rotate_stamp, log_step *step) {
    step->opened = true;
    struct stat st;
    int fd = open_log_file(log_path, &st, &step->open_err);
    if (fd < 0) {
        next_look = mono + LOOK_EVERY;  // tried again at most once a second
        return;
    }
    if (rotate_stamp) write_text_entry(log_fd, rotate_stamp, "Rotate log");
    dup3(fd, log_fd, O_CLOEXEC);
    close(fd);
    file_dev = st.st_dev;
    file_ino = st.st_ino;
    open_time = now;
}

// Before every entry, the exit entry's too: follows a rotation that
// another process has done or a change at the path, or rotates when this
// process's day is over. The common entry returns at once, having made no
// system call. Async-signal-safe. last: for the exit entry itself.
static log_step update_log(time_t now, double mono, const char stamp[26], bool last = false) {
    log_step step;
    if (now < open_time) open_time = now;  // the wall clock was set back
    wait_for_rotation();
    unsigned generation = rotation_generation();
    bool follow = generation != followed;
    bool due = now - open_time > ROTATE_AFTER;
    bool look = mono >= next_look;
    if (rotating_here()) {  // another thread of this process, or the one the exit entry interrupted
        if (last && !still_at_path()) open_at_path(now, mono, nullptr, &step);  // it moved the file already
        return step;
    }
    if (!(follow || due || look)) return step;
    if (look || due) {
        next_look = mono + LOOK_EVERY;
        follow = follow || !still_at_path();
    }
    // another process rotated meanwhile, or another thread here is rotating
    if (!follow && due && !rotation_begin(generation)) follow = true;
    if (follow) {
        followed = rotation_generation();
        open_at_path(now, mono, nullptr, &step);
        return step;
    }
    if (!due) return step;
    if (log_closed && !last) {  // the exit entry came during the waits: it stays the log's last
        rotation_end(false);
        return step;
    }
    step.rename_err = move_aside(log_path);
    open_at_path(now, mono, stamp, &step);
    open_time = now;  // also when the fresh file failed: the file is moved, the next try is a follow
    rotation_end(step.rename_err == 0);
    followed = rotation_generation();
    return step;
}

// A warning that an entry's own rotation or look at the path raised,
// written as the entry after it (the log's lock is this thread's then).
// Under log_lock.
static std::vector<std::string> raised_inside;
// The message of this thread's latest entry: a warning that only repeats
// it word for word ("Can't write command PING" is both) adds nothing.
static thread_local std::string last_message;

static void log_warning(const char *text) {
    if (log_writer == &this_thread) {
        raised_inside.emplace_back(text);
        return;
    }
    if (last_message != text) putlog("%s", text);
    last_message.clear();  // the same warning again is an entry again
}

void log_warnings() { copy_warnings_to(log_warning); }

// The notice and warnings of what update_log() did: an open failure warns
// once, until an open succeeds again. Under log_lock.
static void report(const log_step &step) {
    if (step.rename_err) {
        globErr = step.rename_err;
        _WARN("rename()");
    }
    if (!step.opened) return;
    if (!failing) green("Try to open log file %s in append mode\n", log_path);
    if (step.open_err && !failing) warn_open_failure(step.open_err);
    failing = step.open_err != 0;
}

static void end_entry(int saved_errno) {
    log_writer = nullptr;
    pthread_mutex_unlock(&log_lock);
    errno = saved_errno;
}

void putlog(const char *fmt, ...) {
    int saved_errno = errno;  // a caller may log before it warns
    pthread_mutex_lock(&log_lock);
    log_writer = &this_thread;
    if (!Flog || log_closed) {
        end_entry(saved_errno);
        return;
    }
    time_t now = time(nullptr);
    if (now != head_time) {
        time_text(now, entry_head + 3);
        head_time = now;
    }
    const char *stamp = entry_head + 3;
    double mono = coarse_now();
    report(update_log(now, mono, stamp));
    // Counted in, the entry is safe from a rotation; one that began
    // meanwhile is followed first (twice at most: rotations are a day apart).
    for (int tries = 0; !entry_begin(followed) && tries < 2; tries++) {
        entry_end();
        report(update_log(now, mono, stamp));
    }
    if (log_closed) {  // the exit entry came meanwhile
        entry_end();
        raised_inside.clear();
        end_entry(saved_errno);
        return;
    }
    int fd = log_fd;
    for (const std::string &text : raised_inside) write_text_entry(fd, stamp, text.c_str());
    raised_inside.clear();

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
    write_all(fd, entry, len);
    entry_end();
    last_message.assign(entry + head, len - static_cast<size_t>(head) - 1);
    end_entry(saved_errno);
}

// Waits until no other thread is inside putlog() (a thread that this call
// interrupted as a signal handler is not waited for), or EXIT_WAIT_MS.
static void wait_for_writer() {
    const char *me = &this_thread;
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const char *writer = log_writer;
        if (writer == nullptr || writer == me) return;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000 > EXIT_WAIT_MS) return;
        sched_yield();
    }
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

    update_log(now, coarse_now(), stamp, true);
    if (!entry_begin(followed)) {  // a rotation began meanwhile: follow it once
        entry_end();
        update_log(now, coarse_now(), stamp, true);
        entry_begin(followed);
    }
    write_text_entry(fd, stamp, text);
    entry_end();
    rotation_leave();
}

void log_process_ended(pid_t pid) { rotation_process_ended(pid); }

void log_backdate(time_t seconds) {
    pthread_mutex_lock(&log_lock);
    open_time -= seconds;
    pthread_mutex_unlock(&log_lock);
}
