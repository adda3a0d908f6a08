// shutterd-tick: the floor of shutterd's idle cost. It does what the
// daemon's service loop does when nothing happens, and nothing else: sleep
// 1 ms, read the clock (gettimeofday), forever. The benchmark measures its CPU time in the
// same window as the idle daemon's, so the table tells the cost the 1 ms
// loop sets on this machine from the cost of the rest of the daemon.
//
// Usage: shutterd-tick (no arguments). Runs until a signal ends it; never
// fails.
#include <sys/time.h>
#include <unistd.h>

int main() {
    for (;;) {
        usleep(1000);
        timeval now;
        gettimeofday(&now, nullptr);
    }
}
