// dtime(): the monotonic clock (CLOCK_MONOTONIC) in seconds as a double.
// Every time limit and wait in shutterd, its clients and tools compares
// two dtime values, so a wall clock that is stepped (NTP on a board without
// a real-time clock, date -s) neither stretches nor cuts a limit; the wall
// clock serves only for time stamps and the log's day (diag/log.h).
// pause_for() sleeps on the same clock; wall_ms() reads the wall clock for
// a time stamp. Never fail; async-signal-safe.
#pragma once
#include <errno.h>
#include <time.h>

inline double dtime() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sleeps for seconds on the monotonic clock (a signal that interrupts it
// and returns does not cut it short). The waits between a service's passes
// use it rather than sleep/usleep, whose length a C library may take from
// the wall clock. Relative, not to an absolute deadline: a wrapper that
// moves the clocks (libfaketime in the tests) leaves a length alone.
inline void pause_for(double seconds) {
    timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
    }
}

// The wall clock (CLOCK_REALTIME) in milliseconds since 1970-01-01 UTC,
// read with this build's time_t, 64 bits wide on every system it is built
// for (cmake/time64.cmake), so it goes on past 2038-01-19. (On 32-bit ARM,
// Debian 12's std::chrono::system_clock is compiled into the C++ library
// with the 32-bit clock and wraps there.)
inline long long wall_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
