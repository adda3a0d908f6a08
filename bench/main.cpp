// shutterd-bench: measures shutterd against the simulated controller and
// prints its figures as Markdown tables (see docs/performance.md): the
// general figures, status requests beside the reference servers, and where
// a connection's time goes. Run it through bench/run, which builds
// everything in Release mode first.
//
// Usage: shutterd-bench [--runs=N] [--window=SEC] [--idle=SEC] [--samples=N]
//                       [--client-threads=N] [--bin-dir=DIR] [--keep]
// The binaries (shutterd, shutterd-sim, shutterd-ceiling, shutterd-bound,
// shutterd-tick, shutterd-steps.so, shutterd-alpaca when built) are taken from --bin-dir, by default the
// directory of this program. --keep leaves the scratch directory (daemon
// logs, the simulator's record, the stamp records) in /tmp. The load client
// runs on --client-threads threads, by default half the cores it may use, at
// most 8; the ceiling that measures its capacity runs on as many.
//
// Exit status: 0 when every figure was measured, 1 when one was not (its row
// says why), 2 on a usage error. Every process it started is stopped by pid
// before it exits, also on SIGINT/SIGTERM/SIGHUP.
#include <getopt.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "phases.h"
#include "procs.h"
#include "table.h"

namespace {

// Room for 10,000 idle connections on each side; the daemon inherits it.
constexpr rlim_t descriptors = 32768;

void raise_descriptor_limit() {
    rlimit lim{descriptors, descriptors};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0 && getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;  // not allowed to raise the hard limit: go as far as it allows
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int cores() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    return CPU_COUNT(&cpus);
}

std::string machine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string model = "unknown CPU";
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);
    return std::to_string(cores()) + " cores (nproc), " + model + ", Linux " + u.release;
}

std::string own_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

int usage() {
    fprintf(stderr,
            "usage: shutterd-bench [--runs=N] [--window=SEC] [--idle=SEC] [--samples=N] [--client-threads=N]\n"
            "                      [--bin-dir=DIR] [--keep]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Bench b;
    std::string bin_dir = own_dir();
    bool keep = false;
    b.client_threads = std::clamp(cores() / 2, 1, 8);
    const option options[] = {{"runs", required_argument, nullptr, 'r'},    {"window", required_argument, nullptr, 'w'},
                              {"idle", required_argument, nullptr, 'i'},    {"samples", required_argument, nullptr, 's'},
                              {"client-threads", required_argument, nullptr, 'c'},
                              {"bin-dir", required_argument, nullptr, 'b'}, {"keep", no_argument, nullptr, 'k'},
                              {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
        switch (c) {
        case 'r': b.runs = atoi(optarg); break;
        case 'w': b.window_s = atof(optarg); break;
        case 'i': b.idle_s = atof(optarg); break;
        case 's': b.samples = atoi(optarg); break;
        case 'c': b.client_threads = atoi(optarg); break;
        case 'b': bin_dir = optarg; break;
        case 'k': keep = true; break;
        default: return usage();
        }
    }
    if (optind != argc || b.runs < 1 || b.window_s <= 0 || b.idle_s <= 0 || b.samples < 1 || b.client_threads < 1) return usage();
    b.shutterd_bin = bin_dir + "/shutterd";
    b.sim_bin = bin_dir + "/shutterd-sim";
    b.ceiling_bin = bin_dir + "/shutterd-ceiling";
    b.bound_bin = bin_dir + "/shutterd-bound";
    b.steps_lib = bin_dir + "/shutterd-steps.so";
    b.tick_bin = bin_dir + "/shutterd-tick";
    b.alpaca_bin = bin_dir + "/shutterd-alpaca";

    procs_init();
    raise_descriptor_limit();
    char dir[] = "/tmp/shutterd-bench.XXXXXX";
    if (!mkdtemp(dir)) {
        perror("shutterd-bench: mkdtemp");
        return 1;
    }
    b.dir = dir;

    const double load_before = load_average();
    std::string error;
    bool started = start_sim(b.sim_bin, b.dir, b.sim, error);
    if (started) {
        measure_startup(b);
        started = start_service(b, error);
    }
    if (started) {
        measure_idle(b);
        measure_idle_connections(b);
        measure_status(b);
        measure_commands(b);
        measure_alpaca(b);
        report_restarts(b);
        measure_steps(b);
    }
    stop_daemon(b.daemon);
    stop_all();

    if (!started) fprintf(stderr, "shutterd-bench: %s\n", error.c_str());
    printf("Machine: %s; 1-minute load average %s at the start, %s at the end; load client on %d thread(s). "
           "References: the epoll ceiling (shutterd-ceiling, one thread), the design's bound (shutterd-bound), the "
           "client's capacity (shutterd-ceiling on %d threads) for status requests; the bare 1 ms loop "
           "(shutterd-tick) for idle CPU.\n\n",
           machine().c_str(), num(load_before, 2).c_str(), num(load_average(), 2).c_str(), b.client_threads,
           b.client_threads);
    print_tables(stdout);
    if (keep)
        fprintf(stderr, "bench: scratch directory kept: %s\n", dir);
    else
        std::filesystem::remove_all(dir);
    return started && all_measured() ? 0 : 1;
}
