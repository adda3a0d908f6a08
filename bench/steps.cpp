// shutterd-steps.so: clock stamps around the steps of every connection,
// preloaded (LD_PRELOAD) into a thread-per-connection server that the
// benchmark runs for its cost breakdown; the server itself is not rebuilt.
//
// Principles of operation
//   The library puts itself in front of the C library's poll, accept,
//   write, pthread_create, read, pthread_mutex_lock/unlock, send and close
//   (a handler's calls between its unlock and its close are not timed one
//   by one: that stretch is one step, ending the connection).
//   The thread that the process's main thread starts is the listener; the
//   threads that the listener starts are handlers. Each call from one of
//   them is timed on the monotonic clock (wall) and on the thread's own CPU
//   clock, and so is the stretch between two calls (the log entry between
//   accept and pthread_create, the parse between read and the lock...), and
//   the totals go into the StepRecord file named by SHUTTERD_STEPS (steps.h).
//   Calls from any other thread, and every call when the variable is unset,
//   pass straight through.
//
//   The stamps cost time themselves: two clock reads per step, and the
//   thread CPU clock is a system call. The benchmark reports the stamped
//   server's throughput beside the unstamped one so the cost shows.
//
// Failure: a record file that cannot be mapped leaves stamping off; the
//   server runs as without the library.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "steps.h"

namespace {

StepRecord* record = nullptr;

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct Stamp {
    int64_t wall = 0, cpu = 0;
};

int64_t clock_ns(clockid_t id) {
    timespec ts;
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Stamp now() { return {clock_ns(CLOCK_MONOTONIC), clock_ns(CLOCK_THREAD_CPUTIME_ID)}; }

void add(Step step, const Stamp& from, const Stamp& to) {
    StepTotals& t = record->steps[step];
    const int64_t wall = to.wall - from.wall;
    __atomic_fetch_add(&t.count, 1, __ATOMIC_RELAXED);
    __atomic_fetch_add(&t.wall_ns, uint64_t(wall), __ATOMIC_RELAXED);
    __atomic_fetch_add(&t.cpu_ns, uint64_t(to.cpu - from.cpu), __ATOMIC_RELAXED);
    int bucket = 0;
    for (int64_t us = wall / 1000; us > 0 && bucket < step_buckets - 1; us >>= 1) bucket++;
    __atomic_fetch_add(&t.hist[bucket], 1, __ATOMIC_RELAXED);
}

enum Role { other, listener, handler };

// Per thread: its role and where in the connection it is.
thread_local Role role = other;
thread_local Stamp mark;           // end of the last timed call
thread_local bool after_accept = false;  // listener: between accept and the thread start
thread_local int held = 0;         // handler: 0 before the lock, 1 holding it, 2 after the unlock
thread_local bool replying = false;

struct Start {
    void* (*fn)(void*);
    void* arg;
    Role role;
    int64_t created_wall;
};

void* started(void* p) {
    Start s = *static_cast<Start*>(p);
    free(p);
    role = s.role;
    if (role == handler) {
        mark = now();
        add(handler_start, {s.created_wall, 0}, mark);
    }
    void* result = s.fn(s.arg);
    if (role == handler) add(handler_end, mark, now());
    return result;
}

__attribute__((constructor)) void map_record() {
    const char* path = getenv("SHUTTERD_STEPS");
    if (!path) return;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* p = mmap(nullptr, sizeof(StepRecord), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p != MAP_FAILED) record = static_cast<StepRecord*>(p);
}

// Times one call of a thread with a role as step, after adding the stretch
// since the previous call as gap (unless gap is step_count).
template <typename Call>
auto timed(Step gap, Step step, Call call) {
    Stamp before = now();
    if (gap != step_count) add(gap, mark, before);
    auto result = call();
    mark = now();
    add(step, before, mark);
    return result;
}

}  // namespace

extern "C" {

int poll(pollfd* fds, nfds_t n, int timeout) {
    static auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    // After the unlock a handler's waits are part of ending the connection.
    if (!record || role == other || (role == handler && held == 2)) return real(fds, n, timeout);
    return timed(step_count, role == listener ? listener_wait : handler_wait, [&] { return real(fds, n, timeout); });
}

int accept(int fd, sockaddr* addr, socklen_t* len) {
    static auto real = next<int (*)(int, sockaddr*, socklen_t*)>("accept");
    if (!record || role != listener) return real(fd, addr, len);
    int r = timed(step_count, listener_accept, [&] { return real(fd, addr, len); });
    after_accept = r >= 0;
    return r;
}

ssize_t write(int fd, const void* buf, size_t n) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (!record || role != listener || !after_accept) return real(fd, buf, n);
    Stamp before = now();
    ssize_t r = real(fd, buf, n);
    add(listener_log_write, before, now());
    return r;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    static auto real = next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
    const bool from_main = gettid() == getpid();
    if (!record || (!from_main && role != listener)) return real(thread, attr, fn, arg);
    Start* s = static_cast<Start*>(malloc(sizeof(Start)));
    *s = {fn, arg, from_main ? listener : handler, clock_ns(CLOCK_MONOTONIC)};
    if (from_main) return real(thread, attr, started, s);
    int r = timed(after_accept ? listener_log : step_count, listener_start,
                  [&] { return real(thread, attr, started, s); });
    after_accept = false;
    if (r != 0) free(s);
    return r;
}

ssize_t read(int fd, void* buf, size_t n) {
    static auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    if (!record || role != handler) return real(fd, buf, n);
    return timed(step_count, handler_read, [&] { return real(fd, buf, n); });
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    if (!record || role != handler || held != 0) return real(m);
    int r = timed(handler_parse, handler_lock, [&] { return real(m); });
    held = 1;
    return r;
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
    static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_unlock");
    if (!record || role != handler || held != 1) return real(m);
    int r = timed(replying ? handler_reply : handler_decide, handler_unlock, [&] { return real(m); });
    held = 2;
    return r;
}

ssize_t send(int fd, const void* buf, size_t n, int flags) {
    static auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
    if (!record || role != handler || held != 1 || replying) return real(fd, buf, n, flags);
    Stamp first = now();
    add(handler_decide, mark, first);
    replying = true;
    mark = first;
    return real(fd, buf, n, flags);
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    if (!record || role != handler) return real(fd);
    int r = timed(held == 2 ? handler_ending : step_count, handler_close, [&] { return real(fd); });
    __atomic_fetch_add(&record->connections, 1, __ATOMIC_RELAXED);
    return r;
}

}  // extern "C"
