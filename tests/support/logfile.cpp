#include "support/logfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>

namespace t {

static const std::string ENTRY_START = "\n\t\t";
static const size_t STAMP_LEN = 25;

// "Www Mmm dd hh:mm:ss yyyy\n" as ctime() writes it (day blank-padded).
static bool stamp_shape(const std::string& s) {
    static const char shape[] = "AAA AAA dd dd:dd:dd dddd\n";
    if (s.size() != STAMP_LEN) return false;
    for (size_t i = 0; i < STAMP_LEN; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool ok = false;
        switch (shape[i]) {
            case 'A': ok = isalpha(c); break;
            case 'd': ok = isdigit(c) || (i == 8 && c == ' '); break;
            default: ok = c == static_cast<unsigned char>(shape[i]);
        }
        if (!ok) return false;
    }
    return true;
}

ParsedLog parse_log(const std::string& text) {
    ParsedLog log;
    size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, ENTRY_START.size(), ENTRY_START) != 0) {
            log.error = "no entry start at byte " + std::to_string(at);
            return log;
        }
        size_t body = at + ENTRY_START.size();
        size_t next = text.find(ENTRY_START, body);
        if (next == std::string::npos) next = text.size();
        std::string piece = text.substr(body, next - body);
        if (piece.size() < STAMP_LEN + 1 || !stamp_shape(piece.substr(0, STAMP_LEN)) || piece.back() != '\n') {
            log.error = "malformed entry at byte " + std::to_string(at) + ": \"" + piece + "\"";
            return log;
        }
        log.entries.push_back({piece.substr(0, STAMP_LEN), piece.substr(STAMP_LEN, piece.size() - STAMP_LEN - 1)});
        at = next;
    }
    return log;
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
    struct flock record {};
    record.l_type = record_type;
    record.l_whence = SEEK_SET;
    return n + (fcntl(fd, F_SETLK, &record) == 0);
}

HeldLocks hold_locks(const std::string& dir) {
    HeldLocks held;
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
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
