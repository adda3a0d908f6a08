// set-clock SECONDS: sets the system's wall clock to SECONDS since the
// epoch with the 64-bit clock_settime (built with the project's 64-bit
// time_t on armhf), for a guest's clock past 2038: its kernel will not take
// such a time from its RTC, and its busybox has the 32-bit calls alone.
// Exit status 1 when the clock cannot be set, 2 on a bad argument.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
    char* end = nullptr;
    long long seconds = argc == 2 ? strtoll(argv[1], &end, 10) : 0;
    if (argc != 2 || *end != '\0' || seconds < 0) {
        fprintf(stderr, "usage: set-clock SECONDS\n");
        return 2;
    }
    timespec at{static_cast<time_t>(seconds), 0};
    if (clock_settime(CLOCK_REALTIME, &at) != 0) {
        fprintf(stderr, "set-clock: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
