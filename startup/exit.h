// The exit sequence: the one way every run of shutterd ends.
//
// Principles of operation
//   signals(status) puts the console settings back (if the terminal mode
//   changed them), puts the serial line's settings back and closes it (if it
//   is open), logs "exit with status <status>" (if a log is open) and ends
//   the process with exit(status); the parent sees the low 8 bits, so -1 is
//   logged as -1 and seen as 255. Any module calls it on a fatal error.
//
//   set_signal_dispositions() makes SIGTERM, SIGINT and SIGQUIT run the same
//   sequence with the signal number as the status, and ignores SIGHUP and
//   SIGTSTP. From a signal the sequence uses only async-signal-safe steps
//   (tcsetattr, ioctl, close, one write(2) of the log entry, _exit), so it
//   cannot deadlock against a console message or a log entry that the
//   signal interrupted, on whichever thread it lands.
//
//   Once one exit sequence has begun, a further terminating signal or a
//   concurrent signals() call does not start a second one: the first
//   finishes with its own status.
#pragma once

[[noreturn]] void signals(int status);

// Installs the dispositions above; inherited by every child process.
void set_signal_dispositions();
