/*
 * Runs the benchmark's measurements against a live daemon and its reference servers and adds each
 * result, or the reason it is missing, to the tables. The functions share one Bench: start_service
 * puts the daemon, the reference servers and the expected replies into it, and the later phases
 * read them from there. Order matters: measure_startup needs the simulator to itself and so comes
 * before start_service, measure_status leaves the poll's blocking time for measure_commands, and
 * measure_steps comes last because it stops the shared daemon. Figures from repeated runs are
 * reduced to medians before they are judged against a target.
 */
#include "phases.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "clock.h"
#include "keepalive.h"
#include "load.h"
#include "procs.h"
#include "record.h"
#include "stats.h"
#include "steps.h"
#include "table.h"

namespace {

// A poll holds the daemon's state lock from before the line goes quiet
// (0.5 s ahead of the status command) until the last exchange; a request
// counts as "inside a poll" when it overlaps that time widened by these.
constexpr int64_t lock_before_status_ns = 600'000'000;
// Also added to the end of the bound's holds in measure_status, so that both servers' excluded
// time gets the same tail.
constexpr int64_t lock_after_exchange_ns = 50'000'000;
// Used by measure_commands alone, to estimate how long a poll blocks when measure_status has left
// no measured value.
constexpr double quiet_time_s = 0.5;

// This many are held in up to three runs to judge memory per connection; held_many is held once,
// to see whether the daemon keeps them all.
constexpr int held_few = 1000;
constexpr int held_many = 10000;

void progress(const std::string& text) { fprintf(stderr, "bench: %s\n", text.c_str()); }

std::string ms(double value) { return num(value, value < 10 ? 3 : 1) + " ms"; }
std::string kib(double value) { return num(value, 1) + " KiB"; }
std::string times(double ratio) { return num(ratio, 2) + "×"; }

std::vector<Span> poll_lock_spans(const Bench& b) {
    std::vector<Span> spans = poll_exchanges(read_record(b.sim.record));
    for (Span& s : spans) {
        s.begin_ns -= lock_before_status_ns;
        s.end_ns += lock_after_exchange_ns;
    }
    return spans;
}

// Polls the worker's descriptor count until it reaches want or timeout s pass;
// returns the last count.
int wait_for_fds(pid_t worker, int want, double timeout, bool at_least) {
    // at_least selects the direction: true waits for the count to rise to want, false for it to
    // fall to want. A timeout of zero or less puts the deadline in the past, so the count is read
    // once and returned; hold_and_measure relies on this when connecting has used up its time.
    const int64_t deadline = wall_ns() + int64_t(timeout * 1e9);
    int n = fd_count(worker);
    while ((at_least ? n < want : n > want) && wall_ns() < deadline) {
        usleep(10000);
        n = fd_count(worker);
    }
    return n;
}

// The request's status reply from the running daemon, waiting until the
// first poll has filled it in.
std::string first_polled_reply(int port, const std::string& request) {
    // Makes up to 100 attempts with 0.1 s between them. The reply returned becomes the expected
    // text for the load runs and the text the reference servers send, so a reply without a polled
    // state must not get through. An empty string means that no attempt succeeded; start_service
    // turns that into an error.
    for (int i = 0; i < 100; i++) {
        bool ok;
        std::string reply = request_once(port, request, 2.0, ok);
        // Before the first poll the body is empty: nothing after the header.
        if (ok && reply.ends_with('\n') && !reply.ends_with("\r\n\r\n")) return reply;
        sleep_s(0.1);
    }
    return "";
}

// True once the daemon answers a plain status request with want (within 10 s).
bool settled_reply(int port, const std::string& want) {
    // Compares the whole reply, so a daemon that answers but reports another shutter state counts
    // as not settled and is asked again.
    for (int i = 0; i < 100; i++) {
        bool ok;
        if (request_once(port, "status\n", 2.0, ok) == want && ok) return true;
        sleep_s(0.1);
    }
    return false;
}

// Filled in by hold_and_measure while the connections are still open. accepted is the divisor for
// memory per connection, held is what the "all held" target is judged on.
struct Held {
    int accepted = 0;      // descriptors the worker gained
    int held = 0;          // of those, connections the daemon had not closed when measured
    int failed = 0;        // connections not made in time
    double added_kib = 0;  // worker VmRSS growth over base_rss_kib
    double seconds = 0;    // until the worker had taken them all (or gave up)
    bool worker_alive = false;
};

// Holds n idle connections (paced below the daemon's listen backlog of 30),
// measures the worker with them, releases them and waits until the worker
// has dropped them. The daemon keeps an idle connection 5 s, so everything
// is measured within 4.5 s of the first connect.
Held hold_and_measure(Bench& b, int n, long base_rss_kib) {
    Held r;
    const pid_t worker = b.daemon.worker;
    // The worker's own descriptors, such as its log and listening socket, are counted first, so
    // that the growth over this number is the connections alone.
    const int base_fds = fd_count(worker);
    const int64_t t0 = wall_ns();
    // The callback tells hold_idle how many descriptors the worker has gained so far. The clock in
    // t0 starts before the first connect, because the daemon's 5 s limit runs from there for the
    // earliest connection.
    IdleHold hold = hold_idle(
        b.daemon.port, n, 4.0, [&] { return fd_count(worker) - base_fds; }, 20);
    // Waits only for what is left of the 4.5 s: if connecting took 1.2 s, 3.3 s remain. Past 5 s
    // the daemon would start to drop the first connections, and both the count and the memory
    // would come out too low.
    r.accepted = wait_for_fds(worker, base_fds + n, 4.5 - ns_to_s(wall_ns() - t0), true) - base_fds;
    r.seconds = ns_to_s(wall_ns() - t0);
    r.added_kib = double(status_field(worker, "VmRSS") - base_rss_kib);
    // The smaller of two counts, since each can miss something: the client may have a connection
    // that the worker never took, and the worker may have taken one that it has closed again. With
    // 9,990 taken and 10,000 open of which 5 are closed, min(9990, 9995) gives 9,990.
    r.held = std::min(r.accepted, int(hold.fds.size()) - closed_by_peer(hold));
    r.failed = hold.failed;
    r.worker_alive = alive(worker);
    // Everything above reads the worker under load, so the release comes after it. The wait that
    // follows lets the descriptors fall back to the starting count; otherwise the next run would
    // take leftovers of this one into its base.
    release(hold);
    wait_for_fds(worker, base_fds, 10.0, false);
    // The worker may have ended under the load and been replaced, so its pid is looked up again
    // for the next caller.
    refresh_worker(b.daemon);
    return r;
}

struct PollTiming {
    double period_s;    // start to start
    double exchange_s;  // status command to the last reply of the poll
};

// Medians over the polls in the simulator's record.
PollTiming poll_timing(const Bench& b) {
    std::vector<Span> polls = poll_exchanges(read_record(b.sim.record));
    std::vector<double> periods, exchanges;
    for (size_t i = 0; i < polls.size(); i++) {
        exchanges.push_back(ns_to_s(polls[i].end_ns - polls[i].begin_ns));
        // The first poll has no predecessor to measure from, so one poll alone gives an exchange
        // time but no period.
        if (i > 0) periods.push_back(ns_to_s(polls[i].begin_ns - polls[i - 1].begin_ns));
    }
    return {median(periods), median(exchanges)};
}

}  // namespace

// Each sample starts a fresh daemon on a free port with its own log and stops it again. A failed
// start ends the loop, and the figure is then reported as missing with that start's error, even if
// earlier samples succeeded. No other daemon may be using the simulator meanwhile, as it serves
// one at a time.
void measure_startup(Bench& b) {
    progress("start-up, " + std::to_string(b.samples) + " samples");
    std::vector<double> samples;
    std::string error;
    for (int i = 0; i < b.samples; i++) {
        Daemon d;
        if (!start_daemon(b.shutterd_bin, b.sim.link, free_port(), b.dir + "/startup-" + std::to_string(i) + ".log", d,
                          error))
            break;
        samples.push_back(d.startup_ms);
        stop_daemon(d);
        sleep_s(0.2);  // the simulator notices the device is free again
    }
    const std::string figure = "start-up: `shutterd` started → port accepting";
    if (int(samples.size()) < b.samples) {
        add_missing(Tab::figures, figure, "< 30 ms", error);
        return;
    }
    // The target is judged on the median; the maximum is printed beside it to show the spread.
    const double med = median(samples);
    add_row(Tab::figures, {figure, ms(med) + " (max " + ms(percentile(samples, 100)) + ")", "", "", "< 30 ms", verdict(med < 30)});
}

// Starts the daemon first and the references after it, because the references are handed the
// replies captured from the daemon. On failure error holds the reason, and whatever was already
// started stays running for the caller to stop; main does so in both cases.
bool start_service(Bench& b, std::string& error) {
    progress("starting the daemon under test");
    if (!start_daemon(b.shutterd_bin, b.sim.link, free_port(), b.dir + "/shutterd.log", b.daemon, error)) return false;
    b.replies.plain = first_polled_reply(b.daemon.port, "status\n");
    b.replies.http = first_polled_reply(b.daemon.port, "GET /status HTTP/1.1\r\n\r\n");
    if (b.replies.plain.empty() || b.replies.http.empty()) {
        error = "the daemon never answered status with a polled state";
        return false;
    }
    // Two ports because the ceiling program runs twice: on one thread as the reference server, and
    // on as many threads as the client to find out how much the client itself can drive.
    b.ceiling_port = free_port();
    b.capacity_port = free_port();
    // The chain stops at the first server that does not start, and that one's error is the one
    // reported. The two bounds differ in the flag: with true the bound ends its connections as the
    // daemon does, which add_ending_rows uses to separate that cost.
    return start_ceiling(b.ceiling_bin, b.ceiling_port, b.replies, 1, b.ceiling, error) &&
           start_ceiling(b.ceiling_bin, b.capacity_port, b.replies, b.client_threads, b.capacity, error) &&
           start_bound(b.bound_bin, b.dir, b.replies, false, {}, b.bound, error) &&
           start_bound(b.bound_bin, b.dir, b.replies, true, {}, b.bound_ending, error);
}

void measure_idle(Bench& b) {
    progress("idle cost, " + num(b.idle_s, 0) + " s without clients");
    const std::string cpu_figure = "idle CPU, supervisor + worker (" + num(b.idle_s, 0) + " s, % of one core)";
    // The bare 1 ms loop runs through the same window as the daemon, so both see the same machine
    // conditions. The second of sleep after it keeps its program start out of the readings.
    const pid_t tick = spawn({b.tick_bin});
    sleep_s(1.0);
    const pid_t sup = b.daemon.supervisor, worker = b.daemon.worker;
    const long s0 = cpu_ticks(sup), w0 = cpu_ticks(worker), t0 = cpu_ticks(tick);
    const int64_t start = wall_ns();
    sleep_s(b.idle_s);
    const long s1 = cpu_ticks(sup), w1 = cpu_ticks(worker), t1 = cpu_ticks(tick);
    const double elapsed = ns_to_s(wall_ns() - start);
    stop(tick);
    const double hz = double(sysconf(_SC_CLK_TCK));
    // Converts ticks to seconds and then to a share of the window. At 100 ticks per second, 30
    // ticks in 60 s are 0.3 s of CPU, which is 0.5 % of one core.
    auto percent = [&](long from, long to) { return (to - from) / hz / elapsed * 100; };
    // One missing reading voids the whole row, because supervisor and worker are judged by their
    // sum and the loop serves as the divisor of the ratio.
    if (s0 < 0 || w0 < 0 || s1 < 0 || w1 < 0 || t0 < 0 || t1 < 0) {
        add_missing(Tab::figures, cpu_figure, "< 1 %", "a measured process ended during the window");
    } else {
        const double sup_pct = percent(s0, s1), worker_pct = percent(w0, w1), tick_pct = percent(t0, t1);
        add_row(Tab::figures, {cpu_figure,
                 num(sup_pct + worker_pct, 3) + " % (supervisor " + num(sup_pct, 3) + ", worker " +
                     num(worker_pct, 3) + ")",
                 num(tick_pct, 3) + " %", times((sup_pct + worker_pct) / tick_pct), "< 1 %",
                 verdict(sup_pct + worker_pct < 1)});
    }
    for (auto [name, pid] : {std::pair{"worker", worker}, std::pair{"supervisor", sup}}) {
        const std::string figure = std::string("RSS idle, ") + name + " (VmRSS)";
        // VmRSS is given in KiB, so the limit of 4096 is the 4 MiB of the target. A reading of
        // 3,277 prints as 3.20 MiB and passes. Each process is judged separately.
        const long rss = status_field(pid, "VmRSS");
        if (rss < 0)
            add_missing(Tab::figures, figure, "< 4 MiB", std::string("the ") + name + " is gone");
        else
            add_row(Tab::figures, {figure, num(rss / 1024.0, 2) + " MiB", "", "", "< 4 MiB", verdict(rss < 4096)});
    }
}

void measure_idle_connections(Bench& b) {
    // Three runs at most, however large --runs is; a smaller --runs lowers it.
    const int runs = std::min(b.runs, 3);
    progress("idle connections: " + std::to_string(held_few) + " held, " + std::to_string(runs) + " runs");
    const std::string few_figure = "RSS added per idle connection, worker (" + num(held_few, 0) + " held)";
    if (!refresh_worker(b.daemon)) {
        add_missing(Tab::figures, few_figure, "< 16 KiB", "no live worker");
        return;
    }
    // Freed connection memory stays with the process for reuse, so every run
    // is measured against the resident size before the first one.
    const long base_rss = status_field(b.daemon.worker, "VmRSS");
    std::vector<double> per_conn;
    std::string shortfall;
    // The worker is looked up before every run. If none is alive the loop ends early, per_conn
    // stays shorter than runs, and the figure is reported as missing below.
    for (int i = 0; i < runs && refresh_worker(b.daemon); i++) {
        Held h = hold_and_measure(b, held_few, base_rss);
        // Divides by the connections the worker took, not by the number asked for. A growth of
        // 12,000 KiB over 1,000 connections is 12 KiB each, under the 16 KiB target.
        if (h.accepted > 0) per_conn.push_back(h.added_kib / h.accepted);
        // A run that held too few does not void the figure; the note tells the reader that the
        // median includes such a run.
        if (h.held < held_few) shortfall = "; only " + num(h.held, 0) + " held in a run";
    }
    if (int(per_conn.size()) < runs)
        add_missing(Tab::figures, few_figure, "< 16 KiB", "the worker did not take the connections");
    else
        add_row(Tab::figures, {few_figure, kib(median(per_conn)) + shortfall, "", "", "< 16 KiB", verdict(median(per_conn) < 16)});

    progress("idle connections: " + std::to_string(held_many) + " held");
    const std::string many_figure = num(held_many, 0) + " idle connections held (descriptor limit raised)";
    if (!refresh_worker(b.daemon)) {
        add_missing(Tab::figures, many_figure, "all held", "no live worker");
        return;
    }
    // Kept from before the hold, because hold_and_measure updates b.daemon and would replace the
    // pid that the message about a dead worker has to name.
    const pid_t worker = b.daemon.worker;
    Held h = hold_and_measure(b, held_many, base_rss);
    std::string what = num(h.held, 0) + " of " + num(held_many, 0) + " held (worker took " + num(h.accepted, 0) +
                       " in " + num(h.seconds, 2) + " s; " + num(h.failed, 0) + " not connected)";
    if (!h.worker_alive) what += ", worker " + std::to_string(worker) + " died";
    // Passes only if all the connections were held and the worker that held them is still alive.
    add_row(Tab::figures, {many_figure, what, "", "", "all held", verdict(h.held == held_many && h.worker_alive)});
    if (h.accepted > 0)
        add_row(Tab::figures, {"RSS added per idle connection, worker (" + num(h.accepted, 0) + " held)",
                 kib(h.added_kib / h.accepted), "", "", "", ""});
}

namespace {

// A status load: which request, how many clients.
struct Load {
    std::string form;
    std::string request;
    int clients;
};

// The servers every status run drives, one after the other.
enum Server { on_daemon, on_ceiling, on_bound, on_capacity, on_bound_ending, server_count };

// One load run against one server, with the CPU the server used and the
// page faults it took meanwhile.
struct Sample {
    LoadRun run;
    // Stays NAN when no request was answered, since there is then nothing to divide by.
    double cpu_us_per_request = NAN;
    long faults = 0;
};

// The targets at 16 and 64 clients against the design's bound (throughput
// at least, CPU per request at most), and the headroom the load client
// needs over a reference for that reference's figure to count.
constexpr double bound_target = 0.95, bound_cpu_target = 1.1, headroom = 1.5;
// The listener's log entry (the one serial step per connection) against the bound's.
constexpr double entry_target = 1.2;

double cpu_s(pid_t pid) {
    const long ticks = cpu_ticks(pid);
    // Negative ticks mean that the process could not be read. NAN passes through the subtraction
    // in run_on, so the CPU figure does not turn into a false number.
    return ticks < 0 ? NAN : ticks / double(sysconf(_SC_CLK_TCK));
}

Sample run_on(int port, pid_t pid, const Load& load, const std::string& expected, const Bench& b) {
    // Read right before and right after the load, so the difference holds everything the process
    // did in between, controller polls included.
    const double before = cpu_s(pid);
    const long faults_before = minor_faults(pid);
    Sample s{run_load(port, load.request, expected, load.clients, b.client_threads, b.window_s)};
    const double used = cpu_s(pid) - before;
    // CPU seconds over answered requests, in microseconds: 0.9 s for 30,000 answers is 30 µs each.
    // Failed requests are not in the divisor, though the time spent on them is in the sum.
    if (!s.run.done.empty()) s.cpu_us_per_request = used / s.run.done.size() * 1e6;
    s.faults = minor_faults(pid) - faults_before;
    return s;
}

RunFigures median_of(const std::vector<RunFigures>& runs) {
    // Takes a pointer to a member, so each figure gets a median of its own. The result need not
    // match any single run: its rate may come from one and its p99 from another.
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

// The median figures of one server's runs, leaving out requests that
// overlap the spans (none: every request).
RunFigures median_figures(const std::vector<Sample>& samples, const std::vector<Span>& excluded) {
    // The spans are cut from each run first and the median is taken over the runs afterwards, so
    // every run weighs the same however many requests it answered.
    std::vector<RunFigures> runs;
    for (const Sample& s : samples) runs.push_back(figures(s.run, excluded));
    return median_of(runs);
}

double median_cpu(const std::vector<Sample>& samples) {
    // Covers the whole windows: a process's tick total cannot be split into time inside and
    // outside polls, so CPU has no "outside polls" variant.
    std::vector<double> v;
    for (const Sample& s : samples) v.push_back(s.cpu_us_per_request);
    return median(v);
}

std::string label(const Load& load) {
    return "status " + load.form + ", " + std::to_string(load.clients) + (load.clients == 1 ? " client" : " clients");
}

// A ratio to a reference, or "client-bound" when the client could not drive
// that reference with headroom.
std::string ratio_to(double value, double reference, bool client_bound) {
    return client_bound ? "client-bound" : times(value / reference);
}

// Whether a one-client p99 is within 2× the ceiling's; when not, whether
// the bound misses it as well (the design's thread start sets the tail).
std::string p99_verdict(double d, double c, double bd) {
    // d, c and bd are the p99 of the daemon, the ceiling and the bound. With a ceiling of 0.3 ms
    // the limit is 0.6 ms: a daemon at 0.7 ms misses it, and a bound at 0.65 ms adds " (bound
    // too)".
    if (d <= 2 * c) return verdict(true);
    return verdict(false) + (bd > 2 * c ? " (bound too)" : "");
}

// The rows of one load over one kind of window.
void add_status_rows(const Load& load, bool outside, const RunFigures& d, const RunFigures& c, const RunFigures& bd,
                     double capacity) {
    const std::string name =
        label(load) + ", " + (outside ? "outside polls" : "all windows (polls included)") + ": ";
    // A reference counts only if the client could have driven it 1.5 times as hard. With a
    // capacity of 40,000 req/s a reference at 30,000 would need 45,000, so its rate may show the
    // client's limit and not the server's, and no ratio is given.
    const bool c_bound = capacity < headroom * c.rate, b_bound = capacity < headroom * bd.rate;
    auto marked = [](double rate, bool client_bound) {
        return num(rate, 0) + " req/s" + (client_bound ? " (client-bound)" : "");
    };
    // Throughput is judged from 16 clients up and latency with a single client, so each load has
    // its own targets and the other verdict cells stay empty.
    const bool rate_target = load.clients >= 16;
    std::string rate_met;
    if (rate_target) rate_met = b_bound ? "client-bound" : verdict(d.rate >= bound_target * bd.rate);
    add_row(Tab::status, {name + "throughput", num(d.rate, 0) + " req/s", marked(c.rate, c_bound),
                          marked(bd.rate, b_bound), num(capacity, 0) + " req/s", ratio_to(d.rate, c.rate, c_bound),
                          ratio_to(d.rate, bd.rate, b_bound), rate_target ? "≥ 0.95× bound" : "", rate_met});
    const bool one = load.clients == 1;
    add_row(Tab::status, {name + "p50", ms(d.p50_ms), ms(c.p50_ms), ms(bd.p50_ms), "", times(d.p50_ms / c.p50_ms),
                          times(d.p50_ms / bd.p50_ms), one ? "< 0.2 ms" : "", one ? verdict(d.p50_ms < 0.2) : ""});
    // The p99 is judged over all windows only, so that requests held up by a poll count. The p50
    // target applies to both kinds of window.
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
    // Each server is filtered with its own spans: the daemon with the polls in the simulator's
    // record, the two bounds with the holds they recorded themselves. If the daemon reaches 0.90×
    // the plain bound but 0.98× the one that ends connections the same way, the gap is mainly the
    // cost of the ending.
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
    // The position of the first entry matters: the longest wait during a poll is taken from
    // samples[0] further down and has to be the plain load with one client.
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
        // One window per server in every round, in place of all runs of one server in a row, so a
        // change in machine load during the phase touches all of them.
        for (int r = 0; r < b.runs; r++) {
            load_avg.push_back(load_average());
            // The CPU and the faults are read from the worker's pid, which changes if the
            // supervisor has started a new worker since the last round.
            refresh_worker(b.daemon);
            // Must stay in the order of enum Server: s indexes this array and samples[l] alike,
            // and the rows pick their samples by the enum's names.
            const std::pair<int, pid_t> servers[server_count] = {{b.daemon.port, b.daemon.worker},
                                                                 {b.ceiling_port, b.ceiling},
                                                                 {b.bound.port, b.bound.pid},
                                                                 {b.capacity_port, b.capacity},
                                                                 {b.bound_ending.port, b.bound_ending.pid}};
            for (int s = 0; s < server_count; s++)
                samples[l][s].push_back(run_on(servers[s].first, servers[s].second, load, expected, b));
        }
    }
    // Read only now, after the last run, so that the record and the holds include every poll that
    // any of the requests could have met.
    const std::vector<Span> locked = poll_lock_spans(b);
    std::vector<Span> held = read_holds(b.bound.holds), held_ending = read_holds(b.bound_ending.holds);
    // Only the end gets a margin here; the start of a hold is used as the bound recorded it.
    for (std::vector<Span>* spans : {&held, &held_ending})
        for (Span& s : *spans) s.end_ns += lock_after_exchange_ns;
    for (size_t l = 0; l < loads.size(); l++) {
        const auto& on = samples[l];
        // Every row compares servers, so a single run without an answer on any of the five drops
        // all rows of this load. Without spans the rows for time outside polls could not be told
        // from those for all windows, so that counts as incomplete too.
        bool complete = !locked.empty() && !held.empty();
        for (const auto& runs : on)
            for (const Sample& s : runs) complete = complete && !s.run.setup_failed && !s.run.done.empty();
        if (!complete) {
            add_missing(Tab::status, label(loads[l]), "",
                        locked.empty() || held.empty() ? "no poll in the simulator's record or no hold in the bound's"
                                                       : "a run got no answer");
            continue;
        }
        // Ceiling and capacity are taken over all their requests, and the same values serve both
        // kinds of window.
        const RunFigures c = median_figures(on[on_ceiling], {});
        const double capacity = median_figures(on[on_capacity], {}).rate;
        // The empty list has to be spelled out as a vector, because both arms of the conditional
        // need a type and a bare {} has none.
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
    // These totals run over all loads and runs, including those of a load whose rows were left out
    // above.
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
                // Keeps the first wrong reply of the daemon only, and the row prints just its
                // length, as in "3 (e.g. 57 bytes)".
                if (s == on_daemon && bad_reply.empty()) bad_reply = sample.run.bad_reply;
            }
    // Faults over answered requests: 1,500 faults for 60,000 answers print as 0.03. A server that
    // answered nothing gives NAN, not a division by zero.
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
    // Sends its own 200 HTTP requests after the load runs. A mean of 1.00 says that header and
    // body arrived together in one segment. The capacity server is left out, being the same
    // program as the ceiling.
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
    // The slowest request of each run, turned from milliseconds into seconds, since b.poll_block_s
    // is in seconds.
    for (const Sample& s : samples[0][on_daemon]) one_client_max.push_back(figures(s.run, {}).max_ms / 1000);
    // The median over the runs stands for how long a poll blocks a request. measure_commands
    // builds its target on it, which is why the status phase comes first.
    b.poll_block_s = median(one_client_max);
    add_row(Tab::figures, {"controller poll: period (simulator's record); longest status wait (1 client)",
                           num(poll_timing(b).period_s, 3) + " s; " + ms(b.poll_block_s * 1000), "", "", "", ""});
    // The 0th and 100th percentiles are the smallest and the largest of the readings taken before
    // each round.
    add_row(Tab::figures, {"machine load during the status runs (1-minute load average, min–max)",
                           num(percentile(load_avg, 0), 2) + "–" + num(percentile(load_avg, 100), 2), "", "", "", ""});
}

void measure_commands(Bench& b) {
    progress("command latency, " + std::to_string(b.samples) + " open/close pairs");
    // The fixed seed gives the same series of pauses in every benchmark, so two results differ by
    // the daemon and the machine and not by the chosen moments.
    std::minstd_rand rng(4444);
    std::uniform_real_distribution<double> phase(0.0, 2.0);
    struct Command {
        std::string request, wire;
        std::vector<double> seconds;
    };
    // Each request is paired with the text the simulator records when it arrives. Open comes
    // before close, so a pass that succeeds ends with a request to close.
    Command commands[] = {{"open\n", "SHUTTEROPEN?1,1,1,1,1", {}}, {"close\n", "SHUTTERCLOSE?1,1,1,1,1", {}}};
    std::string error;
    // A break further down leaves only the loop over the two commands; the check of error in this
    // condition is what ends the outer one.
    for (int i = 0; i < b.samples && error.empty(); i++) {
        for (Command& c : commands) {
            sleep_s(phase(rng));  // meet the 2 s poll cycle at a different point each time
            // Taken before the connection is made, so the latency includes the daemon's acceptance
            // and its OK. It is compared with times from the simulator's record, so both have to
            // come from the same clock.
            const int64_t sent = wall_ns();
            bool ok;
            if (request_once(b.daemon.port, c.request, 3.0, ok) != "OK\n" || !ok) {
                error = "the daemon did not answer \"" + c.request.substr(0, c.request.size() - 1) + "\" with OK";
                break;
            }
            std::optional<int64_t> arrived;
            // Rereads the record every 10 ms, 800 times at most, which makes the 8 s of the
            // message. The search starts at sent, so the same command from an earlier pass is not
            // found again. The latency uses the recorded arrival time and not the moment of
            // finding it, so the 10 ms step does not blur it.
            for (int waited = 0; !arrived && waited < 800; waited++) {
                sleep_s(0.01);
                arrived = first_rx(read_record(b.sim.record), c.wire, sent);
            }
            if (!arrived) {
                error = c.wire + " never reached the simulator within 8 s";
                break;
            }
            c.seconds.push_back(ns_to_s(*arrived - sent));
        }
    }
    // A poll lasts as long as it holds up a status request; without that
    // figure, the quiet time plus the exchange in the record.
    const double poll_s = b.poll_block_s > 0 ? b.poll_block_s : quiet_time_s + poll_timing(b).exchange_s;
    const std::string target = "≤ 2.1 s + poll (" + num(poll_s, 2) + " s) = " + num(2.1 + poll_s, 2) + " s";
    for (const Command& c : commands) {
        const std::string figure = "\"" + c.request.substr(0, c.request.size() - 1) + "\" request → " + c.wire +
                                   " at the controller";
        // Checked per command: if the last close fails, open already has all its samples and still
        // gets its row, while close is reported as missing with the error.
        if (int(c.seconds.size()) < b.samples) {
            add_missing(Tab::figures, figure, target, error);
            continue;
        }
        // The target is an upper limit for every command, so it is judged on the slowest sample
        // and not on the median.
        const double worst = percentile(c.seconds, 100);
        add_row(Tab::figures, {figure,
                 "median " + num(median(c.seconds), 3) + " s, max " + num(worst, 3) + " s (" +
                     std::to_string(c.seconds.size()) + " samples)",
                 "", "", target, verdict(worst <= 2.1 + poll_s)});
    }
}

// Lines of the daemon's log that hold text.
static int log_count(const Bench& b, const std::string& text) {
    // Reads the log from its start and counts lines, not occurrences. For the entries of a certain
    // period a caller subtracts two counts, as measure_alpaca does.
    std::ifstream in(b.daemon.log);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != line.npos) n++;
    return n;
}

// ---- Held connections and oversized requests ----

// A TCP connection to 127.0.0.1:port, or -1.
static int open_to(int port) {
    // A blocking socket that the caller has to close. On a failed connect it is closed here, so -1
    // never leaves a descriptor behind.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
}

// Sends request on fd and reads one whole reply within timeout s; its
// HTTP status, 0 for none.
static int exchange_on(int fd, const std::string& request, double timeout) {
    // A send that takes only part of the request counts as no reply. MSG_NOSIGNAL turns a
    // connection closed by the server into an error return; without it SIGPIPE would end the
    // benchmark.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::string in;
    for (int64_t end = wall_ns() + static_cast<int64_t>(timeout * 1e9); wall_ns() < end;) {
        size_t head = in.find("\r\n\r\n");
        if (head != in.npos) {
            size_t at = in.find("Content-Length: ");
            // The value starts 16 characters on, the length of "Content-Length: ". A match beyond
            // the header's end belongs to the body and is ignored, and without the field the body
            // is taken as empty.
            size_t length = at == in.npos || at > head ? 0 : std::stoul(in.substr(at + 16));
            // Complete once header, blank line and body are in: a header end at 120 and a length
            // of 80 need 204 bytes. Reading the whole body matters, since the pollers send their
            // next request on the same connection. The status code follows the nine characters of
            // "HTTP/1.1 ".
            if (in.size() >= head + 4 + length) return std::stoi(in.substr(9, 3));
        }
        pollfd p{fd, POLLIN, 0};
        // Waits at most 50 ms at a time, so the deadline in the loop is checked again even if the
        // server sends nothing.
        if (poll(&p, 1, 50) != 1) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A close or an error before the reply is whole counts as no reply, whatever has arrived
        // so far.
        if (n <= 0) return 0;
        in.append(buf, static_cast<size_t>(n));
    }
    return 0;
}

// Sends bytes in pieces until sent or the server closes; the server's
// limits refuse them early.
static void send_all(int fd, const std::string& head, const std::string& piece, int pieces) {
    // A failed send simply ends the sending: the server may close the connection long before all
    // the pieces are out, and that is an expected result here, not an error to report.
    if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (int i = 0; i < pieces; i++)
        if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
}

// What one client can hold of the server: a new shutterstatus beside 200
// idle kept-alive and 64 slowloris connections, 256 pollers at once beside
// them, and the server's peak resident memory through that and through
// 64 bodies of 10 MB and 16 requests of 10 MB of header lines.
static void measure_held(int port, pid_t server) {
    progress("Alpaca server: held connections, 256 pollers, oversized requests");
    const std::string status = "GET /api/v1/dome/0/shutterstatus HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::vector<int> held;
    for (int i = 0; i < 200; i++) {
        int fd = open_to(port);
        // Counts as held only after a complete 200 on it, so each of these is a connection the
        // server has served and then kept open. The others are closed at once.
        if (fd >= 0 && exchange_on(fd, status, 5.0) == 200) held.push_back(fd);
        else if (fd >= 0) close(fd);
    }
    std::vector<int> slow;
    for (int i = 0; i < 64; i++) {
        int fd = open_to(port);
        // The 18 bytes are the request line with its line end (16) and the first two characters of
        // a header name. The header never ends, so the server has to go on waiting for the rest.
        if (fd >= 0 && send(fd, "GET / HTTP/1.1\r\nX-", 18, MSG_NOSIGNAL) == 18) slow.push_back(fd);
        else if (fd >= 0) close(fd);
    }
    double worst = 0;
    int answered = 0;
    for (int k = 0; k < 5; k++) {
        for (int fd : slow) send(fd, "a", 1, MSG_NOSIGNAL);  // a header byte now and then
        // The time covers connecting, the exchange and the close, because a server busy with held
        // connections might already be slow to accept. Failed attempts enter worst as well, but
        // the row then shows their number instead of a time.
        int64_t start = wall_ns();
        int fd = open_to(port);
        if (fd >= 0 && exchange_on(fd, status, 5.0) == 200) answered++;
        if (fd >= 0) close(fd);
        worst = std::max(worst, ns_to_s(wall_ns() - start));
        sleep_s(0.2);
    }
    // Names the connections that were really held, which can be fewer than the 200 and 64
    // attempted.
    std::string beside = " (" + std::to_string(held.size()) + " idle, " + std::to_string(slow.size()) + " slowloris)";
    add_row(Tab::figures, {"Alpaca: a new shutterstatus beside held connections" + beside + ": slowest of 5",
                           answered == 5 ? ms(worst * 1000) : std::to_string(5 - answered) + " of 5 unanswered", "",
                           "", "< 1 s", verdict(answered == 5 && worst < 1.0)});
    // Atomic because 256 threads add to it. They also use port and status by reference, so they
    // have to be joined before this function goes on to return.
    std::atomic<int> polled{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 256; i++)
        pollers.emplace_back([&] {
            int fd = open_to(port);
            // All three calls go over one connection. A failed connect skips the loop and leaves
            // its three calls out of the count, so the total stays below 256 × 3 = 768 and the
            // verdict fails.
            for (int k = 0; fd >= 0 && k < 3; k++)
                if (exchange_on(fd, status, 10.0) == 200) polled++;
            if (fd >= 0) close(fd);
        });
    for (auto& t : pollers) t.join();
    add_row(Tab::figures, {"Alpaca: 256 pollers at once beside them, 3 calls each: answered",
                           std::to_string(polled.load()) + " of 768", "", "", "all", verdict(polled == 768)});
    // Closing them before the oversized requests does not take them out of the memory figure,
    // since VmHWM keeps the highest value the process ever reached.
    for (int fd : slow) close(fd);
    for (int fd : held) close(fd);
    std::vector<std::thread> senders;
    // Sent 160 times, this gives 160 × 65,536 = 10,485,760 bytes, exactly the announced
    // Content-Length. The threads share it by reference and only read it.
    const std::string piece(65536, 'a');
    for (int i = 0; i < 64; i++)
        senders.emplace_back([&] {
            int fd = open_to(port);
            if (fd < 0) return;
            send_all(fd, "PUT /api/v1/dome/0/action HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: 10485760\r\n\r\n",
                     piece, 160);
            close(fd);
        });
    for (int i = 0; i < 16; i++)
        senders.emplace_back([&] {
            int fd = open_to(port);
            if (fd < 0) return;
            // Each line is 10,007 bytes with its name and line end, so 1,000 of them make about 10
            // MB. No blank line follows, so the server sees a header that does not end.
            send_all(fd, "GET / HTTP/1.1\r\n", "X-A: " + std::string(10000, 'a') + "\r\n", 1000);
            close(fd);
        });
    for (auto& t : senders) t.join();
    // Read after the join, so that the peak covers all the senders. The value is in KiB, hence 64
    // * 1024 for 64 MiB; a negative reading prints "n/a" and fails.
    long peak = status_field(server, "VmHWM");
    add_row(Tab::figures, {"Alpaca: peak resident memory (VmHWM) through these and 64 bodies of 10 MB, 16 × 10 MB of "
                           "header lines",
                           peak < 0 ? "n/a" : num(peak / 1024.0, 1) + " MiB", "", "", "< 64 MiB",
                           verdict(peak >= 0 && peak < 64 * 1024)});
}

void measure_alpaca(Bench& b) {
    const std::string figure = "Alpaca shutterstatus (shutterd-alpaca, keep-alive)";
    // The Alpaca server is an optional part of the build, so its absence gives one missing row and
    // the other phases go on.
    if (access(b.alpaca_bin.c_str(), X_OK) != 0) {
        add_missing(Tab::figures, figure, "p50 < 1 ms at 16 clients", "shutterd-alpaca is not built");
        return;
    }
    progress("Alpaca server: shutterstatus at 1 and 16 clients");
    int port = free_port();
    // The server is a client of the daemon under test, so it gets the daemon's port as well as its
    // own. It has to be stopped on every way out of this function.
    pid_t server = spawn({b.alpaca_bin, "-p", std::to_string(b.daemon.port), "-P", std::to_string(port), "-D", "0"});
    const std::string connect = "PUT /api/v1/dome/0/connect HTTP/1.1\r\nHost: bench\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n";
    bool ok = false;
    // The new server needs a moment before it listens, so the request is repeated for up to 5 s
    // with pauses of 50 ms.
    for (int64_t give_up = wall_ns() + 5'000'000'000; !ok && wall_ns() < give_up;) {
        std::string reply = http_exchange(port, connect, 3.0, ok);
        // An HTTP answer alone is not enough: the body must also report ErrorNumber 0, otherwise
        // the loads below would time error replies.
        ok = ok && reply.find("\"ErrorNumber\":0") != reply.npos;
        if (!ok) sleep_s(0.05);
    }
    if (!ok) {
        add_missing(Tab::figures, figure, "p50 < 1 ms at 16 clients", "the server did not connect to the daemon");
        stop(server);
        return;
    }
    const std::string status = "GET /api/v1/dome/0/shutterstatus?ClientID=1&ClientTransactionID=1 HTTP/1.1\r\n"
                               "Host: bench\r\n\r\n";
    for (int clients : {1, 16}) {
        std::vector<double> rates, p50s, p99s;
        // The daemon's requests are counted over the whole span of the runs,
        // the set-up of each run's connections included, so the rate is over
        // that span too, not over the load windows alone.
        int failed = 0, asked = -log_count(b, "Got connection from");
        int64_t began = wall_ns();
        for (int r = 0; r < b.runs; r++) {
            // A reply is checked for this piece of text, not against a full expected body as in
            // the status runs.
            LoadRun run = run_keepalive(port, status, "\"ErrorNumber\":0", clients, b.window_s);
            RunFigures f = figures(run, {});
            rates.push_back(f.rate);
            p50s.push_back(f.p50_ms);
            p99s.push_back(f.p99_ms);
            failed += run.failed;
        }
        // asked began as the negative of the earlier count, so adding the new one leaves the
        // difference: −1,200 + 1,215 = 15. Every connection in the daemon's log is counted, so
        // nothing else may talk to the daemon during these runs.
        asked += log_count(b, "Got connection from");
        double seconds = ns_to_s(wall_ns() - began);
        std::string name = figure + ", " + std::to_string(clients) + (clients == 1 ? " client" : " clients");
        std::string failures = failed ? " (" + std::to_string(failed) + " failed)" : "";
        add_row(Tab::figures, {name + ": calls per second", num(median(rates), 0) + " calls/s" + failures, "", "", "", ""});
        double p50 = median(p50s);
        add_row(Tab::figures, {name + ": p50 / p99", ms(p50) + " / " + ms(median(p99s)), "", "",
                               clients == 16 ? "p50 < 1 ms" : "", clients == 16 ? verdict(p50 < 1.0) : ""});
        // Shows how little of the client load reaches the daemon. With 15 requests in 15.4 s the
        // rate is 0.97; the check accepts up to 1.05.
        add_row(Tab::figures, {name + ": requests to the daemon per second meanwhile (its log)",
                               num(asked / seconds, 2), "", "", "≤ 1", verdict(asked / seconds <= 1.05)});
    }
    // Comes after the timed loads, as its held connections and oversized requests would disturb
    // them, and it needs the same server process still running.
    measure_held(port, server);
    stop(server);
}

void report_restarts(Bench& b) {
    // The first worker writes this line too, so one is taken off. The max keeps a log without any
    // such line from giving −1. Only the main daemon's log is read, not those of the start-up
    // samples.
    int workers = log_count(b, "create child with PID");
    add_row(Tab::figures, {"worker restarts during the benchmark (log: \"create child with PID\" − 1)",
             std::to_string(std::max(workers - 1, 0)), "", "", "", ""});
}

namespace {

// At most three runs per server, also when --runs is larger.
int steps_runs(const Bench& b) { return std::min(b.runs, 3); }

StepRecord read_steps(const std::string& path) {
    // Starts from zeros, so a file that cannot be opened reads as zero connections, which
    // measure_steps reports as no stamps. The file is a plain memory image, so the preloaded
    // library must be built with the same StepRecord layout.
    StepRecord r{};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(&r), sizeof r);
    return r;
}

// Creates the record at its full size before the server starts, so the first reading already finds
// a whole StepRecord with zero counts.
bool create_steps(const std::string& path) {
    const StepRecord zero{};
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&zero), sizeof zero);
    return bool(out);
}

// What happened between two readings of a record.
StepRecord difference(const StepRecord& after, const StepRecord& before) {
    // The counters run from the server's start, so the part due to one load is the later reading
    // minus the earlier: 52,000 connections after 5,000 leave 47,000. A counter added to
    // StepRecord has to be subtracted here too, or it keeps its running total.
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
    // Divides by connections and not by how often the step ran, so the steps of one connection can
    // be added up. 1,410,000,000 ns over 47,000 connections are 30,000 ns, or 30 µs. NAN when
    // nothing was stamped.
    return s.steps.connections ? double(s.steps.steps[step].*field) / s.steps.connections / 1000 : NAN;
}

double over_1ms_percent(const Stamped& s, int step) {
    const StepTotals& t = s.steps.steps[step];
    uint64_t over = 0;
    // The share is taken of the step's own count, not of the connections: 20 slow ones among
    // 10,000 give 0.2 %.
    for (int k = 11; k < step_buckets; k++) over += t.hist[k];  // bucket 11: 1,024 µs and more
    return t.count ? 100.0 * over / t.count : NAN;
}

// Runs the load against both stamped servers in turn and keeps what their
// records gained.
void stamp_load(const Bench& b, const Load& load, const std::string& expected, Stamped (&servers)[2]) {
    // The records already contain the requests made while waiting for the daemon to settle and,
    // for the second load, all of the first, so a reading before the runs is needed to subtract
    // them.
    StepRecord before[2];
    for (int i = 0; i < 2; i++) before[i] = read_steps(servers[i].record);
    for (int r = 0; r < steps_runs(b); r++)
        for (Stamped& s : servers) s.samples.push_back(run_on(s.port, s.pid, load, expected, b));
    // Both records are read after the last run of either server, so each difference covers exactly
    // the runs collected in samples.
    for (int i = 0; i < 2; i++) servers[i].steps = difference(read_steps(servers[i].record), before[i]);
}

void add_steps_rows(Tab tab, const Stamped& d, const Stamped& bd) {
    // Both tables show wall time per connection; the second column of each server is the share of
    // steps over 1 ms in the latency table and the CPU time in the other.
    const bool latency = tab == Tab::steps_latency;
    double stamped_cpu[2] = {0, 0};
    for (int s = 0; s < step_count; s++) {
        std::vector<std::string> row = {step_name(s)};
        int i = 0;
        for (const Stamped* x : {&d, &bd}) {
            row.push_back(num(per_connection_us(*x, &StepTotals::wall_ns, s), 1));
            row.push_back(latency ? num(over_1ms_percent(*x, s), 2) + " %"
                                  : num(per_connection_us(*x, &StepTotals::cpu_ns, s), 1));
            // listener_log_write gets its own row but is left out of the sum. Which steps are
            // added here also decides what remains as "outside the steps" further down.
            if (s != listener_log_write) stamped_cpu[i] += per_connection_us(*x, &StepTotals::cpu_ns, s);
            i++;
        }
        add_row(tab, row);
    }
    // From /proc and per answered request, the median over the runs; the stamped sums are per
    // connection over all the runs together.
    const double total[2] = {median_cpu(d.samples), median_cpu(bd.samples)};
    auto rate = [](const Stamped& x) { return median_figures(x.samples, {}).rate; };
    auto p99 = [](const Stamped& x) { return median_figures(x.samples, {}).p99_ms; };
    // The latency table ends here; the CPU rows and the log entry's target below belong to the
    // load with many clients only.
    if (latency) {
        add_row(tab, {"request at the client (stamped): p99", ms(p99(d)), "", ms(p99(bd)), ""});
        return;
    }
    const double entry[2] = {per_connection_us(d, &StepTotals::wall_ns, listener_log),
                             per_connection_us(bd, &StepTotals::wall_ns, listener_log)};
    // The listener handles connections one after the other, so this wall time limits the rate of
    // the whole server. With the bound at 8.0 µs the daemon may take up to 9.6 µs.
    add_row(Tab::figures, {"listener's log entry, many clients (wall, per connection)", num(entry[0], 1) + " µs",
                           num(entry[1], 1) + " µs (bound)", times(entry[0] / entry[1]),
                           "≤ " + num(entry_target, 1) + "× bound", verdict(entry[0] <= entry_target * entry[1])});
    add_row(tab, {"sum of the steps' CPU", "", num(stamped_cpu[0], 1), "", num(stamped_cpu[1], 1)});
    add_row(tab, {"CPU per connection, whole process (/proc)", "", num(total[0], 1), "", num(total[1], 1)});
    // What the process spent beyond the stamped steps: 40 µs in all with 31 µs stamped leave 9 µs.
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
    // Names for the two entries, so that stamp_load can loop over the array while the code here
    // addresses daemon and bound directly.
    Stamped &d = servers[0], &bd = servers[1];
    d.record = b.dir + "/shutterd.steps";
    bd.record = b.dir + "/bound.steps";
    std::string error;
    Daemon daemon;
    Bound bound;
    // Each step runs only if all before it succeeded, so after a failure no further server is
    // started and both tables are reported as missing in the loop below.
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
        // settled_reply sets no error text, so an empty error is replaced with a message about the
        // status reply.
        if (!up) {
            add_missing(tabs[i], label(loads[i]), "",
                        error.empty() ? "the stamped daemon did not answer status as before" : error);
            continue;
        }
        d.port = daemon.port;
        d.pid = daemon.worker;
        bd.port = bound.port;
        bd.pid = bound.pid;
        // The same two servers serve both loads, so the samples of the first are dropped here; the
        // step counters need no reset, as stamp_load works with differences.
        d.samples.clear();
        bd.samples.clear();
        stamp_load(b, loads[i], i == 0 ? b.replies.plain : b.replies.http, servers);
        // Servers that answered but left their record at zero ran without the stamping library, so
        // there is nothing to divide by and a row of NAN would say nothing.
        if (d.steps.connections == 0 || bd.steps.connections == 0) {
            add_missing(tabs[i], label(loads[i]), "", "no stamps recorded (is " + b.steps_lib + " loadable?)");
            continue;
        }
        add_steps_rows(tabs[i], d, bd);
        add_note(tabs[i], label(loads[i]) + ", " + std::to_string(steps_runs(b)) + " runs of " + num(b.window_s, 1) +
                              " s each; " + num(double(d.steps.connections), 0) + " and " +
                              num(double(bd.steps.connections), 0) + " connections stamped.");
    }
    // These two are local to this function and not part of Bench, so they are stopped here, also
    // when the set-up failed halfway.
    stop_daemon(daemon);
    stop(bound.pid);
}
