/*
 * Reduces one load run to a rate and latency percentiles. figures() drops the requests that touch
 * an excluded span and takes the same spans out of the time it divides by, so the rate describes
 * only the undisturbed part of the window.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>

#include "clock.h"

namespace {

bool overlaps(const Request& r, const std::vector<Span>& spans) {
    // Merely touching is not overlapping: a request that ends exactly when a span begins is kept.
    return std::any_of(spans.begin(), spans.end(),
                       [&](const Span& s) { return r.start_ns < s.end_ns && s.begin_ns < r.end_ns; });
}

// Time of [begin, end) not covered by the spans (which may overlap each other).
int64_t uncovered(int64_t begin, int64_t end, std::vector<Span> spans) {
    // The sweep needs the spans ordered by begin. For the window 0 to 100 with spans 10-30 and
    // 20-40 it adds 10, moves the cursor to 30 and then 40, and adds the last 60, giving 70.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin_ns < b.begin_ns; });
    int64_t free_time = 0, cursor = begin;
    for (const Span& s : spans) {
        if (s.end_ns <= cursor) continue;
        if (s.begin_ns >= end) break;
        if (s.begin_ns > cursor) free_time += s.begin_ns - cursor;
        cursor = std::max(cursor, s.end_ns);
    }
    if (cursor < end) free_time += end - cursor;
    return free_time;
}

}  // namespace

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    // Four values at p = 50 give rank 2, the lower middle one, with no averaging. The clamp lets p
    // = 0 return the smallest value.
    size_t rank = size_t(std::ceil(p / 100.0 * values.size()));
    return values[std::clamp<size_t>(rank, 1, values.size()) - 1];
}

double median(std::vector<double> values) { return percentile(std::move(values), 50); }

RunFigures figures(const LoadRun& run, const std::vector<Span>& excluded) {
    RunFigures f;
    std::vector<double> latencies;
    size_t in_window = 0;
    for (const Request& r : run.done) {
        if (overlaps(r, excluded)) continue;
        latencies.push_back(ns_to_ms(r.end_ns - r.start_ns));
        // Requests that finish after the window count for the latencies but not for the rate.
        if (r.end_ns <= run.end_ns) in_window++;
    }
    const int64_t time = excluded.empty() ? run.end_ns - run.begin_ns
                                          : uncovered(run.begin_ns, run.end_ns, excluded);
    f.count = latencies.size();
    f.rate = time > 0 ? in_window / ns_to_s(time) : NAN;
    f.p50_ms = percentile(latencies, 50);
    f.p99_ms = percentile(latencies, 99);
    f.max_ms = percentile(latencies, 100);
    return f;
}
