// Where a connection's time goes: the daemon and the bound, each with
// shutterd-steps.so preloaded, under the same load; and the listener's log
// entry against the bound's.
#include "phases.h"

#include <fstream>

#include "measure.h"
#include "procs.h"
#include "steps.h"
#include "table.h"

namespace {

// The listener's log entry (the one serial step per connection) against the bound's.
constexpr double entry_target = 1.2;

// True once the daemon answers a plain status request with want (within 10 s).
bool settled_reply(int port, const std::string& want) {
    for (int i = 0; i < 100; i++) {
        bool ok;
        if (request_once(port, "status\n", 2.0, ok) == want && ok) return true;
        sleep_s(0.1);
    }
    return false;
}

int steps_runs(const Bench& b) { return std::min(b.runs, 3); }

StepRecord read_steps(const std::string& path) {
    StepRecord r{};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(&r), sizeof r);
    return r;
}

bool create_steps(const std::string& path) {
    const StepRecord zero{};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&zero), sizeof zero);
    return bool(out);
}

// What happened between two readings of a record.
StepRecord difference(const StepRecord& after, const StepRecord& before) {
    StepRecord d = after;
    d.connections -= before.connections;
    for (int s = 0; s < step_count; s++) {
        d.steps[s].count -= before.steps[s].count;
        d.steps[s].wall_ns -= before.steps[s].wall_ns;
        d.steps[s].cpu_ns -= before.steps[s].cpu_ns;
        for (int k = 0; k < step_buckets; k++) d.steps[s].hist[k] -= before.steps[s].hist[k];
    }
    return d;
}

// One stamped server's share of a breakdown: its steps and what the client
// and /proc saw meanwhile.
struct Stamped {
    std::string record;
    int port = 0;
    pid_t pid = -1;
    StepRecord steps{};
    std::vector<Sample> samples;
};

double per_connection_us(const Stamped& s, uint64_t StepTotals::*field, int step) {
    return s.steps.connections ? double(s.steps.steps[step].*field) / s.steps.connections / 1000 : NAN;
}

double over_1ms_percent(const Stamped& s, int step) {
    const StepTotals& t = s.steps.steps[step];
    uint64_t over = 0;
    for (int k = 11; k < step_buckets; k++) over += t.hist[k];  // bucket 11: 1,024 µs and more
    return t.count ? 100.0 * over / t.count : NAN;
}

// Runs the load against both stamped servers in turn and keeps what their
// records gained.
void stamp_load(const Bench& b, const Load& load, const std::string& expected, Stamped (&servers)[2]) {
    StepRecord before[2];
    for (int i = 0; i < 2; i++) before[i] = read_steps(servers[i].record);
    for (int r = 0; r < steps_runs(b); r++)
        for (Stamped& s : servers) s.samples.push_back(run_on(s.port, s.pid, load, expected, b));
    for (int i = 0; i < 2; i++) servers[i].steps = difference(read_steps(servers[i].record), before[i]);
}

void add_steps_rows(Tab tab, const Stamped& d, const Stamped& bd) {
    const bool latency = tab == Tab::steps_latency;
    double stamped_cpu[2] = {0, 0};
    for (int s = 0; s < step_count; s++) {
        std::vector<std::string> row = {step_name(s)};
        int i = 0;
        for (const Stamped* x : {&d, &bd}) {
            row.push_back(num(per_connection_us(*x, &StepTotals::wall_ns, s), 1));
            row.push_back(latency ? num(over_1ms_percent(*x, s), 2) + " %"
                                  : num(per_connection_us(*x, &StepTotals::cpu_ns, s), 1));
            if (s != listener_log_write) stamped_cpu[i] += per_connection_us(*x, &StepTotals::cpu_ns, s);
            i++;
        }
        add_row(tab, row);
    }
    const double total[2] = {median_cpu(d.samples), median_cpu(bd.samples)};
    auto rate = [](const Stamped& x) { return median_figures(x.samples, {}).rate; };
    auto p99 = [](const Stamped& x) { return median_figures(x.samples, {}).p99_ms; };
    if (latency) {
        add_row(tab, {"request at the client (stamped): p99", ms(p99(d)), "", ms(p99(bd)), ""});
        return;
    }
    const double entry[2] = {per_connection_us(d, &StepTotals::wall_ns, listener_log),
                             per_connection_us(bd, &StepTotals::wall_ns, listener_log)};
    add_row(Tab::figures, {"listener's log entry, many clients (wall, per connection)", num(entry[0], 1) + " µs",
                           num(entry[1], 1) + " µs (bound)", times(entry[0] / entry[1]),
                           "≤ " + num(entry_target, 1) + "× bound", verdict(entry[0] <= entry_target * entry[1])});
    add_row(tab, {"sum of the steps' CPU", "", num(stamped_cpu[0], 1), "", num(stamped_cpu[1], 1)});
    add_row(tab, {"CPU per connection, whole process (/proc)", "", num(total[0], 1), "", num(total[1], 1)});
    add_row(tab, {"outside the steps: thread exit and stack release, service loop, stamping", "",
                  num(total[0] - stamped_cpu[0], 1), "", num(total[1] - stamped_cpu[1], 1)});
    add_row(tab, {"throughput while stamped", num(rate(d), 0) + " req/s", "", num(rate(bd), 0) + " req/s", ""});
}

}  // namespace

void measure_steps(Bench& b) {
    progress("cost breakdown: shutterd and the bound with " + b.steps_lib + " preloaded");
    stop_daemon(b.daemon);  // the simulator serves one daemon at a time
    sleep_s(0.2);
    Stamped servers[2];
    Stamped &d = servers[0], &bd = servers[1];
    d.record = b.dir + "/shutterd.steps";
    bd.record = b.dir + "/bound.steps";
    std::string error;
    Daemon daemon;
    Bound bound;
    bool up = create_steps(d.record) && create_steps(bd.record);
    up = up && start_daemon(b.shutterd_bin, b.sim.link, free_port(), b.dir + "/stamped.log", daemon, error,
                            {"LD_PRELOAD=" + b.steps_lib, "SHUTTERD_STEPS=" + d.record});
    // The commands measured before moved the shutters: wait until they are
    // back in the state whose replies the bound sends.
    up = up && settled_reply(daemon.port, b.replies.plain);
    up = up && start_bound(b.bound_bin, b.dir, b.replies, false, {"LD_PRELOAD=" + b.steps_lib, "SHUTTERD_STEPS=" + bd.record},
                           bound, error);
    const Load loads[] = {{"plain", "status\n", 16}, {"HTTP", "GET /status HTTP/1.1\r\n\r\n", 1}};
    const Tab tabs[] = {Tab::steps_throughput, Tab::steps_latency};
    for (int i = 0; i < 2; i++) {
        if (!up) {
            add_missing(tabs[i], label(loads[i]), "",
                        error.empty() ? "the stamped daemon did not answer status as before" : error);
            continue;
        }
        d.port = daemon.port;
        d.pid = daemon.worker;
        bd.port = bound.port;
        bd.pid = bound.pid;
        d.samples.clear();
        bd.samples.clear();
        stamp_load(b, loads[i], i == 0 ? b.replies.plain : b.replies.http, servers);
        if (d.steps.connections == 0 || bd.steps.connections == 0) {
            add_missing(tabs[i], label(loads[i]), "", "no stamps recorded (is " + b.steps_lib + " loadable?)");
            continue;
        }
        add_steps_rows(tabs[i], d, bd);
        add_note(tabs[i], label(loads[i]) + ", " + std::to_string(steps_runs(b)) + " runs of " + num(b.window_s, 1) +
                              " s each; " + num(double(d.steps.connections), 0) + " and " +
                              num(double(bd.steps.connections), 0) + " connections stamped.");
    }
    stop_daemon(daemon);
    stop(bound.pid);
}
