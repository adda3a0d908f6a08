#include "diag/rotation.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>

#include "diag/dtime.h"
#include "diag/log_waits.h"

// One process's entries being written now, in the shared record: the
// process that owns the slot (0: free) and its count.
struct entry_count {
    std::atomic<pid_t> pid{0};
    std::atomic<int> entries{0};
};
static const int SLOTS = 16;  // the service has two processes; the tests fork a few more

// What the processes of the service share (see rotation.h).
struct shared_record {
    std::atomic<unsigned> generation{0};  // rotations done
    std::atomic<pid_t> rotator{0};        // the process rotating now; 0: none
    entry_count counts[SLOTS];
    std::atomic<int> unslotted{0};        // the entries of processes that found no slot
};
static shared_record unshared;  // when no shared record could be mapped
static shared_record *record = &unshared;

// Of this process: its count in the record (null: not looked up since the
// process began), its entries counted in (the exit entry may interrupt
// one), whether it has claimed a rotation and whether it has marked it in
// the record.
static std::atomic<std::atomic<int> *> own_count{nullptr};
static std::atomic<int> own_writers{0};
static std::atomic<bool> claimed{false};
static std::atomic<bool> own_rotation{false};
// A rotator that an entry waited out in vain (alive, but stopped): later
// entries do not wait for it again.
static std::atomic<int> waited_out{0};

// The lock file (-1: none) and the log path it belongs to.
static std::atomic<int> lock_fd{-1};
static std::string lock_for;
static std::atomic<bool> lock_held{false};
// A try ran out of time: until a try succeeds again, no try waits.
static std::atomic<bool> lock_given_up{false};

static const size_t NAME_MAX_BYTES = 4095;  // of the name a file is moved aside to
static const double PAUSE = 0.001;  // s between tries

// A child process begins with nothing counted and nothing claimed; it
// takes a slot of its own at its first entry.
static void forked_child() {
    own_count = nullptr;
    own_writers = 0;
    claimed = false;
    own_rotation = false;
    lock_held = false;  // record locks are not inherited
}

// This process's count in the record: its slot, taken at the first call
// (a free one, else one whose process is gone), or the shared rest.
// Async-signal-safe.
static std::atomic<int> *my_count() {
    std::atomic<int> *mine = own_count;
    if (mine) return mine;
    int saved = errno;
    pid_t me = getpid();
    entry_count *taken = nullptr;
    for (int pass = 0; pass < 2 && !taken; pass++)
        for (entry_count &slot : record->counts) {
            pid_t was = slot.pid;
            bool free = pass == 0 ? was == 0 : was > 0 && was != me && kill(was, 0) != 0 && errno == ESRCH;
            if (free && slot.pid.compare_exchange_strong(was, me)) {
                slot.entries = 0;
                taken = &slot;
                break;
            }
        }
    mine = taken ? &taken->entries : &record->unslotted;
    std::atomic<int> *none = nullptr;
    if (!own_count.compare_exchange_strong(none, mine)) {  // another thread of this process was first
        if (taken) taken->pid = 0;
        mine = none;
    }
    errno = saved;
    return mine;
}

// The entries counted in by all processes.
static int all_writers() {
    int n = record->unslotted;
    for (const entry_count &slot : record->counts) n += slot.entries;
    return n;
}

void rotation_setup(const char *path) {
    static bool forks_handled = false;
    if (!forks_handled) forks_handled = pthread_atfork(nullptr, nullptr, forked_child) == 0;
    if (record == &unshared) {
        void *p = mmap(nullptr, sizeof(shared_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) record = new (p) shared_record;
    }
    if (lock_fd >= 0 && lock_for == path) return;
    if (lock_fd >= 0) close(lock_fd.exchange(-1));
    lock_for = path;
    lock_given_up = false;
    // O_NONBLOCK: whatever is found at the name, opening it never waits
    lock_fd = open((lock_for + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
}

unsigned rotation_generation() { return record->generation; }

bool entry_begin(unsigned generation) {
    my_count()->fetch_add(1);
    own_writers++;
    return (record->rotator == 0 || own_rotation) && record->generation == generation;
}

void entry_end() {
    // After rotation_leave() this process's entries count no more.
    for (int n = own_writers; n > 0;)
        if (own_writers.compare_exchange_weak(n, n - 1)) {
            my_count()->fetch_sub(1);
            return;
        }
}

void rotation_leave() {
    if (int n = own_writers.exchange(0)) my_count()->fetch_sub(n);
}

void rotation_process_ended(pid_t pid) {
    if (pid <= 0) return;
    for (entry_count &slot : record->counts)
        if (slot.pid == pid) {
            slot.entries = 0;
            slot.pid = 0;
        }
    pid_t was = pid;
    record->rotator.compare_exchange_strong(was, 0);
    was = pid;
    waited_out.compare_exchange_strong(was, 0);  // its number may come again
}

static long elapsed_ms(const timespec &since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A wait's span: a long holds it in milliseconds on a 32-bit system too.
    return static_cast<long>(now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

void wait_for_rotation() {
    int by = record->rotator;
    if (by == 0 || own_rotation || by == waited_out) return;
    int saved = errno;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while ((by = record->rotator) != 0) {
        if (kill(by, 0) != 0 && errno == ESRCH) {  // killed while rotating
            record->rotator.compare_exchange_strong(by, 0);
            break;
        }
        if (elapsed_ms(start) >= ROTATION_WAIT_MS) {
            waited_out = by;
            break;
        }
        pause_for(PAUSE);
    }
    errno = saved;
}

static bool try_lock(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;  // the whole file
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// The process whose lock keeps ours off now: 0 when none does any more, -1
// when its process is not known here (another pid namespace).
static pid_t holder(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0) return -1;
    if (probe.l_type == F_UNLCK) return 0;
    return probe.l_pid > 0 ? probe.l_pid : -1;
}

// The service's other process: the detach made the supervisor a process
// group of its own, which its worker shares.
static bool one_of_ours(pid_t pid) { return pid > 0 && getpgid(pid) == getpgrp(); }

// Tries the lock file's lock within the limits of rotation.h.
static bool lock_rotation() {
    int fd = lock_fd;
    if (fd < 0) return false;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool held;
    while (!(held = try_lock(fd, F_WRLCK))) {
        if (errno != EAGAIN && errno != EACCES) break;  // no lock to be had at all
        pid_t by = holder(fd);
        bool ours = by == 0 || one_of_ours(by);  // 0: let go meanwhile, try again at once
        long waited = elapsed_ms(start);
        if (ours ? waited >= OWN_LOCK_WAIT_MS : (lock_given_up || waited >= STRANGER_LOCK_WAIT_MS)) {
            if (!ours) lock_given_up = true;
            break;
        }
        if (by != 0) pause_for(PAUSE);
    }
    if (held) lock_given_up = false;
    return held;
}

bool rotation_begin(unsigned generation) {
    // The claim comes first: a thread of this process (or a signal handler
    // on it) that comes here while another rotates, at whichever step, finds
    // it taken and follows that rotation instead of making a second one.
    bool unclaimed = false;
    if (!claimed.compare_exchange_strong(unclaimed, true)) return false;
    int saved = errno;
    lock_held = lock_rotation();
    if (record->generation != generation) {
        if (lock_held.exchange(false)) try_lock(lock_fd, F_UNLCK);
        claimed = false;
        errno = saved;
        return false;
    }
    own_rotation = true;
    record->rotator = getpid();
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (all_writers() - own_writers > 0 && elapsed_ms(start) < ENTRIES_WAIT_MS) pause_for(PAUSE);
    errno = saved;
    return true;
}

void rotation_end(bool moved) {
    int saved = errno;
    if (moved) record->generation++;
    record->rotator = 0;
    own_rotation = false;
    if (lock_held.exchange(false)) try_lock(lock_fd, F_UNLCK);
    claimed = false;
    errno = saved;
}

bool rotating_here() { return claimed; }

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
