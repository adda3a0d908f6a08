// The benchmark's phases, in the order main() runs them, and the record
// they share. Each measures one group of figures against the running
// system, in a file of its own, and adds its rows to the table; a figure it
// cannot measure becomes a "not measured" row (so the benchmark exits
// non-zero) and the phase goes on with the next figure. What they share is
// in measure.h. Everything runs on the benchmark's main thread.
#pragma once
#include <sys/types.h>

#include <string>

#include "service.h"

struct Bench {
    // set by main()
    std::string dir;  // scratch directory: logs, the simulator's record
    std::string shutterd_bin, sim_bin, ceiling_bin, bound_bin, tick_bin, steps_lib, alpaca_bin;
    int runs = 7;            // runs per figure (at most 3 for the memory and step figures); the
                             // table shows their median
    double window_s = 2.0;   // length of one status load run
    double idle_s = 30.0;    // idle CPU window
    int samples = 5;         // start-up and command samples
    int client_threads = 1;  // load client threads (the clients are spread over them), also the
                             // threads of the ceiling that measures the client's capacity
    // set by the phases
    Sim sim;
    Daemon daemon;
    Replies replies;  // the daemon's status replies, which the reference servers send
    int ceiling_port = 0, capacity_port = 0;
    pid_t ceiling = -1, capacity = -1;  // the ceiling on one thread, and on client_threads
    Bound bound;         // the design's bound
    Bound bound_ending;  // the same, ending each connection as shutterd does (--linger)
    double poll_block_s = 0;  // how long a poll held up a status request (1 client)
};

// startup.cpp: starts and stops the daemon `samples` times against the
// simulator, timing each start until the port accepts.
void measure_startup(Bench& b);
// startup.cpp: starts the daemon that the remaining phases measure, waits
// for its first poll, records its status replies and starts the reference
// servers with them: the ceiling on one thread and on client_threads, and
// the design's bound, also ending its connections as the daemon does.
// False (with error) when that fails: nothing further can be measured.
bool start_service(Bench& b, std::string& error);
// idle.cpp: idle CPU of supervisor + worker over idle_s, next to the bare
// 1 ms loop (shutterd-tick) in the same window, and their resident sizes.
void measure_idle(Bench& b);
// connections.cpp: resident size added per idle connection (1,000 held),
// and whether 10,000 idle connections are all held.
void measure_idle_connections(Bench& b);
// status.cpp: status throughput, latency and CPU per request at 1/16/64
// clients, plain and HTTP, over all windows and outside controller polls;
// each run drives the daemon, the ceiling, the bound, the multi-threaded
// ceiling (the client's capacity) and the bound ending connections as the
// daemon does, in turn. Also how long a poll holds up a request.
void measure_status(Bench& b);
// commands.cpp: time from an open (close) request to its command reaching
// the controller.
void measure_commands(Bench& b);
// alpaca.cpp: the Alpaca server (shutterd-alpaca) in front of the daemon:
// shutterstatus calls per second and their latency at 1 and 16 clients,
// each polling on one kept-alive connection, and how often the daemon was
// asked meanwhile. A row saying why when the server is not built.
void measure_alpaca(Bench& b);
// startup.cpp: how often the supervisor had to start a new worker during
// the run.
void report_restarts(Bench& b);
// breakdown.cpp: where a connection's time goes, step by step, in the
// daemon and in the bound, both with shutterd-steps.so preloaded; replaces
// the daemon under test by a stamped one, so it runs last.
void measure_steps(Bench& b);
