// Log file: time-stamped entries, flushed one by one, rotated once a day.
//
// Principles of operation
//   main() calls openlogfile() once, in service mode, before the detach; the
//   supervisor and every worker inherit the open stream. From then on any
//   thread calls putlog(). Without an open log every entry is dropped, so
//   callers log unconditionally.
//
//   An entry is "\n\t\t" + the ctime() text of its time (which ends in its
//   own newline) + the message + "\n", written to the file in one write(2)
//   on a stream opened for appending: entries of several threads or of the
//   supervisor and the worker never interleave and the file is current as
//   soon as putlog() returns.
//
//   Rotation: the first entry written more than 86400 s after the file was
//   opened first ends the file with "\n\t\t<time>Rotate log\n", renames it to
//   the same name with ".old" appended (replacing an older one) and opens a
//   fresh file. The supervisor and the worker write one file but keep their
//   own open time; how they share one rotation is rotation.h's. Every entry
//   first looks whether the file at the log path is still the one it has
//   open and, when the other process has rotated it, reopens the fresh one
//   (one fstat and one stat per entry). The look and the write are done
//   holding rotation.h's lock shared, which a rotation holds exclusive, so
//   no entry of either process follows the "Rotate log" line of the file
//   moved aside.
//
//   log_warnings() makes every later warning (console.h) an entry too, with
//   the text the console shows, e.g. "shutterd: Can't use port /dev/ttyUSB0:
//   Permission denied" (service mode: after the detach the console is
//   /dev/null). A warning that repeats word for word the entry its thread
//   has just written ("Can't write command PING" is both) is not written a
//   second time; one raised by an entry's own rotation ("rename()") is the
//   entry after the rotation.
//
// Threads: one entry, with the rotation it may trigger, is done under one
//   lock. log_exit_entry() is the exception: it is async-signal-safe, takes
//   no lock of this process and may run in a signal handler that
//   interrupted putlog(). Its entry is the log's last: putlog() writes
//   nothing once it has begun, and it lets an entry that another thread is
//   writing finish first. It rotates first when rotation is due, like any
//   entry.
// Failure: a file that cannot be opened gives the warning "Can't open log
//   file" and leaves logging off; a refused rename at rotation warns
//   "rename()" and logging goes on in the same file; a refused reopen at
//   rotation warns and stops logging for good. Write errors are ignored.
#pragma once
#include <cstdio>
#include <ctime>

// Opens path for appending (notice "Try to open log file %s in append mode\n"
// first). A null path: plain warning "Need filename".
void openlogfile(const char *path);

// Writes one entry (printf-style format); rotates first when it is due.
void putlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Makes every warning from now on an entry as well (see above). Once, in
// main(), before any thread starts.
void log_warnings();

// Writes the entry "exit with status <status>" without stdio or allocation
// and without waiting on any lock of this process (rotation.h's lock it
// tries for a bounded time, as every entry does), for the exit sequence,
// and ends logging: later putlog() calls do nothing. An entry that another
// thread is writing meanwhile is awaited, for at most 0.1 s (a thread stuck
// longer is left behind). When rotation is due it rotates first (the
// "rename()" warning is not given: it runs where nothing may print); when
// another process has rotated the log since this one last wrote, the entry
// goes to the fresh file at the log path, not to the file moved aside.
// Writes nothing when no log is open.
void log_exit_entry(int status);

// ---- Kept for the tests: steps and state of this module that nothing else
// ---- calls or reads; the tests drive and check them one by one.

extern FILE *Flog;              // the log stream; null while no log is open
extern const char *logname;     // the path given to openlogfile (not copied)
extern time_t log_open_time;    // when the current file was opened
