#include "diag/rotation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

// The lock file (-1: none) and the log path it belongs to.
static std::atomic<int> lock_fd{-1};
static std::string lock_for;
// A try ran out of time: until a try succeeds again, no try waits.
static std::atomic<bool> lock_given_up{false};

static const size_t NAME_MAX_BYTES = 4095;  // of the name a file is moved aside to

void rotation_setup(const char *path) {
    if (lock_fd >= 0 && lock_for == path) return;
    if (lock_fd >= 0) close(lock_fd.exchange(-1));
    lock_for = path;
    lock_given_up = false;
    // O_NONBLOCK: whatever is found at the name, opening it never waits
    lock_fd = open((lock_for + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
}

static bool try_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;  // the whole file
    return fcntl(fd, F_SETLK, &lock) == 0;
}

static long elapsed_ms(const timespec &since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// The process whose lock keeps one of type off now: 0 when none does any
// more, -1 when its process is not known here (another pid namespace).
static pid_t holder(int fd, short type) {
    struct flock probe {};
    probe.l_type = type;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0) return -1;
    if (probe.l_type == F_UNLCK) return 0;
    return probe.l_pid > 0 ? probe.l_pid : -1;
}

// The service's other process: the detach made the supervisor a process
// group of its own, which its worker shares.
static bool one_of_ours(pid_t pid) { return pid > 0 && getpgid(pid) == getpgrp(); }

bool log_file_lock(bool exclusive) {
    int fd = lock_fd;
    if (fd < 0) return false;
    int saved = errno;
    short type = exclusive ? F_WRLCK : F_RDLCK;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const timespec pause{0, 1000000};
    bool held;
    while (!(held = try_lock(fd, type))) {
        if (errno != EAGAIN && errno != EACCES) break;  // no lock to be had at all
        pid_t by = holder(fd, type);
        bool ours = by == 0 || one_of_ours(by);  // 0: let go meanwhile, try again at once
        long waited = elapsed_ms(start);
        if (ours ? waited >= OWN_WAIT_MS : (lock_given_up || waited >= LOCK_WAIT_MS)) {
            if (!ours) lock_given_up = true;
            break;
        }
        if (by != 0) nanosleep(&pause, nullptr);
    }
    if (held) lock_given_up = false;
    errno = saved;
    return held;
}

void log_file_unlock() {
    int fd = lock_fd;
    if (fd < 0) return;
    int saved = errno;
    try_lock(fd, F_UNLCK);
    errno = saved;
}

bool rotated_by_other(int fd, const char *path) {
    struct stat open_file, at_path;
    if (fstat(fd, &open_file) != 0 || stat(path, &at_path) != 0) return false;
    return open_file.st_dev != at_path.st_dev || open_file.st_ino != at_path.st_ino;
}

int move_aside(const char *path) {
    char old[NAME_MAX_BYTES + 1];
    size_t n = 0;
    while (n < NAME_MAX_BYTES && path[n]) {
        old[n] = path[n];
        n++;
    }
    for (const char *s = ".old"; n < NAME_MAX_BYTES && *s; s++) old[n++] = *s;
    old[n] = '\0';
    return rename(path, old) == 0 ? 0 : errno;
}
