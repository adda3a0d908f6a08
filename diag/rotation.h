// Log rotation between the processes that share one log file.
//
// Principles of operation
//   The supervisor and the worker append to the same log path through
//   streams of their own and each keeps its own open time, so each may find
//   its day over. The log (log.h) rotates inside rotation_begin() ...
//   rotation_end(), which serialize rotation between the processes: the
//   first to rotate writes its "Rotate log" entry and moves the file aside;
//   the other, when its turn comes, sees rotated_by_other() and only
//   reopens the fresh file. So one day's rotation moves the file once and
//   both go on in the fresh file.
//
//   Callers: the log, holding its own lock, on any thread.
//   rotated_by_other() is also used by the exit entry, in signal context:
//   it is async-signal-safe.
// Failure: a lock that cannot be had leaves rotation unserialized (the
// check of the file at the path still prevents a second move); a refused
// rename warns "rename()" and the log goes on in the same file.
#pragma once

// True when the file at path is not the one open on fd: another process
// has already rotated it. False also when either cannot be looked at.
bool rotated_by_other(int fd, const char *path);

// Takes the rotation lock for the log at path; the returned value goes to
// rotation_end() (-1: no lock could be had).
int rotation_begin(const char *path);
void rotation_end(int lock);

// Renames path to path + ".old", replacing an older one.
void move_aside(const char *path);
