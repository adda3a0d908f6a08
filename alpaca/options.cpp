#include "alpaca/options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "parseargs/help.h"
#include "parseargs/parseargs.h"

static alpaca_params params = {"127.0.0.1", "4444", 11111, 32227, "shutterd", 120.0, nullptr, "", 64};
static int help = 0;

static cmdln_option options[] = {
    {"help", no_argument, nullptr, 'h', arg_int, &help, "show this help"},
    {"host", required_argument, nullptr, 'H', arg_string, &params.host,
     "host of the shutterd service (default: 127.0.0.1)"},
    {"port", required_argument, nullptr, 'p', arg_string, &params.port, "port of the shutterd service (default: 4444)"},
    {"alpaca-port", required_argument, nullptr, 'P', arg_int, &params.alpaca_port, "Alpaca HTTP port (default: 11111)"},
    {"discovery-port", required_argument, nullptr, 'D', arg_int, &params.discovery_port,
     "Alpaca discovery UDP port, 0 for none (default: 32227)"},
    {"name", required_argument, nullptr, 'n', arg_string, &params.name, "device name (default: shutterd)"},
    {"time-limit", required_argument, nullptr, 't', arg_double, &params.time_limit,
     "seconds an open or close has to get there (default: 120)"},
    {"state-dir", required_argument, nullptr, 'S', arg_string, &params.state_dir,
     "where the UniqueID's key is kept without a machine id (default: $STATE_DIRECTORY, else "
     "$XDG_STATE_HOME/shutterd-alpaca, else ~/.local/state/shutterd-alpaca)"},
    {"location", required_argument, nullptr, 'L', arg_string, &params.location,
     "the Location the management API tells (default: none)"},
    {"per-address", required_argument, nullptr, 'a', arg_int, &params.per_address,
     "connections one client address may hold (default: 64)"},
    {nullptr, 0, nullptr, 0, arg_none, nullptr, nullptr},
};

// A value in range, or a line saying what is wrong and the listing
// (status 255, as the parser ends for a bad value).
static void check(bool in_range, const char *what, const std::string &value, const char *range) {
    if (in_range) return;
    fprintf(stderr, "shutterd-alpaca: %s '%s': %s\n", what, value.c_str(), range);
    // The -1 becomes exit status 255, since only the low eight bits reach the parent.
    showhelp(-1, options);
}

// The state directory when none is given: systemd's (StateDirectory=, the
// first if several), else the user's.
static const char *default_state_dir() {
    static std::string dir;
    if (const char *s = getenv("STATE_DIRECTORY"); s && *s) {
        dir = std::string(s).substr(0, std::string(s).find(':'));
    } else if (const char *x = getenv("XDG_STATE_HOME"); x && *x == '/') {
        dir = std::string(x) + "/shutterd-alpaca";
    } else if (const char *h = getenv("HOME"); h && *h == '/') {
        dir = std::string(h) + "/.local/state/shutterd-alpaca";
    }
    return dir.c_str();
}

alpaca_params parse_alpaca_args(int argc, char **argv) {
    change_helpstring("Usage: %s [options]\n\n\tWhere options are:\n");
    parseargs(&argc, &argv, options);
    if (help) showhelp(-1, options);
    if (argc > 0) {
        fprintf(stderr, "shutterd-alpaca: '%s' is not an option\n", argv[0]);
        showhelp(-1, options);
    }
    check(params.alpaca_port >= 1 && params.alpaca_port <= 65535, "Alpaca port", std::to_string(params.alpaca_port),
          "a whole number from 1 to 65535");
    check(params.discovery_port >= 0 && params.discovery_port <= 65535, "discovery port",
          std::to_string(params.discovery_port), "a whole number from 0 to 65535");
    check(params.per_address >= 1 && params.per_address <= 1000, "connections per address",
          std::to_string(params.per_address), "a whole number from 1 to 1000");
    char limit[32];
    snprintf(limit, sizeof limit, "%g", params.time_limit);
    check(std::isfinite(params.time_limit) && params.time_limit > 0, "time limit", limit,
          "a number of seconds above 0");
    if (!params.state_dir) params.state_dir = default_state_dir();
    return params;
}
