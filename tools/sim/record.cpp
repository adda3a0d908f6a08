#include "tools/sim/record.h"

#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
FILE* record_stream = nullptr;
}

bool record_open(const std::string& path, bool quiet, std::string& err) {
    if (quiet) return true;
    if (path.empty()) {
        record_stream = stderr;
        return true;
    }
    record_stream = fopen(path.c_str(), "ae");
    if (!record_stream) {
        err = "cannot open record " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void record(const char* kind, const std::string& text) {
    if (!record_stream) return;
    timeval tv;
    gettimeofday(&tv, nullptr);
    fprintf(record_stream, "%lld.%06ld %s %s\n", static_cast<long long>(tv.tv_sec),
            static_cast<long>(tv.tv_usec), kind, escape_text(text).c_str());
    fflush(record_stream);
}

std::string escape_text(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c >= 0x20 && c < 0x7f) {
                out += static_cast<char>(c);
            } else {
                char hex[5];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out;
}
