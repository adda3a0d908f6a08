// options: shutterd-alpaca's command line, read once by main() before
// anything else happens, through the project's option parser (parseargs)
// and its generated help:
//
//   -H, --host=HOST            host of the shutterd service (default 127.0.0.1)
//   -p, --port=PORT            its port (default 4444)
//   -P, --alpaca-port=N        the Alpaca HTTP port, 1-65535 (default 11111)
//   -D, --discovery-port=N     the discovery UDP port, 0-65535, 0: no
//                              discovery (default 32227)
//   -n, --name=NAME            the device name clients show (default shutterd)
//   -t, --time-limit=SECONDS   time an open or close has to get there, > 0
//                              (default 120)
//   -S, --state-dir=DIR        where the key of the UniqueID is kept on a
//                              system without a machine id (default:
//                              $STATE_DIRECTORY, else
//                              $XDG_STATE_HOME/shutterd-alpaca, else
//                              ~/.local/state/shutterd-alpaca)
//   -L, --location=TEXT        the Location the management API tells
//                              (default: none)
//   -a, --per-address=N        connections one client address may hold,
//                              1-1000 (default 64)
//   -h, --help                 the help listing
//
// Failure: the process ends here, as the parser ends it: a bad option or
// value gives the option's help, a number out of its range or an argument
// that is not an option a line saying what is wrong and the listing, all
// with status 255; -h the listing, 255 too.
#pragma once

struct alpaca_params {
    const char *host;
    const char *port;
    int alpaca_port;
    int discovery_port;
    const char *name;
    double time_limit;
    const char *state_dir;  // "" when there is none
    const char *location;
    int per_address;
};

alpaca_params parse_alpaca_args(int argc, char **argv);
