// shutterd-sim: the record of what crossed the line.
//
// Owns the record stream: the --log file (appended to, so a restarted
// simulator continues one record), standard error, or nothing (--quiet).
// Every received command and every sent reply becomes one line
// "<seconds>.<microseconds> RX|TX <escaped text>", timed by gettimeofday
// (the daemon's clock) and flushed at once. Called by main() to open it and
// by the command and reply paths. Only opening can fail; a failed write is
// ignored, the record never stops the simulation.
#pragma once
#include <string>

// Opens the record. Returns false with a message in err when path cannot be
// opened for appending.
bool record_open(const std::string& path, bool quiet, std::string& err);

// Appends one entry; kind is "RX" or "TX".
void record(const char* kind, const std::string& text);

// Returns text with \r, \n, \t and \\ written as such and every other byte
// outside printable ASCII as \xHH.
std::string escape_text(const std::string& text);
