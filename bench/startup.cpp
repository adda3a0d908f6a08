// The daemon's start-up time, the daemon under test started with its
// reference servers, and how often its supervisor started a new worker.
#include "phases.h"

#include "load.h"
#include "measure.h"
#include "procs.h"
#include "table.h"

namespace {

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
        add_missing(Tab::figures, figure, "< 30 ms", error);
        return;
    }
    const double med = median(samples);
    add_row(Tab::figures, {figure, ms(med) + " (max " + ms(percentile(samples, 100)) + ")", "", "", "< 30 ms", verdict(med < 30)});
}

bool start_service(Bench& b, std::string& error) {
    progress("starting the daemon under test");
    if (!start_daemon(b.shutterd_bin, b.sim.link, free_port(), b.dir + "/shutterd.log", b.daemon, error)) return false;
    b.replies.plain = first_polled_reply(b.daemon.port, "status\n");
    b.replies.http = first_polled_reply(b.daemon.port, "GET /status HTTP/1.1\r\n\r\n");
    if (b.replies.plain.empty() || b.replies.http.empty()) {
        error = "the daemon never answered status with a polled state";
        return false;
    }
    b.ceiling_port = free_port();
    b.capacity_port = free_port();
    return start_ceiling(b.ceiling_bin, b.ceiling_port, b.replies, 1, b.ceiling, error) &&
           start_ceiling(b.ceiling_bin, b.capacity_port, b.replies, b.client_threads, b.capacity, error) &&
           start_bound(b.bound_bin, b.dir, b.replies, false, {}, b.bound, error) &&
           start_bound(b.bound_bin, b.dir, b.replies, true, {}, b.bound_ending, error);
}

void report_restarts(Bench& b) {
    int workers = log_count(b, "create child with PID");
    add_row(Tab::figures, {"worker restarts during the benchmark (log: \"create child with PID\" − 1)",
             std::to_string(std::max(workers - 1, 0)), "", "", "", ""});
}

