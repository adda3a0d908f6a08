// dtime(): the wall clock in seconds as a double (seconds + microseconds/1e6,
// from gettimeofday). Every time limit in shutterd compares two dtime values.
// mtime(): the monotonic clock in seconds, for the time limits of the
// clients (shutterctl, the INDI driver), which a step of the wall clock must
// not cut short or stretch. Both never fail and are async-signal-safe.
#pragma once
#include <sys/time.h>
#include <time.h>

inline double dtime() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

inline double mtime() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
