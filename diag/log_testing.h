// The log's seams for the tests (tests/diag): state and steps that no
// caller of diag/log.h uses. Only the tests and diag/log.cpp include it.
#pragma once
#include <cstdio>
#include <ctime>

// The log stream; null while no log is open. Its descriptor stays the same
// for the life of the process: a rotation or a change at the path swaps
// the file under it.
extern FILE *Flog;

// Moves the open time seconds into the past, as if the file had been
// opened that much earlier (a rotation then falls due sooner).
void log_backdate(time_t seconds);
