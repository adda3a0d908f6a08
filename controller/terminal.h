// Terminal mode: an interactive terminal on the serial line, on the
// process's only thread.
//
// run_terminal() is entered once the serial device is open and never
// returns. It clears ICANON and ECHO on the console (standard input), so
// the interrupt and quit keys still end the run through the exit sequence,
// which puts the console back (restore_console(), registered by
// setup_con()) before the serial line. It shows what the device sends (as
// text up to a zero byte) and takes keys one at a time: Enter sends the
// typed line and "\r" in one write, after printing "\n\t\tSend <line>\r\n";
// DEL erases the last typed character ("\b \b"); any other key, and DEL
// on an empty line, is echoed and kept, and the 255th pending one prints
// "\nbuffer overrun!" and drops the line unsent. Device and keys are each
// waited for at most 10 ms a pass, also when they have vanished, so the
// loop never spins; output shows at once.
//
// Failure: a console whose settings cannot be applied (for instance
// standard input is not a terminal) gives the warning "Can't setup console"
// and ends the process with status 0 through signals().
#pragma once
#include <termios.h>

[[noreturn]] void run_terminal();

// ---- Kept for the tests: steps and state of this module that nothing else
// ---- calls or reads; the tests drive and check them one by one.

// Non-canonical, no echo; nothing when already set up.
void setup_con();

// Puts the console settings back; nothing when they were not changed.
// Async-signal-safe.
void restore_console();

// The next key (0..255) when one comes within 10 ms; 0 when none came;
// EOF (negative) at end of input or on an error.
int read_console();
