// Calendar text for time stamps, without the C library's time zone code.
//
// format_ctime() turns a time, already shifted to local time by the caller,
// into the 24-character ctime() text and its newline (the log's entries);
// format_utc_stamp() a time in milliseconds into ISO 8601 in UTC (the
// Alpaca server's). Both work on 64-bit counts, so they go on past
// 2038-01-19 whatever the width of the C library's time_t. They call
// nothing else, take no lock and keep no state, so the exit entry written
// from a signal handler can use them. Pure; any thread.
#pragma once
#include <ctime>

// The ctime() text ("Wed Jun 30 21:49:08 1993\n", 25 bytes + NUL) of
// local_seconds, computed on the proleptic Gregorian calendar. out must
// hold 26 bytes; years above 9999 are not supported.
void format_ctime(time_t local_seconds, char out[26]);

// "2038-01-19T03:14:08.000Z" (24 bytes + NUL) for utc_ms, milliseconds
// since 1970-01-01T00:00:00Z. out must hold 25 bytes; years 0 to 9999.
void format_utc_stamp(long long utc_ms, char out[25]);
