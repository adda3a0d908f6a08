// shutterctl: the progress of a wait (-w) on standard output.
//
// progress_setup() picks the printers once, by what standard output is: on
// a terminal one line that every report rewrites (carriage return, the
// text, erase to the end of the line) and that end_progress() closes with
// a line feed; otherwise one line for each change of state, so a log or a
// cron mail shows the road without a line per second; with -q nothing.
// The text of a report: "<command>: <elapsed> s, <state>", for example
// "open: 4.0 s, intermediate". Called by main() on its one thread. Output
// errors are ignored.
#pragma once
#include "client/client.h"

void progress_setup(bool quiet);

// What the shutters were seen doing elapsed seconds after the command.
extern void (*show_progress)(const char *command, double elapsed, shutter_state s);
// After the last report.
extern void (*end_progress)();
