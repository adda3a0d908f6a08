// The benchmark's phases, in the order main() runs them. Each measures one
// group of figures against the running system and adds its rows to the
// table; a figure it cannot measure becomes a "not measured" row (so the
// benchmark exits non-zero) and the phase goes on with the next figure.
#pragma once
#include <sys/types.h>

#include <string>

#include "service.h"

struct Bench {
    // set by main()
    std::string dir;  // scratch directory: logs, the simulator's record
    std::string shutterd_bin, sim_bin, ceiling_bin, tick_bin;
    int runs = 5;            // runs per figure; the table shows their median
    double window_s = 2.0;   // length of one status load run
    double idle_s = 30.0;    // idle CPU window
    int samples = 5;         // start-up and command samples
    int client_threads = 1;  // load client threads (the clients are spread over them)
    // set by the phases
    Sim sim;
    Daemon daemon;
    int ceiling_port = 0;
    pid_t ceiling = -1;
    std::string plain_reply, http_reply;  // the daemon's status replies
    double poll_block_s = 0;  // how long a poll held up a status request (1 client)
};

// Starts and stops the daemon `samples` times against the simulator, timing
// each start until the port accepts.
void measure_startup(Bench& b);
// Starts the daemon that the remaining phases measure, waits for its first
// poll, records its status replies and starts the ceiling with them. False
// (with error) when that fails: nothing further can be measured.
bool start_service(Bench& b, std::string& error);
// Idle CPU of supervisor + worker over idle_s, next to the bare 1 ms loop
// (shutterd-tick) in the same window, and their resident sizes.
void measure_idle(Bench& b);
// Resident size added per idle connection (1,000 held), and whether 10,000
// idle connections are all held.
void measure_idle_connections(Bench& b);
// Status throughput and latency at 1/16/64 clients, plain and HTTP, over all
// windows and outside controller polls, each next to the ceiling; also how
// long a poll holds up a request.
void measure_status(Bench& b);
// Time from an open (close) request to its command reaching the controller.
void measure_commands(Bench& b);
// How often the supervisor had to start a new worker during the run.
void report_restarts(Bench& b);
