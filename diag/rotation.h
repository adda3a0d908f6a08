// Log rotation between the processes that share one log file.
//
// Principles of operation
//   The supervisor and the worker append to the same log path and each
//   keeps its own open time, so each may find its day over. They take turns
//   through a lock file of the log's own beside it, "<log>.lock" (mode
//   0600), opened once by rotation_setup() and inherited by the worker,
//   with POSIX record locks on it, which belong to a process: the log
//   (log.h) writes every entry holding it shared and rotates holding it
//   exclusive. The first process to rotate writes its "Rotate log" entry
//   and moves the file aside; the other, at its next entry, sees
//   rotated_by_other() and only reopens the fresh file. So one day's
//   rotation moves the file once, both go on in the fresh file, and no
//   entry lands in the file moved aside after its "Rotate log" entry.
//
//   Nothing here waits without bound on anything another process can hold:
//   a lock is only ever tried (F_SETLK), every millisecond. The other
//   process of the service (the one in this process group, which the
//   detach made) holds it for an entry's or a rotation's few system calls;
//   it is waited for OWN_WAIT_MS at most. Any other holder (a stranger:
//   only root or the service's user can open the file) for LOCK_WAIT_MS at
//   most; then the log goes on without the lock and relies on
//   rotated_by_other() alone, and later tries do not wait until a try
//   succeeds again, so a lock held for good costs one wait, not one per
//   entry. No lock file (the folder is not writable) means the same.
//
//   Callers: the log, holding its own lock, on any thread; and the exit
//   entry in signal context: every function but rotation_setup() is
//   async-signal-safe.
// Failure: a lock file that cannot be opened, or a lock not had in time,
// leaves rotation unserialized (the check of the file at the path still
// prevents a second move in all but a rotation at the very same moment);
// move_aside() reports a refused rename to its caller.
#pragma once

// How long a lock is tried before the log goes on without it: held by a
// stranger, held by the service's other process.
inline constexpr int LOCK_WAIT_MS = 50;
inline constexpr int OWN_WAIT_MS = 1000;

// Opens "<path>.lock" unless a lock file is open already (a rotation's
// reopening of the log keeps it: closing it would drop this process's
// locks). Any thread, never in signal context.
void rotation_setup(const char *path);

// Tries the lock, shared for an entry or exclusive for a rotation; true
// when held. Always followed by log_file_unlock().
bool log_file_lock(bool exclusive);
void log_file_unlock();

// True when the file at path is not the one open on fd: another process
// has already rotated it. False also when either cannot be looked at.
bool rotated_by_other(int fd, const char *path);

// Renames path to path + ".old" (the name cut at 4095 bytes), replacing an
// older one; 0, or the rename's error number.
int move_aside(const char *path);
