// Command latency: from an open or close request to its command reaching
// the controller.
#include "phases.h"

#include <optional>
#include <random>

#include "clock.h"
#include "load.h"
#include "measure.h"
#include "procs.h"
#include "record.h"
#include "table.h"

namespace {

// The line's quiet time before each poll.
constexpr double quiet_time_s = 0.5;

}  // namespace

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
            add_missing(Tab::figures, figure, target, error);
            continue;
        }
        const double worst = percentile(c.seconds, 100);
        add_row(Tab::figures, {figure,
                 "median " + num(median(c.seconds), 3) + " s, max " + num(worst, 3) + " s (" +
                     std::to_string(c.seconds.size()) + " samples)",
                 "", "", target, verdict(worst <= 2.1 + poll_s)});
    }
}

