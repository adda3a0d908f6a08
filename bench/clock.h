// The benchmark's one clock: wall-clock time in nanoseconds since the epoch,
// the clock that gettimeofday() reads, so client time stamps compare directly
// with the simulator's record and the daemon's log. Never fails.
#pragma once
#include <time.h>

#include <cstdint>

inline int64_t wall_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline double ns_to_s(int64_t ns) { return double(ns) / 1e9; }
inline double ns_to_ms(int64_t ns) { return double(ns) / 1e6; }
