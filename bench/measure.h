// What the benchmark's phases share: their progress line and number
// formats, the status load and one run of it against one server with the
// CPU and page faults that server spent, the medians over runs, the
// controller's poll timing from the simulator's record, and counting lines
// of the daemon's log. Used on the benchmark's main thread only.
#pragma once
#include <sys/types.h>

#include <cmath>
#include <string>
#include <vector>

#include "load.h"
#include "phases.h"
#include "stats.h"

// A line on standard error saying what is being measured.
void progress(const std::string& text);
// "1.234 ms", "12.3 KiB", "0.85×".
std::string ms(double value);
std::string kib(double value);
std::string times(double ratio);

// A status load: which request, how many clients.
struct Load {
    std::string form;
    std::string request;
    int clients;
};
// "status plain, 16 clients": the load's name in the tables.
std::string label(const Load& load);

// One load run against one server, with the CPU the server used and the
// page faults it took meanwhile.
struct Sample {
    LoadRun run;
    double cpu_us_per_request = NAN;  // NaN when nothing was answered
    long faults = 0;
};
// Runs the load for b.window_s on b.client_threads against the server on
// port, whose process is pid; a failed request is counted in the run.
Sample run_on(int port, pid_t pid, const Load& load, const std::string& expected, const Bench& b);

// The median figures of one server's runs, leaving out requests that
// overlap the spans (none: every request).
RunFigures median_figures(const std::vector<Sample>& samples, const std::vector<Span>& excluded);
// The median CPU per request of one server's runs.
double median_cpu(const std::vector<Sample>& samples);

struct PollTiming {
    double period_s;    // start to start
    double exchange_s;  // status command to the last reply of the poll
};
// Medians over the polls in the simulator's record (NaN without polls).
PollTiming poll_timing(const Bench& b);

// Lines of the daemon's log that hold text (0 when it cannot be read).
int log_count(const Bench& b, const std::string& text);
