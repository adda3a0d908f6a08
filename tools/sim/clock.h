// shutterd-sim: the clock that times moves, delays, noise and scans.
//
// Steady-clock seconds (immune to changes of the wall clock; the record is
// timed separately, by gettimeofday). Used by every module that waits for
// something. Never fails.
#pragma once

// Steady-clock seconds since an arbitrary start.
double steady_now();

// Whole milliseconds (rounded up, at least 0) from now until when, as a
// poll() timeout.
int ms_until(double when, double now);

// The sooner of two poll() timeouts, where -1 means none.
int sooner(int a_ms, int b_ms);
