// Terminal mode: an interactive terminal on the serial line.
//
// Principles of operation
//   run_terminal() is entered once the serial device is open and never
//   returns. It switches the console (standard input) to non-canonical mode
//   without echo — only ICANON and ECHO are cleared, so the interrupt and
//   quit keys still raise their signals and end the run through the exit
//   sequence, which runs restore_console() (registered by setup_con())
//   before the serial line is put back. Each pass shows what the device
//   sent (up to 1023 bytes, as text up to its first zero byte), then takes
//   at most one key:
//     line feed  sends the typed line + "\r" in one write, after printing
//                "\n\t\tSend <line>\r\n"; the line feed itself is not echoed
//     DEL        with characters pending: "\b \b", one character fewer
//     any other  echoed and stored (DEL on an empty line too); the 255th
//                pending character prints "\nbuffer overrun!" and drops
//                the line unsent
//   A pass waits up to 10 ms for the device and 10 ms for a key; a device
//   that has vanished (every read fails at once) is paced like a quiet one,
//   so the loop does not spin even when the console has hung up too.
//   Output is flushed at the end of every pass that printed, so keys and
//   device output show at once; standard input is read unbuffered, so a
//   key already typed never waits in the stream's buffer.
//
// Single-threaded. Failure: a console whose settings cannot be applied
// (for instance standard input is not a terminal) gives the warning "Can't
// setup console" and ends the process with status 0 through signals().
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
