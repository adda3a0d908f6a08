// The exit sequence: the one way every run of shutterd ends.
//
// Principles of operation
//   signals(status) puts back, in a fixed order, every setting that a module
//   changed and registered with on_exit_restore() (the console first, then
//   the serial line), logs "exit with status <status>" (if a log is open)
//   and ends the process with exit(status); the parent sees the low 8 bits,
//   so -1 is logged as -1 and seen as 255. Any module calls it on a fatal
//   error. It knows nothing of what it restores: each module registers its
//   own restore step when it changes the settings, and the step itself
//   says whether there is anything left to put back.
//
//   set_signal_dispositions() makes SIGTERM, SIGINT, SIGQUIT and SIGPIPE
//   (output to a closed pipe) run the same sequence with the signal number
//   as the status, and ignores SIGHUP and SIGTSTP. From a signal the sequence uses only async-signal-safe steps
//   (the registered restore steps must be so too; then one write(2) of the
//   log entry, _exit), so it cannot deadlock against a console message or a
//   log entry that the signal interrupted, on whichever thread it lands.
//
//   Once one exit sequence has begun, a further terminating signal or a
//   concurrent signals() call does not start a second one: the first
//   finishes with its own status.
//
// Threads: any thread, and signal handlers. Registration takes no lock and
// allocates nothing (one fixed slot per kind of setting).
// Failure: none; restore steps ignore their own failures.
#pragma once

// The slots, in the order the exit sequence runs them.
enum exit_restore_slot { restore_console_slot, restore_line_slot, restore_slot_count };

// Makes restore the step of slot (replacing an earlier one). restore must
// be async-signal-safe and do nothing when there is nothing to put back.
void on_exit_restore(exit_restore_slot slot, void (*restore)());

[[noreturn]] void signals(int status);

// Installs the dispositions above; inherited by every child process.
void set_signal_dispositions();
