// claim-port PID: a TCP port for a test script, claimed as the C++ tests
// claim theirs (support/net.h: unique_port), so that no other test, of
// this run or of another run beside it, is handed the same one. Prints the
// port and returns at once; a process of its own holds the claim for as
// long as process PID (the script) lives, and ends within a tenth of a
// second after it (an hour at most). Exits 2 on a bad argument.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/net.h"

int main(int argc, char** argv) {
    char* end = nullptr;
    long owner = argc == 2 ? strtol(argv[1], &end, 10) : 0;
    if (owner <= 1 || *end != '\0') {
        fprintf(stderr, "usage: claim-port PID\n");
        return 2;
    }
    int port = t::unique_port();  // the claim's socket is inherited by the holder
    pid_t holder = fork();
    if (holder < 0) return 1;
    if (holder > 0) {
        printf("%d\n", port);
        return 0;
    }
    // The holder: out of the caller's way (its $(...) waits for the end
    // of these descriptors), until the owner is gone.
    setsid();
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
    for (int i = 0; i < 36000 && kill(static_cast<pid_t>(owner), 0) == 0; i++) usleep(100000);
    return 0;
}
