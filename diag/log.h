// The log file: time-stamped entries, each one write(2), rotated once a day.
//
// Owns the log of the service: opened once by main() before the detach, so
// the supervisor and every worker append to the same file. Without an open
// log every entry is dropped, so callers log unconditionally.
//
// Invariants:
// - An entry is "\n\t\t" + its local time as ctime() writes it + the
//   message + "\n", appended in one write: entries of threads and processes
//   never interleave, and the file is current when putlog() returns.
// - The log is opened without following a symbolic link, without waiting,
//   created 0644 less the umask, and used only when it is a regular file.
// - Rotation: the first entry more than 86400 s (wall clock) after the file
//   was opened moves it to "<path>.old", replacing an older one, ends it with
//   "Rotate log" and goes on in a fresh file; one rotation per day for both
//   processes, and every entry after it, of either, is in the fresh file. A
//   wall clock set back before the open time takes the open time with it.
// - Once a second at most an entry looks whether the file at the path is
//   still the one written; a moved, deleted or replaced file is followed by
//   opening what is at the path (created when missing), swapped in only
//   once open.
// - Every wait is bounded (diag/log_waits.h): a process stopped in the
//   middle of the log holds up the others for a bounded time; one killed
//   there, once reaped and reported (log_process_ended()), not at all.
//
// Threads: any thread calls putlog(); log_exit_entry() also from a signal
// handler that interrupted putlog().
//
// Failure: a log that cannot be opened at start warns "Can't open log file"
// with the reason (the system's text, or "not a regular file") and the
// service runs without a log; a refused rename at rotation warns "rename()"
// and the same file goes on; a refused open later keeps the open file and
// warns once, and is tried again once a second. Write errors are ignored.
#pragma once
#include <sys/types.h>

// Opens path for appending (notice "Try to open log file %s in append mode\n"
// first). The path is kept, not copied. A null path: warning "Need filename".
void openlogfile(const char *path);

// Writes one entry (printf-style format); rotates or follows first when due.
void putlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Makes every warning from now on (diag/console.h) an entry too, with the
// text the console shows (after the detach the console is /dev/null). A
// warning that repeats its thread's entry just written is not written twice.
// Once, in main(), before any thread starts.
void log_warnings();

// Writes the log's last entry, "exit with status <status>", and ends logging
// (later putlog() calls do nothing). Async-signal-safe: no stdio, no
// allocation, no lock of this process. An entry another thread is writing
// is awaited for a bounded time, then left behind. Rotates or follows first
// as any entry would, but gives no warnings. Nothing without an open log.
void log_exit_entry(int status);

// The supervisor, when it has reaped its worker pid: clears what the dead
// process left in the log's shared state (an entry it was killed inside, a
// rotation it had begun), so no later rotation waits for it.
void log_process_ended(pid_t pid);
