// Helpers shared by the simulator's tests: a simulator with one host
// descriptor open on its slave, and short exchanges over it.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include "support/sim.h"

namespace simtest {

// A running simulator and a host's descriptor on its slave.
struct Line {
    t::Sim sim;
    int fd = -1;
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() {
        if (fd >= 0) close(fd);
    }
};

// Starts the simulator with args and opens its slave (raw: cfmakeraw on the
// host's side). Check line.fd >= 0 afterwards.
inline void connect(Line& line, const std::vector<std::string>& args, bool raw = true) {
    t::SimStart how;
    how.args = args;
    line.sim = t::start_sim(how);
    if (!line.sim.path.empty()) line.fd = t::open_slave(line.sim.path, raw);
}

// Everything the host receives within seconds (for "nothing more comes").
inline std::string receive_for(const Line& line, double seconds) { return t::read_all(line.fd, seconds); }

// The status line from a SHUTTERSTATUS? exchange, e.g. "1,0,1,0,1"; empty
// when none came within two seconds.
inline std::string status(const Line& line) {
    std::string got = t::exchange(line.fd, "SHUTTERSTATUS?\r", "SHUTTERS?", 2.0);
    size_t at = got.find("SHUTTERS?");
    if (at == std::string::npos) return "";
    std::string rest = got.substr(at + 9);
    if (!t::read_until(line.fd, rest, "\r\n", 2.0)) return "";
    return rest.substr(0, rest.find("\r\n"));
}

}  // namespace simtest
