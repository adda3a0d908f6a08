// Calendar text for log entries, without the C library's time zone code.
//
// format_ctime() turns a time, already shifted to local time by the caller,
// into the 24-character ctime() text and its newline. It calls nothing
// else, takes no lock and keeps no state, so the exit entry written from a
// signal handler can use it. Pure; any thread.
#pragma once
#include <ctime>

// The ctime() text ("Wed Jun 30 21:49:08 1993\n", 25 bytes + NUL) of
// local_seconds, computed on the proleptic Gregorian calendar. out must
// hold 26 bytes; years above 9999 are not supported.
void format_ctime(time_t local_seconds, char out[26]);
