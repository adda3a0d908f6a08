// Test support: reading the daemon's log file back.
//
// A log is a row of entries, each "\n\t\t" + a ctime() text (25 bytes, its
// own newline included) + the message + "\n". parse_log() splits a file's
// text into entries and says where it stops being such a row (a partial or
// interleaved entry), so tests can demand a whole log and compare messages.
#pragma once
#include <ctime>
#include <string>
#include <vector>

namespace t {

struct LogEntry {
    std::string stamp;    // the ctime() text, newline included
    std::string message;  // without the entry's closing newline
};

struct ParsedLog {
    std::vector<LogEntry> entries;
    std::string error;  // empty when the whole text is well-formed entries
};

// Messages must not contain "\n\t\t" (none of the daemon's do).
ParsedLog parse_log(const std::string& text);

// The messages of the entries, in order.
std::vector<std::string> messages(const ParsedLog& log);

// The ctime() text of t in the current time zone.
std::string ctime_text(time_t t);

}  // namespace t
