// Status requests: throughput, latency and CPU per request of the daemon
// beside the epoll ceiling, the design's bound, the client's capacity and
// the bound that ends its connections as the daemon does, over all windows
// and outside the controller's polls.
#include "phases.h"

#include <cmath>

#include "measure.h"
#include "procs.h"
#include "record.h"
#include "table.h"

namespace {

// A poll holds the daemon's state lock from before the line goes quiet
// (0.5 s ahead of the status command) until the last exchange; a request
// counts as "inside a poll" when it overlaps that time widened by these.
constexpr int64_t lock_before_status_ns = 600'000'000;
constexpr int64_t lock_after_exchange_ns = 50'000'000;

std::vector<Span> poll_lock_spans(const Bench& b) {
    std::vector<Span> spans = poll_exchanges(read_record(b.sim.record));
    for (Span& s : spans) {
        s.begin_ns -= lock_before_status_ns;
        s.end_ns += lock_after_exchange_ns;
    }
    return spans;
}

// The servers every status run drives, one after the other.
enum Server { on_daemon, on_ceiling, on_bound, on_capacity, on_bound_ending, server_count };

// The targets at 16 and 64 clients against the design's bound (throughput
// at least, CPU per request at most), and the headroom the load client
// needs over a reference for that reference's figure to count.
constexpr double bound_target = 0.95, bound_cpu_target = 1.1, headroom = 1.5;

// A ratio to a reference, or "client-bound" when the client could not drive
// that reference with headroom.
std::string ratio_to(double value, double reference, bool client_bound) {
    return client_bound ? "client-bound" : times(value / reference);
}

// Whether a one-client p99 is within 2× the ceiling's; when not, whether
// the bound misses it as well (the design's thread start sets the tail).
std::string p99_verdict(double d, double c, double bd) {
    if (d <= 2 * c) return verdict(true);
    return verdict(false) + (bd > 2 * c ? " (bound too)" : "");
}

// The rows of one load over one kind of window.
void add_status_rows(const Load& load, bool outside, const RunFigures& d, const RunFigures& c, const RunFigures& bd,
                     double capacity) {
    const std::string name =
        label(load) + ", " + (outside ? "outside polls" : "all windows (polls included)") + ": ";
    const bool c_bound = capacity < headroom * c.rate, b_bound = capacity < headroom * bd.rate;
    auto marked = [](double rate, bool client_bound) {
        return num(rate, 0) + " req/s" + (client_bound ? " (client-bound)" : "");
    };
    const bool rate_target = load.clients >= 16;
    std::string rate_met;
    if (rate_target) rate_met = b_bound ? "client-bound" : verdict(d.rate >= bound_target * bd.rate);
    add_row(Tab::status, {name + "throughput", num(d.rate, 0) + " req/s", marked(c.rate, c_bound),
                          marked(bd.rate, b_bound), num(capacity, 0) + " req/s", ratio_to(d.rate, c.rate, c_bound),
                          ratio_to(d.rate, bd.rate, b_bound), rate_target ? "≥ 0.95× bound" : "", rate_met});
    const bool one = load.clients == 1;
    add_row(Tab::status, {name + "p50", ms(d.p50_ms), ms(c.p50_ms), ms(bd.p50_ms), "", times(d.p50_ms / c.p50_ms),
                          times(d.p50_ms / bd.p50_ms), one ? "< 0.2 ms" : "", one ? verdict(d.p50_ms < 0.2) : ""});
    const bool p99_target = one && !outside;
    add_row(Tab::status, {name + "p99", ms(d.p99_ms), ms(c.p99_ms), ms(bd.p99_ms), "", times(d.p99_ms / c.p99_ms),
                          times(d.p99_ms / bd.p99_ms), p99_target ? "≤ 2× ceiling" : "",
                          p99_target ? p99_verdict(d.p99_ms, c.p99_ms, bd.p99_ms) : ""});
    add_row(Tab::status, {name + "max", ms(d.max_ms), ms(c.max_ms), ms(bd.max_ms), "", times(d.max_ms / c.max_ms),
                          times(d.max_ms / bd.max_ms), "", ""});
}

// What the daemon's own end of a connection costs: the daemon beside the
// bound and beside the bound that ends its connections the same way.
void add_ending_rows(const Load& load, const std::vector<std::vector<Sample>>& on, const std::vector<Span>& locked,
                     const std::vector<Span>& held, const std::vector<Span>& held_ending) {
    for (bool out : {false, true}) {
        const double d = median_figures(on[on_daemon], out ? locked : std::vector<Span>{}).rate;
        const double bd = median_figures(on[on_bound], out ? held : std::vector<Span>{}).rate;
        const double be = median_figures(on[on_bound_ending], out ? held_ending : std::vector<Span>{}).rate;
        add_row(Tab::ending, {label(load) + ", " + (out ? "outside polls" : "all windows (polls included)") +
                                  ": throughput",
                              num(d, 0) + " req/s", num(bd, 0) + " req/s", num(be, 0) + " req/s", times(d / bd),
                              times(d / be)});
    }
    const double d = median_cpu(on[on_daemon]), bd = median_cpu(on[on_bound]), be = median_cpu(on[on_bound_ending]);
    add_row(Tab::ending, {label(load) + ": CPU per request", num(d, 0) + " µs", num(bd, 0) + " µs",
                          num(be, 0) + " µs", times(d / bd), times(d / be)});
}

}  // namespace

void measure_status(Bench& b) {
    const std::string plain = "status\n", http = "GET /status HTTP/1.1\r\n\r\n";
    const std::vector<Load> loads = {
        {"plain", plain, 1}, {"plain", plain, 16}, {"plain", plain, 64}, {"HTTP", http, 1}, {"HTTP", http, 64}};
    // samples[load][server]: one per run
    std::vector<std::vector<std::vector<Sample>>> samples(loads.size(), std::vector<std::vector<Sample>>(server_count));
    std::vector<double> load_avg;
    for (size_t l = 0; l < loads.size(); l++) {
        const Load& load = loads[l];
        const std::string& expected = load.request == plain ? b.replies.plain : b.replies.http;
        progress(label(load) + ", " + std::to_string(b.runs) + " runs of " + num(b.window_s, 1) +
                 " s against shutterd, the ceiling, the bound and the client's capacity");
        for (int r = 0; r < b.runs; r++) {
            load_avg.push_back(load_average());
            refresh_worker(b.daemon);
            const std::pair<int, pid_t> servers[server_count] = {{b.daemon.port, b.daemon.worker},
                                                                 {b.ceiling_port, b.ceiling},
                                                                 {b.bound.port, b.bound.pid},
                                                                 {b.capacity_port, b.capacity},
                                                                 {b.bound_ending.port, b.bound_ending.pid}};
            for (int s = 0; s < server_count; s++)
                samples[l][s].push_back(run_on(servers[s].first, servers[s].second, load, expected, b));
        }
    }
    const std::vector<Span> locked = poll_lock_spans(b);
    std::vector<Span> held = read_holds(b.bound.holds), held_ending = read_holds(b.bound_ending.holds);
    for (std::vector<Span>* spans : {&held, &held_ending})
        for (Span& s : *spans) s.end_ns += lock_after_exchange_ns;
    for (size_t l = 0; l < loads.size(); l++) {
        const auto& on = samples[l];
        bool complete = !locked.empty() && !held.empty();
        for (const auto& runs : on)
            for (const Sample& s : runs) complete = complete && !s.run.setup_failed && !s.run.done.empty();
        if (!complete) {
            add_missing(Tab::status, label(loads[l]), "",
                        locked.empty() || held.empty() ? "no poll in the simulator's record or no hold in the bound's"
                                                       : "a run got no answer");
            continue;
        }
        const RunFigures c = median_figures(on[on_ceiling], {});
        const double capacity = median_figures(on[on_capacity], {}).rate;
        for (bool out : {false, true})
            add_status_rows(loads[l], out, median_figures(on[on_daemon], out ? locked : std::vector<Span>{}), c,
                            median_figures(on[on_bound], out ? held : std::vector<Span>{}), capacity);
        if (loads[l].clients >= 16)
            add_ending_rows(loads[l], on, locked, held, held_ending);
        const double cd = median_cpu(on[on_daemon]), cc = median_cpu(on[on_ceiling]), cb = median_cpu(on[on_bound]);
        const bool cpu_target = loads[l].clients >= 16;
        add_row(Tab::status, {label(loads[l]) + ": CPU per request (server process, all windows)",
                              num(cd, 0) + " µs", num(cc, 0) + " µs", num(cb, 0) + " µs",
                              num(median_cpu(on[on_capacity]), 0) + " µs", times(cd / cc), times(cd / cb),
                              cpu_target ? "≤ 1.1× bound" : "", cpu_target ? verdict(cd <= bound_cpu_target * cb) : ""});
    }
    int failed[server_count] = {}, resent[server_count] = {};
    double faults[server_count] = {}, answered[server_count] = {};
    std::string bad_reply;
    for (const auto& on : samples)
        for (int s = 0; s < server_count; s++)
            for (const Sample& sample : on[s]) {
                failed[s] += sample.run.failed;
                resent[s] += sample.run.retransmitted;
                faults[s] += sample.faults;
                answered[s] += sample.run.done.size();
                if (s == on_daemon && bad_reply.empty()) bad_reply = sample.run.bad_reply;
            }
    auto per_request = [&](int s) { return num(answered[s] > 0 ? faults[s] / answered[s] : NAN, 2); };
    add_row(Tab::status, {"minor page faults per request (server process, all runs)", per_request(on_daemon),
                          per_request(on_ceiling), per_request(on_bound), per_request(on_capacity)});
    add_row(Tab::status,
            {"status requests failed (refused, reset, timed out or wrong reply), all runs",
             num(failed[on_daemon], 0) + (bad_reply.empty() ? "" : " (e.g. " + std::to_string(bad_reply.size()) + " bytes)"),
             num(failed[on_ceiling], 0), num(failed[on_bound], 0), num(failed[on_capacity], 0)});
    add_row(Tab::status, {"status requests answered only after a TCP resend (full listen queue), all runs",
                          num(resent[on_daemon], 0), num(resent[on_ceiling], 0), num(resent[on_bound], 0),
                          num(resent[on_capacity], 0)});
    auto segments = [&](int port) {
        const Segments seg = reply_segments(port, http, 200);
        return num(seg.mean, 2) + " (at most " + std::to_string(seg.most) + ")";
    };
    add_row(Tab::status, {"HTTP status reply: TCP segments with data per reply (client's TCP_INFO, 200 requests)",
                          segments(b.daemon.port), segments(b.ceiling_port), segments(b.bound.port)});
    add_note(Tab::status,
             "Client capacity: the same load client against the epoll ceiling on " + std::to_string(b.client_threads) +
                 " threads, in the same runs. A reference's throughput counts only where the capacity is at least " +
                 num(headroom, 1) + "× it; otherwise it is marked client-bound and no ratio is given. Medians of " +
                 std::to_string(b.runs) + " runs of " + num(b.window_s, 1) + " s per server and load.");
    std::vector<double> one_client_max;  // plain, 1 client, all windows: the request that met a poll
    for (const Sample& s : samples[0][on_daemon]) one_client_max.push_back(figures(s.run, {}).max_ms / 1000);
    b.poll_block_s = median(one_client_max);
    add_row(Tab::figures, {"controller poll: period (simulator's record); longest status wait (1 client)",
                           num(poll_timing(b).period_s, 3) + " s; " + ms(b.poll_block_s * 1000), "", "", "", ""});
    add_row(Tab::figures, {"machine load during the status runs (1-minute load average, min–max)",
                           num(percentile(load_avg, 0), 2) + "–" + num(percentile(load_avg, 100), 2), "", "", "", ""});
}

