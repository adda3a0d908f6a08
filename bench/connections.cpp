// Idle connections: the resident size each adds to the worker, and whether
// 10,000 of them are all held.
#include "phases.h"

#include <unistd.h>

#include <algorithm>

#include "clock.h"
#include "load.h"
#include "measure.h"
#include "procs.h"
#include "table.h"

namespace {

constexpr int held_few = 1000;
constexpr int held_many = 10000;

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

}  // namespace

void measure_idle_connections(Bench& b) {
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
    for (int i = 0; i < runs && refresh_worker(b.daemon); i++) {
        Held h = hold_and_measure(b, held_few, base_rss);
        if (h.accepted > 0) per_conn.push_back(h.added_kib / h.accepted);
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
    const pid_t worker = b.daemon.worker;
    Held h = hold_and_measure(b, held_many, base_rss);
    std::string what = num(h.held, 0) + " of " + num(held_many, 0) + " held (worker took " + num(h.accepted, 0) +
                       " in " + num(h.seconds, 2) + " s; " + num(h.failed, 0) + " not connected)";
    if (!h.worker_alive) what += ", worker " + std::to_string(worker) + " died";
    add_row(Tab::figures, {many_figure, what, "", "", "all held", verdict(h.held == held_many && h.worker_alive)});
    if (h.accepted > 0)
        add_row(Tab::figures, {"RSS added per idle connection, worker (" + num(h.accepted, 0) + " held)",
                 kib(h.added_kib / h.accepted), "", "", "", ""});
}

