/*
 * Prints the progress of a wait through two function pointers that start as no-ops, so nothing
 * appears until progress_setup() has chosen printers. The printers share shown, which tells later
 * calls whether anything has been printed.
 */
#include "tools/shutterctl/progress.h"

#include <unistd.h>

#include <cstdio>

static bool shown = false;
static shutter_state last = state_unknown;

static void one_line(const char *command, double elapsed, shutter_state s) {
    printf("\r%s: %.1f s, %s\033[K", command, elapsed, state_word(s));
    fflush(stdout);
    shown = true;
}

static void close_line() {
    if (shown) printf("\n");
}

static void line_per_change(const char *command, double elapsed, shutter_state s) {
    // Testing shown lets a first report of state_unknown through, although last starts with that
    // value.
    if (shown && s == last) return;
    printf("%s: %.1f s, %s\n", command, elapsed, state_word(s));
    fflush(stdout);
    shown = true;
    last = s;
}

static void nothing_shown(const char *, double, shutter_state) {}
static void nothing_to_end() {}

void (*show_progress)(const char *, double, shutter_state) = nothing_shown;
void (*end_progress)() = nothing_to_end;

void progress_setup(bool quiet) {
    if (quiet) return;
    if (isatty(STDOUT_FILENO)) {
        show_progress = one_line;
        end_progress = close_line;
    } else {
        show_progress = line_per_change;
    }
}
