// The Alpaca server in front of the daemon: shutterstatus calls per second
// and their latency, and how often it asks the daemon meanwhile.
#include "phases.h"

#include <unistd.h>

#include "clock.h"
#include "keepalive.h"
#include "measure.h"
#include "procs.h"
#include "table.h"

void measure_alpaca(Bench& b) {
    const std::string figure = "Alpaca shutterstatus (shutterd-alpaca, keep-alive)";
    if (access(b.alpaca_bin.c_str(), X_OK) != 0) {
        add_missing(Tab::figures, figure, "p50 < 1 ms at 16 clients", "shutterd-alpaca is not built");
        return;
    }
    progress("Alpaca server: shutterstatus at 1 and 16 clients");
    int port = free_port();
    pid_t server = spawn({b.alpaca_bin, "-p", std::to_string(b.daemon.port), "-P", std::to_string(port), "-D", "0"});
    const std::string connect = "PUT /api/v1/dome/0/connect HTTP/1.1\r\nHost: bench\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n";
    bool ok = false;
    for (int64_t give_up = wall_ns() + 5'000'000'000; !ok && wall_ns() < give_up;) {
        std::string reply = http_exchange(port, connect, 3.0, ok);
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
            LoadRun run = run_keepalive(port, status, "\"ErrorNumber\":0", clients, b.window_s);
            RunFigures f = figures(run, {});
            rates.push_back(f.rate);
            p50s.push_back(f.p50_ms);
            p99s.push_back(f.p99_ms);
            failed += run.failed;
        }
        asked += log_count(b, "Got connection from");
        double seconds = ns_to_s(wall_ns() - began);
        std::string name = figure + ", " + std::to_string(clients) + (clients == 1 ? " client" : " clients");
        std::string failures = failed ? " (" + std::to_string(failed) + " failed)" : "";
        add_row(Tab::figures, {name + ": calls per second", num(median(rates), 0) + " calls/s" + failures, "", "", "", ""});
        double p50 = median(p50s);
        add_row(Tab::figures, {name + ": p50 / p99", ms(p50) + " / " + ms(median(p99s)), "", "",
                               clients == 16 ? "p50 < 1 ms" : "", clients == 16 ? verdict(p50 < 1.0) : ""});
        add_row(Tab::figures, {name + ": requests to the daemon per second meanwhile (its log)",
                               num(asked / seconds, 2), "", "", "≤ 1", verdict(asked / seconds <= 1.05)});
    }
    stop(server);
}

