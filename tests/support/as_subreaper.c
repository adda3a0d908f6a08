/* as_subreaper COMMAND [ARG]...: runs COMMAND as a child subreaper
 * (PR_SET_CHILD_SUBREAPER, kept across the exec), so that the processes its
 * children leave behind when they detach become its children.
 *
 * A cross build's tests run under qemu-user, which refuses that prctl to
 * the program it emulates: the emulator itself is started through this
 * program, built for the build machine, so that the test process (the
 * emulator's pid) finds and ends the daemons it starts, as natively.
 * Exit status 127 when the prctl or the exec fails, with the reason on
 * standard error. */
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: as_subreaper COMMAND [ARG]...\n");
        return 127;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        fprintf(stderr, "as_subreaper: PR_SET_CHILD_SUBREAPER: %s\n", strerror(errno));
        return 127;
    }
    execvp(argv[1], argv + 1);
    fprintf(stderr, "as_subreaper: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
