// Processes: every process the benchmark starts (simulator, ceiling, the
// daemon's started process, supervisor and worker) is registered here and
// stopped by pid at the end, on an error exit, on SIGINT/SIGTERM/SIGHUP and
// on a crash of the benchmark itself (SIGABRT, SIGSEGV).
// The benchmark makes itself a child subreaper, so the detached supervisor
// (and an orphaned worker) become its children and are reaped, never left as
// zombies. Also reads the per-process figures from /proc.
//
// Failures: spawn() returns -1 when fork fails (exec failures show as exit
// status 127); the /proc readers return -1 when the process is gone.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// Sets up the subreaper and the signal handlers; call once, first.
void procs_init();

// Starts argv (stdin /dev/null, stderr inherited, stdout to stdout_fd or
// /dev/null when -1, no other descriptors; the environment with the
// "NAME=value" entries of env added) and registers it.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd = -1, const std::vector<std::string>& env = {});
// Registers a process the benchmark did not fork itself (supervisor, worker).
void track(pid_t pid);

// True while pid exists and is not a zombie; reaps it when it is our child.
bool alive(pid_t pid);
// Waits up to timeout s for our child pid to end; its exit code (128+signal
// when killed), or -1 when it did not end in time.
int wait_exit(pid_t pid, double timeout);
// SIGTERM, wait up to timeout s, then SIGKILL; unregisters pid. True when it
// ended on the SIGTERM.
bool stop(pid_t pid, double timeout = 3.0);
// Stops every registered process, newest first.
void stop_all();

// utime+stime of the process (all its threads) in clock ticks.
long cpu_ticks(pid_t pid);
// Minor page faults of the process (all its threads), or -1.
long minor_faults(pid_t pid);
// A "Name:" field of /proc/PID/status in its unit (VmRSS: KiB), or -1.
long status_field(pid_t pid, const std::string& name);
// Number of open descriptors of the process, or -1.
int fd_count(pid_t pid);
// Parent pid of the process, or -1.
pid_t parent_of(pid_t pid);

void sleep_s(double seconds);
// The machine's 1-minute load average (/proc/loadavg), or NaN.
double load_average();
