// Test support: reading the daemon's log file back.
//
// A log is a row of entries, each "\n\t\t" + a ctime() text (25 bytes, its
// own newline included) + the message + "\n". parse_log() splits a file's
// text into entries and says where it stops being such a row (a partial or
// interleaved entry), so tests can demand a whole log and compare messages;
// unknown_entry() tells a message that the daemon never writes.
//
// hold_locks() takes, in this process, every advisory lock that any other
// process could take on a log's folder and the files in it, to show that
// the log never waits on them.
#pragma once
#include <ctime>
#include <string>
#include <vector>

namespace t {

struct LogEntry {
    std::string stamp;    // the ctime() text, newline included
    std::string message;  // without the entry's closing newline (a newline of its own kept)
};

struct ParsedLog {
    std::vector<LogEntry> entries;
    std::string error;  // empty when the whole text is well-formed entries
};

// A message may hold "\n\t\t" only where no ctime() text and newline
// follow (none of the daemon's do).
ParsedLog parse_log(const std::string& text);

// The messages of the entries, in order.
std::vector<std::string> messages(const ParsedLog& log);
// How many entries have exactly text as their message.
int count_text(const ParsedLog& log, const std::string& text);
// Every message is one the daemon writes; the first that is not, or "".
std::string unknown_entry(const ParsedLog& log);

// The ctime() text of t in the current time zone.
std::string ctime_text(time_t t);

// flock(LOCK_EX) on dir and on every file in it, and a POSIX record lock
// over each file (a write lock, or a read lock on one that does not open
// for writing) and, where the kernel allows it, over dir. Held until the
// HeldLocks goes; locks is how many were taken.
struct HeldLocks {
    std::vector<int> fds;
    int locks = 0;
    HeldLocks() = default;
    HeldLocks(const HeldLocks&) = delete;
    HeldLocks& operator=(const HeldLocks&) = delete;
    HeldLocks(HeldLocks&& o) noexcept : fds(std::move(o.fds)), locks(o.locks) { o.fds.clear(); }
    ~HeldLocks();
};
HeldLocks hold_locks(const std::string& dir);

}  // namespace t
