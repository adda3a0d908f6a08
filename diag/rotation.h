// Log rotation between the processes that share one log file.
//
// Principles of operation
//   The supervisor and its workers append to the same log path and each
//   keeps its own open time, so each may find its day over. They share a
//   small record in memory, mapped once by rotation_setup() in the
//   supervisor before the detach and inherited by every worker: the number
//   of rotations done so far (the generation), how many entries are being
//   written at this moment, and which process is rotating. An entry reads
//   them without a system call: entry_begin() counts itself in and sees
//   whether a rotation has begun or happened since the entry's process last
//   followed one. A rotation marks itself, waits until the entries counted
//   in are written, writes its "Rotate log" entry, moves the file aside and
//   counts a new generation. So one day's rotation moves the file once,
//   every process follows it at its next entry, and no entry lands in the
//   file moved aside after its "Rotate log" entry.
//
//   Rotations themselves take turns through a lock file of the log's own
//   beside it, "<log>.lock" (mode 0600), with a POSIX record lock, which the
//   kernel lets go when its process dies. Nothing here waits without bound
//   on anything another process can hold or leave behind: the lock is only
//   ever tried (F_SETLK), every millisecond, for OWN_WAIT_MS when the
//   service's other process holds it (the one in this process group, which
//   the detach made) and LOCK_WAIT_MS when a stranger does (only root or the
//   service's user can open the file), and then the rotation goes on
//   without it; a try that ran out of time against a stranger makes later
//   tries not wait until one succeeds again. A rotation waits OWN_WAIT_MS at
//   most for the entries counted in (one whose process was killed by SIGKILL
//   in the middle never ends; one that the exit sequence interrupted is
//   counted out by it), an entry as long for another process's rotation
//   (one killed in the middle is seen dead at once).
//
//   Callers: the log, holding its own lock, on any thread; and the exit
//   entry in signal context: every function but rotation_setup() is
//   async-signal-safe.
// Failure: a record that cannot be mapped leaves each process to find the
// other's rotation by the file at the log path (log.h looks once a second);
// a lock file that cannot be opened, or a lock not had in time, leaves
// rotations unserialized (the generation and the look at the file at the
// path still prevent a second move in all but a rotation at the very same
// moment); move_aside() reports a refused rename to its caller.
#pragma once

// How long a lock is tried before a rotation goes on without it: held by
// a stranger, held by the service's other process. The second is also the
// limit of the waits between a rotation and the entries.
inline constexpr int LOCK_WAIT_MS = 50;
inline constexpr int OWN_WAIT_MS = 1000;

// Maps the shared record (once per process tree) and opens "<path>.lock"
// unless a lock file for path is open already (a rotation keeps it:
// closing it would drop this process's lock). Any thread, never in signal
// context.
void rotation_setup(const char *path);

// The number of rotations done by any process of the service.
unsigned rotation_generation();

// Counts an entry in: true when no rotation is under way in another
// process and the generation is still generation. Always followed by
// entry_end(), also when false (the caller then follows the rotation and
// begins again).
bool entry_begin(unsigned generation);
void entry_end();

// The process is ending (the exit entry): the entries it has counted in,
// an entry that the exit interrupted among them, are counted out, so no
// later rotation of the other process waits for them.
void rotation_leave();

// Waits, for OWN_WAIT_MS at most, while another living process is
// rotating. Returns at once when none is.
void wait_for_rotation();

// Starts this process's rotation: tries the lock file's lock, marks the
// rotation, waits for the entries counted in. False (and nothing held)
// when the generation is no longer generation, because another process
// rotated meanwhile: the caller follows it instead. After true, always
// rotation_end(moved): moved counts a new generation.
bool rotation_begin(unsigned generation);
void rotation_end(bool moved);

// True while this process is between rotation_begin() and rotation_end()
// (the exit entry may have interrupted its rotation).
bool rotating_here();

// Renames path to path + ".old" (the name cut at 4095 bytes), replacing an
// older one; 0, or the rename's error number.
int move_aside(const char *path);
