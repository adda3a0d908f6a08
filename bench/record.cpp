/*
 * Turns the simulator's log and the lock-hold file into nanosecond times on one scale. read_record
 * feeds both poll_exchanges and first_rx, which walk its lines in file order and so need them in
 * time order. The resulting spans have the form that figures() takes as time to exclude.
 */
#include "record.h"

#include <cstdlib>
#include <fstream>

namespace {

constexpr int64_t burst_gap_ns = 100'000'000;

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::vector<RecordLine> read_record(const std::string& path) {
    std::vector<RecordLine> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        size_t dot = line.find('.'), space = line.find(' ');
        if (dot == line.npos || space == line.npos || space < dot || line.size() < space + 4) continue;
        std::string kind = line.substr(space + 1, 2);
        if (kind != "RX" && kind != "TX") continue;
        std::string micros = line.substr(dot + 1, space - dot - 1);
        // Pads or cuts the fraction to six digits, so ".5" counts as 500000 µs. Integer arithmetic
        // keeps each microsecond exact.
        micros.resize(6, '0');
        int64_t t = std::atoll(line.substr(0, dot).c_str()) * 1000000000 + std::atoll(micros.c_str()) * 1000;
        lines.push_back({t, kind == "RX", line.size() > space + 4 ? line.substr(space + 4) : ""});
    }
    return lines;
}

std::vector<Span> poll_exchanges(const std::vector<RecordLine>& record) {
    std::vector<Span> spans;
    for (size_t i = 0; i < record.size(); i++) {
        if (!record[i].rx || !starts_with(record[i].text, "SHUTTERSTATUS?")) continue;
        size_t last = i;
        // The gap is measured from the previous line, not from the poll: lines at 0, 60 and 120 ms
        // form one span of 120 ms.
        while (last + 1 < record.size() && record[last + 1].t_ns - record[last].t_ns < burst_gap_ns &&
               !(record[last + 1].rx && starts_with(record[last + 1].text, "SHUTTERSTATUS?")))
            last++;
        spans.push_back({record[i].t_ns, record[last].t_ns});
        i = last;
    }
    return spans;
}

std::optional<int64_t> first_rx(const std::vector<RecordLine>& record, const std::string& prefix, int64_t after_ns) {
    for (const RecordLine& l : record)
        if (l.rx && l.t_ns >= after_ns && starts_with(l.text, prefix)) return l.t_ns;
    return std::nullopt;
}

std::vector<Span> read_holds(const std::string& path) {
    std::vector<Span> spans;
    std::ifstream in(path);
    // Reading ends at the first token that is not a number; a begin without an end is dropped.
    for (double begin, end; in >> begin >> end;) spans.push_back({int64_t(begin * 1e9), int64_t(end * 1e9)});
    return spans;
}
