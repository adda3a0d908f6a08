#include "phases.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "clock.h"
#include "load.h"
#include "procs.h"
#include "record.h"
#include "stats.h"
#include "table.h"

namespace {

// A poll holds the daemon's state lock from before the line goes quiet
// (0.5 s ahead of the status command) until the last exchange; a request
// counts as "inside a poll" when it overlaps that time widened by these.
constexpr int64_t lock_before_status_ns = 600'000'000;
constexpr int64_t lock_after_exchange_ns = 50'000'000;
constexpr double quiet_time_s = 0.5;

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
    for (int i = 0; i < 100; i++) {
        bool ok;
        std::string reply = request_once(port, request, 2.0, ok);
        // Before the first poll the body is empty: nothing after the header.
        if (ok && reply.ends_with('\n') && !reply.ends_with("\r\n\r\n")) return reply;
        sleep_s(0.1);
    }
    return "";
}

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
    const int base_fds = fd_count(worker);
    const int64_t t0 = wall_ns();
    IdleHold hold = hold_idle(
        b.daemon.port, n, 4.0, [&] { return fd_count(worker) - base_fds; }, 20);
    r.accepted = wait_for_fds(worker, base_fds + n, 4.5 - ns_to_s(wall_ns() - t0), true) - base_fds;
    r.seconds = ns_to_s(wall_ns() - t0);
    r.added_kib = double(status_field(worker, "VmRSS") - base_rss_kib);
    r.held = std::min(r.accepted, int(hold.fds.size()) - closed_by_peer(hold));
    r.failed = hold.failed;
    r.worker_alive = alive(worker);
    release(hold);
    wait_for_fds(worker, base_fds, 10.0, false);
    refresh_worker(b.daemon);
    return r;
}

struct Load {
    std::string form;
    std::string request;
    int clients;
};

RunFigures median_of(const std::vector<RunFigures>& runs) {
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

void add_status_rows(const Load& load, bool outside, const RunFigures& d, const RunFigures& c) {
    const std::string label = "status " + load.form + ", " + std::to_string(load.clients) +
                              (load.clients == 1 ? " client, " : " clients, ") +
                              (outside ? "outside polls" : "all windows (polls included)");
    const bool rate_target = outside && load.clients == 64;
    const bool p50_target = load.clients == 1;
    add_row({label + ": throughput", num(d.rate, 0) + " req/s", num(c.rate, 0) + " req/s", times(d.rate / c.rate),
             rate_target ? "≥ 0.5× ceiling" : "", rate_target ? verdict(d.rate >= 0.5 * c.rate) : ""});
    add_row({label + ": p50", ms(d.p50_ms), ms(c.p50_ms), times(d.p50_ms / c.p50_ms), p50_target ? "< 0.2 ms" : "",
             p50_target ? verdict(d.p50_ms < 0.2) : ""});
    add_row({label + ": p99", ms(d.p99_ms), ms(c.p99_ms), times(d.p99_ms / c.p99_ms), "", ""});
    add_row({label + ": max", ms(d.max_ms), ms(c.max_ms), times(d.max_ms / c.max_ms), "", ""});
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
        if (i > 0) periods.push_back(ns_to_s(polls[i].begin_ns - polls[i - 1].begin_ns));
    }
    return {median(periods), median(exchanges)};
}

}  // namespace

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
        add_missing(figure, "< 30 ms", error);
        return;
    }
    const double med = median(samples);
    add_row({figure, ms(med) + " (max " + ms(percentile(samples, 100)) + ")", "", "", "< 30 ms", verdict(med < 30)});
}

bool start_service(Bench& b, std::string& error) {
    progress("starting the daemon under test");
    if (!start_daemon(b.shutterd_bin, b.sim.link, free_port(), b.dir + "/shutterd.log", b.daemon, error)) return false;
    b.plain_reply = first_polled_reply(b.daemon.port, "status\n");
    b.http_reply = first_polled_reply(b.daemon.port, "GET /status HTTP/1.1\r\n\r\n");
    if (b.plain_reply.empty() || b.http_reply.empty()) {
        error = "the daemon never answered status with a polled state";
        return false;
    }
    b.ceiling_port = free_port();
    return start_ceiling(b.ceiling_bin, b.ceiling_port, b.plain_reply, b.http_reply, b.ceiling, error);
}

void measure_idle(Bench& b) {
    progress("idle cost, " + num(b.idle_s, 0) + " s without clients");
    const std::string cpu_figure = "idle CPU, supervisor + worker (" + num(b.idle_s, 0) + " s, % of one core)";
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
    auto percent = [&](long from, long to) { return (to - from) / hz / elapsed * 100; };
    if (s0 < 0 || w0 < 0 || s1 < 0 || w1 < 0 || t0 < 0 || t1 < 0) {
        add_missing(cpu_figure, "< 1 %", "a measured process ended during the window");
    } else {
        const double sup_pct = percent(s0, s1), worker_pct = percent(w0, w1), tick_pct = percent(t0, t1);
        add_row({cpu_figure,
                 num(sup_pct + worker_pct, 3) + " % (supervisor " + num(sup_pct, 3) + ", worker " +
                     num(worker_pct, 3) + ")",
                 num(tick_pct, 3) + " %", times((sup_pct + worker_pct) / tick_pct), "< 1 %",
                 verdict(sup_pct + worker_pct < 1)});
    }
    for (auto [name, pid] : {std::pair{"worker", worker}, std::pair{"supervisor", sup}}) {
        const std::string figure = std::string("RSS idle, ") + name + " (VmRSS)";
        const long rss = status_field(pid, "VmRSS");
        if (rss < 0)
            add_missing(figure, "< 4 MiB", std::string("the ") + name + " is gone");
        else
            add_row({figure, num(rss / 1024.0, 2) + " MiB", "", "", "< 4 MiB", verdict(rss < 4096)});
    }
}

void measure_idle_connections(Bench& b) {
    const int runs = std::min(b.runs, 3);
    progress("idle connections: " + std::to_string(held_few) + " held, " + std::to_string(runs) + " runs");
    const std::string few_figure = "RSS added per idle connection, worker (" + num(held_few, 0) + " held)";
    if (!refresh_worker(b.daemon)) {
        add_missing(few_figure, "< 16 KiB", "no live worker");
        return;
    }
    // Freed connection memory stays with the process for reuse, so every run
    // is measured against the resident size before the first one.
    const long base_rss = status_field(b.daemon.worker, "VmRSS");
    std::vector<double> per_conn;
    std::string shortfall;
    for (int i = 0; i < runs && refresh_worker(b.daemon); i++) {
        Held h = hold_and_measure(b, held_few, base_rss);
        if (h.accepted > 0) per_conn.push_back(h.added_kib / h.accepted);
        if (h.held < held_few) shortfall = "; only " + num(h.held, 0) + " held in a run";
    }
    if (int(per_conn.size()) < runs)
        add_missing(few_figure, "< 16 KiB", "the worker did not take the connections");
    else
        add_row({few_figure, kib(median(per_conn)) + shortfall, "", "", "< 16 KiB", verdict(median(per_conn) < 16)});

    progress("idle connections: " + std::to_string(held_many) + " held");
    const std::string many_figure = num(held_many, 0) + " idle connections held (descriptor limit raised)";
    if (!refresh_worker(b.daemon)) {
        add_missing(many_figure, "all held", "no live worker");
        return;
    }
    const pid_t worker = b.daemon.worker;
    Held h = hold_and_measure(b, held_many, base_rss);
    std::string what = num(h.held, 0) + " of " + num(held_many, 0) + " held (worker took " + num(h.accepted, 0) +
                       " in " + num(h.seconds, 2) + " s; " + num(h.failed, 0) + " not connected)";
    if (!h.worker_alive) what += ", worker " + std::to_string(worker) + " died";
    add_row({many_figure, what, "", "", "all held", verdict(h.held == held_many && h.worker_alive)});
    if (h.accepted > 0)
        add_row({"RSS added per idle connection, worker (" + num(h.accepted, 0) + " held)",
                 kib(h.added_kib / h.accepted), "", "", "", ""});
}

void measure_status(Bench& b) {
    const std::string plain = "status\n", http = "GET /status HTTP/1.1\r\n\r\n";
    const std::vector<Load> loads = {
        {"plain", plain, 1}, {"plain", plain, 16}, {"plain", plain, 64}, {"HTTP", http, 1}, {"HTTP", http, 64}};
    std::vector<std::vector<LoadRun>> daemon_runs(loads.size()), ceiling_runs(loads.size());
    int failed_daemon = 0, failed_ceiling = 0;
    int resent_daemon = 0, resent_ceiling = 0;
    std::string bad_reply;
    for (size_t l = 0; l < loads.size(); l++) {
        const Load& load = loads[l];
        const std::string& expected = load.request == plain ? b.plain_reply : b.http_reply;
        progress("status " + load.form + ", " + std::to_string(load.clients) + " clients, " + std::to_string(b.runs) +
                 " runs of " + num(b.window_s, 1) + " s against shutterd and the ceiling");
        for (int r = 0; r < b.runs; r++) {
            daemon_runs[l].push_back(
                run_load(b.daemon.port, load.request, expected, load.clients, b.client_threads, b.window_s));
            ceiling_runs[l].push_back(
                run_load(b.ceiling_port, load.request, expected, load.clients, b.client_threads, b.window_s));
            resent_daemon += daemon_runs[l].back().retransmitted;
            resent_ceiling += ceiling_runs[l].back().retransmitted;
            failed_daemon += daemon_runs[l].back().failed;
            failed_ceiling += ceiling_runs[l].back().failed;
            if (bad_reply.empty()) bad_reply = daemon_runs[l].back().bad_reply;
        }
    }
    const std::vector<Span> locked = poll_lock_spans(b);
    for (size_t l = 0; l < loads.size(); l++) {
        std::vector<RunFigures> all, outside, ceiling;
        bool complete = true;
        for (int r = 0; r < b.runs; r++) {
            const LoadRun &d = daemon_runs[l][r], &c = ceiling_runs[l][r];
            complete = complete && !d.setup_failed && !c.setup_failed && !d.done.empty() && !c.done.empty();
            all.push_back(figures(d, {}));
            outside.push_back(figures(d, locked));
            ceiling.push_back(figures(c, {}));
        }
        complete = complete && !locked.empty();
        for (bool out : {false, true}) {
            if (complete) {
                add_status_rows(loads[l], out, median_of(out ? outside : all), median_of(ceiling));
            } else {
                add_missing("status " + loads[l].form + ", " + std::to_string(loads[l].clients) + " clients" +
                                (out ? ", outside polls" : ", all windows"),
                            "", locked.empty() ? "no poll in the simulator's record" : "a run got no answer");
            }
        }
    }
    add_row({"status requests failed (refused, reset, timed out or wrong reply), all runs",
             num(failed_daemon, 0) + (bad_reply.empty() ? "" : " (e.g. " + std::to_string(bad_reply.size()) + " bytes)"),
             num(failed_ceiling, 0), "", "", ""});
    add_row({"status requests answered only after a TCP resend (full listen queue), all runs",
             num(resent_daemon, 0), num(resent_ceiling, 0), "", "", ""});
    std::vector<double> one_client_max;  // plain, 1 client, all windows: the request that met a poll
    for (const LoadRun& run : daemon_runs[0]) one_client_max.push_back(figures(run, {}).max_ms / 1000);
    b.poll_block_s = median(one_client_max);
    add_row({"controller poll: period (simulator's record); longest status wait (1 client)",
             num(poll_timing(b).period_s, 3) + " s; " + ms(b.poll_block_s * 1000), "", "", "", ""});
}

void measure_commands(Bench& b) {
    progress("command latency, " + std::to_string(b.samples) + " open/close pairs");
    std::minstd_rand rng(4444);
    std::uniform_real_distribution<double> phase(0.0, 2.0);
    struct Command {
        std::string request, wire;
        std::vector<double> seconds;
    };
    Command commands[] = {{"open\n", "SHUTTEROPEN?1,1,1,1,1", {}}, {"close\n", "SHUTTERCLOSE?1,1,1,1,1", {}}};
    std::string error;
    for (int i = 0; i < b.samples && error.empty(); i++) {
        for (Command& c : commands) {
            sleep_s(phase(rng));  // meet the 2 s poll cycle at a different point each time
            const int64_t sent = wall_ns();
            bool ok;
            if (request_once(b.daemon.port, c.request, 3.0, ok) != "OK\n" || !ok) {
                error = "the daemon did not answer \"" + c.request.substr(0, c.request.size() - 1) + "\" with OK";
                break;
            }
            std::optional<int64_t> arrived;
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
        if (int(c.seconds.size()) < b.samples) {
            add_missing(figure, target, error);
            continue;
        }
        const double worst = percentile(c.seconds, 100);
        add_row({figure,
                 "median " + num(median(c.seconds), 3) + " s, max " + num(worst, 3) + " s (" +
                     std::to_string(c.seconds.size()) + " samples)",
                 "", "", target, verdict(worst <= 2.1 + poll_s)});
    }
}

void report_restarts(Bench& b) {
    std::ifstream in(b.daemon.log);
    int workers = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("create child with PID") != line.npos) workers++;
    add_row({"worker restarts during the benchmark (log: \"create child with PID\" − 1)",
             std::to_string(std::max(workers - 1, 0)), "", "", "", ""});
}
