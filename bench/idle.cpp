// The idle daemon: CPU of supervisor and worker beside a bare 1 ms loop,
// and their resident sizes.
#include "phases.h"

#include <unistd.h>

#include "clock.h"
#include "measure.h"
#include "procs.h"
#include "table.h"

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
        const long rss = status_field(pid, "VmRSS");
        if (rss < 0)
            add_missing(Tab::figures, figure, "< 4 MiB", std::string("the ") + name + " is gone");
        else
            add_row(Tab::figures, {figure, num(rss / 1024.0, 2) + " MiB", "", "", "< 4 MiB", verdict(rss < 4096)});
    }
}

