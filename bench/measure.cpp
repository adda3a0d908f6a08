/*
 * Turns raw load runs, /proc readings and the simulator's record into the figures that go into the
 * tables. run_on takes CPU and page-fault readings of a server's process on both sides of a load
 * and returns them with the run as a Sample; median_figures and median_cpu then reduce a server's
 * samples to medians. poll_timing and log_count keep nothing between calls: they read the record
 * and the log from the start each time, so their results cover everything written so far.
 */
#include "measure.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "clock.h"
#include "procs.h"
#include "record.h"
#include "table.h"

void progress(const std::string& text) { fprintf(stderr, "bench: %s\n", text.c_str()); }

std::string ms(double value) { return num(value, value < 10 ? 3 : 1) + " ms"; }
std::string kib(double value) { return num(value, 1) + " KiB"; }
std::string times(double ratio) { return num(ratio, 2) + "×"; }

std::string label(const Load& load) {
    return "status " + load.form + ", " + std::to_string(load.clients) + (load.clients == 1 ? " client" : " clients");
}

namespace {

double cpu_s(pid_t pid) {
    const long ticks = cpu_ticks(pid);
    // A negative tick count means there is no reading. NAN then carries through the subtraction in
    // run_on, so the sample shows no figure instead of a false one.
    return ticks < 0 ? NAN : ticks / double(sysconf(_SC_CLK_TCK));
}

RunFigures median_of(const std::vector<RunFigures>& runs) {
    // Each field gets its own median, so the rate and the p99 of the result may come from
    // different runs.
    auto pick = [&](auto field) {
        std::vector<double> v;
        for (const RunFigures& f : runs) v.push_back(f.*field);
        return median(v);
    };
    RunFigures m;
    m.rate = pick(&RunFigures::rate);
    m.p50_ms = pick(&RunFigures::p50_ms);
    m.p99_ms = pick(&RunFigures::p99_ms);
    m.max_ms = pick(&RunFigures::max_ms);
    return m;
}

}  // namespace

Sample run_on(int port, pid_t pid, const Load& load, const std::string& expected, const Bench& b) {
    const double before = cpu_s(pid);
    const long faults_before = minor_faults(pid);
    Sample s{run_load(port, load.request, expected, load.clients, b.client_threads, b.window_s)};
    const double used = cpu_s(pid) - before;
    if (!s.run.done.empty()) s.cpu_us_per_request = used / s.run.done.size() * 1e6;
    s.faults = minor_faults(pid) - faults_before;
    return s;
}

// The median figures of one server's runs, leaving out requests that
// overlap the spans (none: every request).
RunFigures median_figures(const std::vector<Sample>& samples, const std::vector<Span>& excluded) {
    std::vector<RunFigures> runs;
    for (const Sample& s : samples) runs.push_back(figures(s.run, excluded));
    return median_of(runs);
}

double median_cpu(const std::vector<Sample>& samples) {
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(s.cpu_us_per_request);
    return median(v);
}

PollTiming poll_timing(const Bench& b) {
    std::vector<Span> polls = poll_exchanges(read_record(b.sim.record));
    std::vector<double> periods, exchanges;
    for (size_t i = 0; i < polls.size(); i++) {
        exchanges.push_back(ns_to_s(polls[i].end_ns - polls[i].begin_ns));
        // The first poll has no predecessor: n polls give n exchanges but n − 1 periods.
        if (i > 0) periods.push_back(ns_to_s(polls[i].begin_ns - polls[i - 1].begin_ns));
    }
    return {median(periods), median(exchanges)};
}

int log_count(const Bench& b, const std::string& text) {
    std::ifstream in(b.daemon.log);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != line.npos) n++;
    return n;
}

