// Log file: time-stamped entries, one write each, rotated once a day.
//
// Principles of operation
//   main() calls openlogfile() once, in service mode, before the detach; the
//   supervisor and every worker inherit the open file. From then on any
//   thread calls putlog(). Without an open log every entry is dropped, so
//   callers log unconditionally.
//
//   An entry is "\n\t\t" + the ctime() text of its time (which ends in its
//   own newline) + the message + "\n", written to the file in one write(2)
//   on a file opened for appending: entries of several threads or of the
//   supervisor and the worker never interleave and the file is current as
//   soon as putlog() returns. A common entry costs that write and no other
//   system call: its time comes from the clocks the kernel maps into the
//   process, and whether another process has rotated comes from memory the
//   processes share (rotation.h).
//
//   What the log refuses: the log is opened (at start, at rotation, when
//   following a change at its path, in the exit entry) without following a
//   symbolic link in its last component and without waiting, for appending,
//   created 0644 less the umask, and used only when it is a regular file: a
//   link, a FIFO, a device or a directory at the path give the warning
//   "Can't open log file" with the reason (the system's text, or "not a
//   regular file"). At start the service then runs without a log. The lock
//   file (rotation.h) is made only beside a regular log.
//
//   Rotation: the first entry written more than 86400 s after the file was
//   opened (wall clock: a day's file is a calendar notion; when the wall
//   clock is set back before the open time, the open time follows it, so a
//   step back delays rotation by a day at most) moves the file to the same
//   name with ".old" appended (replacing an older one), opens a fresh file
//   and ends the old one with "\n\t\t<time>Rotate log\n". The supervisor and
//   the worker write one file; every entry follows a rotation that the
//   other has done (rotation.h).
//
//   Following the path: once a second at most, an entry looks whether the
//   file at the path is still the one it writes. When it was moved, deleted
//   or replaced (a log rotator's new file), the file now at the path is
//   opened (created when missing) and swapped in only once it is open; the
//   open file is kept while that fails, the first failure warns with the
//   reason (once, not per entry), and it is tried again at most once a
//   second. So a moved or deleted log is followed within a second, in every
//   process, and logging resumes within a second of a cause going away.
//
//   log_warnings() makes every later warning (console.h) an entry too, with
//   the text the console shows, e.g. "shutterd: Can't use port /dev/ttyUSB0:
//   Permission denied" (service mode: after the detach the console is
//   /dev/null). A warning that repeats word for word the entry its thread
//   has just written ("Can't write command PING" is both) is not written a
//   second time; one raised by an entry's own rotation or look at the path
//   ("rename()", "Can't open log file") is the entry after it.
//
// Threads: one entry, with the rotation it may trigger, is done under one
//   lock. log_exit_entry() is the exception: it is async-signal-safe, takes
//   no lock of this process and may run in a signal handler that
//   interrupted putlog(). Its entry is the log's last: putlog() writes
//   nothing once it has begun, and it lets an entry that another thread is
//   writing finish first. It rotates, follows and looks at the path by the
//   same routine as every entry.
// Failure: a file that cannot be opened at start gives the warning "Can't
//   open log file" and leaves logging off; a refused rename at rotation
//   warns "rename()" and logging goes on in the same file; a refused open
//   later keeps the file open so far (above). Write errors are ignored.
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
// and without waiting on any lock of this process (rotation.h's waits are
// bounded), for the exit sequence, and ends logging: later putlog() calls
// do nothing. An entry that another thread is writing meanwhile is
// awaited, for at most 0.1 s (a thread stuck longer is left behind). It
// rotates or follows first as any entry would (warnings are not given: it
// runs where nothing may print). Writes nothing when no log is open.
void log_exit_entry(int status);

// The log stream; null while no log is open. Its descriptor stays the same
// for the life of the process: a rotation or a change at the path swaps
// the file under it.
extern FILE *Flog;

// ---- Kept for the tests: nothing else calls it.

// Moves the open time seconds into the past, as if the file had been
// opened that much earlier (a rotation then falls due sooner).
void log_backdate(time_t seconds);
