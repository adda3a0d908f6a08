#include "alpaca/options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "parseargs/help.h"
#include "parseargs/parseargs.h"

static alpaca_params params = {"127.0.0.1", "4444", 11111, 32227, "shutterd", 120.0};
static int help = 0;

// A whole number from low to high in text, into *to; false (and a line
// saying why) otherwise.
static bool number_in(const char *text, long low, long high, const char *what, int *to) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (end == text || *end || v < low || v > high) {
        fprintf(stderr, "shutterd-alpaca: %s '%s': a whole number from %ld to %ld\n", what, text, low, high);
        return false;
    }
    *to = static_cast<int>(v);
    return true;
}

static bool set_alpaca_port(const char *text) { return number_in(text, 1, 65535, "Alpaca port", &params.alpaca_port); }

static bool set_discovery_port(const char *text) {
    return number_in(text, 0, 65535, "discovery port", &params.discovery_port);
}

static bool set_time_limit(const char *text) {
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end || !std::isfinite(v) || v <= 0) {
        fprintf(stderr, "shutterd-alpaca: time limit '%s': a number of seconds above 0\n", text);
        return false;
    }
    params.time_limit = v;
    return true;
}

static cmdln_option options[] = {
    {"help", no_argument, nullptr, 'h', arg_int, &help, "show this help"},
    {"host", required_argument, nullptr, 'H', arg_string, &params.host, "host of the shutterd service (default: 127.0.0.1)"},
    {"port", required_argument, nullptr, 'p', arg_string, &params.port, "port of the shutterd service (default: 4444)"},
    {"alpaca-port", required_argument, nullptr, 'P', arg_callback, reinterpret_cast<void *>(set_alpaca_port),
     "Alpaca HTTP port (default: 11111)"},
    {"discovery-port", required_argument, nullptr, 'D', arg_callback, reinterpret_cast<void *>(set_discovery_port),
     "Alpaca discovery UDP port, 0 for none (default: 32227)"},
    {"name", required_argument, nullptr, 'n', arg_string, &params.name, "device name (default: shutterd)"},
    {"time-limit", required_argument, nullptr, 't', arg_callback, reinterpret_cast<void *>(set_time_limit),
     "seconds an open or close has to get there (default: 120)"},
    {nullptr, 0, nullptr, 0, arg_none, nullptr, nullptr},
};

alpaca_params parse_alpaca_args(int argc, char **argv) {
    change_helpstring("Usage: %s [options]\n\n\tWhere options are:\n");
    parseargs(&argc, &argv, options);
    if (help) showhelp(-1, options);
    if (argc > 0) {
        fprintf(stderr, "shutterd-alpaca: '%s' is not an option\n", argv[0]);
        showhelp(-1, options);
    }
    return params;
}
