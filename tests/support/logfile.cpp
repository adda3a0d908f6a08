#include "support/logfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace t {

// "Wed Jun 30 21:49:08 1993"
static bool is_time_text(const std::string& s) {
    static const std::string days = "SunMonTueWedThuFriSat", months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    auto one_of = [](const std::string& names, const std::string& name) {
        size_t at = names.find(name);
        // The names are packed three letters each, so a true one starts at a multiple of three:
        // "Tue" is found at 6, while "unM" at 1 is refused.
        return name.size() == 3 && at != std::string::npos && at % 3 == 0;
    };
    auto digits = [&](std::initializer_list<size_t> at) {
        for (size_t i : at)
            if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
        return true;
    };
    // The length test comes first, as the fixed positions after it are read unchecked. ctime()
    // pads a day below 10 with a space, hence the choice at position 8.
    return s.size() == 24 && one_of(days, s.substr(0, 3)) && s[3] == ' ' && one_of(months, s.substr(4, 3)) &&
           s[7] == ' ' && (s[8] == ' ' || digits({8})) && digits({9, 11, 12, 14, 15, 17, 18, 20, 21, 22, 23}) &&
           s[10] == ' ' && s[13] == ':' && s[16] == ':' && s[19] == ' ';
}

// An entry starts at pos: "\n\t\t", the ctime() text (24 characters and
// its newline).
static bool entry_at(const std::string& s, size_t pos) {
    // 28 is the 3 lead bytes, the 24 of the time and its newline, so the last byte read is pos +
    // 27.
    return pos + 28 <= s.size() && s.compare(pos, 3, "\n\t\t") == 0 && s[pos + 27] == '\n' &&
           is_time_text(s.substr(pos + 3, 24));
}

ParsedLog parse_log(const std::string& s) {
    ParsedLog log;
    size_t pos = 0;
    while (pos < s.size()) {
        if (!entry_at(s, pos)) {
            log.error = "no entry at byte " + std::to_string(pos) + ": \"" + s.substr(pos, 60) + "\"";
            return log;
        }
        size_t text = pos + 28, next = text;
        for (;;) {  // an entry ends in "\n", right before the next one's "\n\t\t"
            // A message may end in a newline of its own: in "died\n\n\n\t\t" the match starts at
            // the second newline, so the first stays in the message.
            next = s.find("\n\n\t\t", next);
            if (next == std::string::npos || entry_at(s, next + 1)) break;
            next++;
        }
        size_t end = next == std::string::npos ? s.size() - 1 : next;
        if (next == std::string::npos && s.back() != '\n') {
            log.error = "the last entry has no line end";
            return log;
        }
        log.entries.push_back({s.substr(pos + 3, 25), s.substr(text, end - text)});
        pos = end + 1;
    }
    return log;
}

int count_text(const ParsedLog& log, const std::string& text) {
    return static_cast<int>(std::count_if(log.entries.begin(), log.entries.end(), [&](const LogEntry& e) { return e.message == text; }));
}

// True when text is pattern, where %d stands for a decimal number (a minus
// sign allowed) and a final %s for any text that is not empty.
static bool matches(const std::string& text, const std::string& pattern) {
    size_t t = 0;
    for (size_t p = 0; p < pattern.size(); p++) {
        // A match on %s ends the test at once, so anything after it in the pattern would go
        // unread.
        if (pattern.compare(p, 2, "%s") == 0) return t < text.size();
        if (pattern.compare(p, 2, "%d") == 0) {
            if (t < text.size() && text[t] == '-') t++;
            size_t first = t;
            while (t < text.size() && isdigit(static_cast<unsigned char>(text[t]))) t++;
            if (t == first) return false;
            p++;
            continue;
        }
        if (t >= text.size() || text[t] != pattern[p]) return false;
        t++;
    }
    // Text left over is a mismatch: "exit with status %d" takes 15 or -1 but not 15x.
    return t == text.size();
}

std::string unknown_entry(const ParsedLog& log) {
    static const char* const known[] = {
        "create child with PID %d\n", "child %d died\n", "child %d exited with status %d",
        "child %d killed by signal %d %s", "exit with status %d", "Connected to %s",
        "Can't write command PING", "server(): getpid: %d, pthread_self: %d, tid: %d", "listen() failed",
        "accept() failed", "Got connection from 127.0.0.1", "server(): pthread_create() failed", "Sockets thread died",
        "failed to bind socket, exit", "daemon_(): pthread_create() failed", "daemon_(): new pthread_create() failed",
        "User asks to open", "User asks to close", "can't send data, some error occured", "Rotate log",
        "Lost serial device %s",
        // the warnings, as entries: the plain ones, and the system warnings with their error text
        "Child %d died", "failed to bind socket", "shutterd: %s",
    };
    for (auto& e : log.entries)
        if (std::none_of(std::begin(known), std::end(known), [&](const char* k) { return matches(e.message, k); }))
            return e.message;
    return "";
}

std::vector<std::string> messages(const ParsedLog& log) {
    std::vector<std::string> m;
    for (auto& e : log.entries) m.push_back(e.message);
    return m;
}

std::string ctime_text(time_t t) {
    char buf[64];
    return ctime_r(&t, buf) ? buf : "";
}

HeldLocks::~HeldLocks() {
    for (int fd : fds) close(fd);  // releases both kinds
}

// The two kinds of lock on fd; how many were taken.
static int lock_both(int fd, short record_type) {
    int n = flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Zeroed start and length make the record lock cover the whole file, whatever its size.
    struct flock record {};
    record.l_type = record_type;
    record.l_whence = SEEK_SET;
    return n + (fcntl(fd, F_SETLK, &record) == 0);
}

HeldLocks hold_locks(const std::string& dir) {
    HeldLocks held;
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        // The descriptor is kept even where a lock failed, since closing any descriptor on a file
        // drops this process's record locks on it.
        held.fds.push_back(d);
        held.locks += lock_both(d, F_RDLCK);
    }
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (!e.is_regular_file(ec)) continue;
        std::string path = e.path().string();
        short type = F_WRLCK;
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // A write record lock needs a descriptor open for writing, so a file that opens only
            // for reading gets a read lock.
            type = F_RDLCK;
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) continue;
        held.fds.push_back(fd);
        held.locks += lock_both(fd, type);
    }
    return held;
}

}  // namespace t
