// Figures from recorded requests: throughput and latency percentiles of one
// load run, over the whole window or only the time outside given spans (the
// daemon's controller polls), and the median that combines several runs.
// Pure functions; an empty input gives NaN.
#pragma once
#include <cstdint>
#include <vector>

#include "load.h"

struct Span {
    int64_t begin_ns;
    int64_t end_ns;
};

struct RunFigures {
    double rate = 0;  // answered requests per second
    double p50_ms = 0, p99_ms = 0, max_ms = 0;
    size_t count = 0;
};

// Figures of a run. With spans empty: every request, the rate over the whole
// window. Otherwise only requests that overlap no span, the rate over the
// window's time outside the spans.
RunFigures figures(const LoadRun& run, const std::vector<Span>& excluded);

// Nearest-rank percentile (p in 0..100) of values.
double percentile(std::vector<double> values, double p);
double median(std::vector<double> values);
