/*
 * Splits a line into words and tries quit, delay and state before the table of on/off switches.
 * Switches and delay change the caller's Faults, while state acts on the device module's shutters.
 */
#include "tools/sim/control.h"

#include <sstream>

#include "tools/sim/device.h"

namespace {

struct Switch {
    const char* word;
    // A pointer to member lets one loop set whichever flag the word names.
    bool Faults::*flag;
};

const Switch switches[] = {
    {"silent", &Faults::silent},   {"noack", &Faults::no_ack}, {"chatty", &Faults::chatty},
    {"garbage", &Faults::garbage}, {"nolf", &Faults::no_lf},   {"status-first", &Faults::status_first},
};

}  // namespace

ControlResult control_apply(const std::string& line, Faults& faults) {
    std::istringstream in(line);
    std::string word, value, extra;
    in >> word >> value;
    if (in >> extra) return ControlResult::unknown;
    if (word == "quit" && value.empty()) return ControlResult::quit;
    if (word == "delay") return parse_ms(value.c_str(), faults.delay_ms) ? ControlResult::applied : ControlResult::unknown;
    if (word == "state" && (value == "open" || value == "closed")) {
        // Also drops a move in progress, since the end times are reset.
        device_set_all(value == "open");
        return ControlResult::applied;
    }
    for (const Switch& s : switches) {
        // A known word with a bad value falls through to unknown.
        if (word != s.word || (value != "on" && value != "off")) continue;
        faults.*s.flag = value == "on";
        return ControlResult::applied;
    }
    return ControlResult::unknown;
}
