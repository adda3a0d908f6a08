// Serial line: the one device of the process, the line to the controller.
//
// try_connect() opens the device for exclusive use (flock, which refuses a
// second shutterd or a serial terminal program that takes it too, also as
// root; and TIOCEXCL, which refuses further opens but root's), switches it
// to raw transfer at 9600 baud, 8 data bits, its control word exactly
// B9600|CS8|CREAD|CLOCAL (no parity, one stop bit, no hardware handshake,
// whatever an earlier program set; the input flags, such as a translation
// of CR into LF or software flow control, stay as the device had them),
// throws away what it had queued, and registers restore_tty() with the
// exit sequence (diag/exit.h), which puts the former settings back, all of
// them, and closes it. The descriptor stays non-blocking; all waiting is
// read_tty()'s 10 ms readiness waits and watch_line()'s.
//
// Threads: the worker (before the service starts) or the terminal mode
// opens it; afterwards one thread at a time uses it (the service loop
// under its lock, or the single-threaded terminal). watch_line() runs on
// the service loop's thread between its cycles, without the lock: it
// neither reads nor writes the line.
//
// Failure: a device that cannot be opened ends the process with the
// warning "Can't use port <path>" and status -1 (seen as 255); one that
// cannot be taken for exclusive use (for instance not a terminal, or held
// locked by another process: it is then neither configured nor written
// to) with "Can't do exclusive open" and status 2; unreadable or unsettable
// settings with "Can't get settings" / "Can't set settings" and -1. A
// device that fails later is not reopened: reads return 0, writes warn.
// When the failure is the line's loss (the wait reports a hang-up, an
// error or a closed descriptor, or a read or write fails with EIO, ENXIO
// or ENODEV; not a quiet line, not a controller that stops answering),
// on_line_lost is called first, if set: the service's worker ends there,
// the terminal mode leaves it unset and goes on. watch_line() sees a
// hang-up as it happens between the controller's polls.
#pragma once
#include <sys/types.h>
#include <termio.h>

#include <atomic>

extern std::atomic<int> tty_fd;  // -1 while no device is open

// Called with a short reason ("hung up", strerror's text) when the line is
// lost; null: nothing but the failed read or write.
extern void (*on_line_lost)(const char *why);

// Null path: does nothing. Otherwise flushes stdout, opens and configures
// the device (tty_init), drains up to 4096 queued bytes and logs
// "Connected to <path>". Returns only on success.
void try_connect(const char *path);

// Collects what the device sends into buf (no terminator added): returns
// when the line has been quiet for 10 ms (the bytes so far), when buf is
// full (size), or with 0 when a read reports end of file or an error —
// bytes of earlier passes of the call are then not counted. A failed read
// returns after the 10 ms a quiet line takes, so a vanished device, which
// fails every read at once, cannot make a caller's loop spin.
ssize_t read_tty(char *buf, size_t size);

// Sleeps for seconds (the service loop's pause between passes) while
// watching the line: a hang-up or an error reported for it calls
// on_line_lost at once. What the device sends is left for read_tty. With
// no device open, or when on_line_lost returns, the time is slept out.
void watch_line(double seconds);

// One write of all len bytes: 0 when all were taken; otherwise warning
// "Write error" and 1 (also when no device is open). Never waits.
int write_tty(const char *buf, size_t len);

// ---- Kept for the tests: steps and state of this module that nothing else
// ---- calls or reads; the tests drive and check them one by one.

// Opens and configures the device; returns only on success.
void tty_init(const char *path);

// Puts the saved settings back and closes the device; nothing when none is
// open. Async-signal-safe; failures are ignored.
void restore_tty();
