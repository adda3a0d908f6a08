// Log rotation between the processes that share one log file (the
// supervisor and its worker), for diag/log.cpp only.
//
// Owns a record in memory shared by the processes (mapped by
// rotation_setup() before the first fork, inherited by every child): the
// rotations done so far (the generation), each process's count of entries
// being written, and which process is rotating. Reading it costs no system
// call. And a lock file "<log>.lock" (mode 0600) whose record lock makes
// the rotations of the processes take turns; the kernel lets it go when its
// process dies.
//
// Invariants: one day's rotation moves the file once; no entry lands in the
// file moved aside after its "Rotate log" line; a process rotates once at a
// time, whichever of its threads (or a signal handler that interrupted one)
// comes to it. Every wait is bounded (diag/log_waits.h).
//
// Threads: the log calls these holding its own lock, on any thread, and
// the exit entry in signal context: all but rotation_setup() and
// rotation_process_ended() are async-signal-safe.
//
// Failure: an unmapped record leaves each process to find the other's
// rotation by the file at the log path (the log looks once a second); a lock
// file that cannot be opened, or a lock not had in time, leaves rotations
// unserialized but for the generation check; move_aside() returns the
// rename's error number.
#pragma once
#include <sys/types.h>

// Maps the shared record (once per process tree) and opens "<path>.lock"
// unless it is open already for path. Never in signal context.
void rotation_setup(const char *path);

// The number of rotations done by any process of the service.
unsigned rotation_generation();

// Counts an entry in: true when no other process is rotating and the
// generation is still generation. Always followed by entry_end(), also
// when false (the caller follows the rotation and begins again).
bool entry_begin(unsigned generation);
void entry_end();

// The exit entry: this process's entries, one the exit interrupted among
// them, are counted out.
void rotation_leave();

// The process pid has ended and been reaped: its count of entries and its
// mark of a rotation are cleared, so no rotation waits for them.
void rotation_process_ended(pid_t pid);

// Waits while another living process is rotating (bounded). At once when
// none is.
void wait_for_rotation();

// Starts this process's rotation: claims it, tries the lock, marks it,
// waits for the other processes' entries. False, holding nothing, when
// another thread of this process is rotating or another process rotated
// meanwhile: the caller follows instead. After true, always
// rotation_end(moved); moved counts a new generation.
bool rotation_begin(unsigned generation);
void rotation_end(bool moved);

// True while this process has claimed a rotation (the exit entry may have
// interrupted it).
bool rotating_here();

// Renames path to path + ".old" (the name cut at 4095 bytes), replacing an
// older one; 0, or the rename's error number.
int move_aside(const char *path);
