// The log's bounded waits, all of them, and the relation that keeps one
// day's rotation a single move of the file. No wait of the log is without
// bound; each ends in the step named beside it.
//
// Relation: whoever waits on a rotation in progress (an entry of another
// process, or another process's rotation waiting for the lock file) waits
// at least twice as long as that rotation may wait for the entries counted
// in. A rotation holds the lock and its mark for ENTRIES_WAIT_MS plus the
// move itself (a rename, an open, one write); the other half of the margin
// is for the move, so a waiter sees the rotation end and follows it. A
// waiter that gave up first would rotate beside it (the second move
// replaces the day just moved aside) or write after its "Rotate log" line.
//
// The exit entry's wait is shorter than any of these: the process ends
// promptly, so the exit entry may run beside a thread of its own process
// that is inside a rotation's wait. One rotation per process at a time is
// claimed (rotation.h), so it then follows instead of rotating a second time.
//
// So an entry takes at most ROTATION_WAIT_MS + OWN_LOCK_WAIT_MS +
// ENTRIES_WAIT_MS (2.5 s), and that only while another process of the
// service is stopped or stuck in the middle of the log; otherwise a rotation
// takes milliseconds and so do the waits on it.
#pragma once

// A rotation waits this long for the entries counted in by other processes,
// then moves the file without them. An entry is one write(2); one counted
// in this long belongs to a process that is stopped or stuck. (A killed
// process's entries are cleared when it is reaped: log_process_ended().)
inline constexpr int ENTRIES_WAIT_MS = 500;

// An entry waits this long for another process's rotation to end, then
// writes anyway (and does not wait for that process again).
inline constexpr int ROTATION_WAIT_MS = 1000;

// A rotation tries the lock file's lock this long while the service's other
// process holds it, then rotates without it.
inline constexpr int OWN_LOCK_WAIT_MS = 1000;

// The same while a stranger holds it (any process but the service's own).
inline constexpr int STRANGER_LOCK_WAIT_MS = 50;

// The exit entry waits this long for an entry that another thread of its
// process is writing, then writes its own.
inline constexpr int EXIT_WAIT_MS = 100;

static_assert(ROTATION_WAIT_MS >= 2 * ENTRIES_WAIT_MS, "an entry must outwait a rotation");
static_assert(OWN_LOCK_WAIT_MS >= 2 * ENTRIES_WAIT_MS, "a rotation must outwait the other's rotation");
static_assert(EXIT_WAIT_MS < ENTRIES_WAIT_MS, "the exit is prompt: it does not wait for a rotation");
