// dtime(): the wall clock in seconds as a double (seconds + microseconds/1e6,
// from gettimeofday). Every time limit in shutterd compares two dtime values.
// Never fails; async-signal-safe.
#pragma once
#include <sys/time.h>

inline double dtime() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}
