/*
 * Polls the daemon's status answer and filters the simulator's record by kind, exact text and
 * time, querying afresh on every attempt.
 */
#include "rig.h"

namespace svc {

bool wait_status(const Rig& rig, const std::string& text, double timeout) {
    return wait_for([&] { return request(rig.port, "status", 3.0) == text; }, timeout);
}

std::vector<double> times_of(const Sim& sim, const std::string& kind, const std::string& text) {
    std::vector<double> times;
    for (auto& e : sim_record(sim))
        if (e.kind == kind && e.text == text) times.push_back(e.time);
    return times;
}

std::vector<double> wait_entries(const Sim& sim, const std::string& kind, const std::string& text,
                                 double since, size_t n, double timeout) {
    std::vector<double> later;
    wait_for([&] {
        // Each attempt collects from the whole record again; without this, earlier matches would
        // count twice towards n.
        later.clear();
        // Strictly later: with since 2.0, entries at 2.0 and 2.5 yield only 2.5.
        for (double time : times_of(sim, kind, text))
            if (time > since) later.push_back(time);
        return later.size() >= n;
    }, timeout);
    return later;
}

}  // namespace svc
