// Shutter state: what the service knows of the shutters and what a client
// asked for, shared between the service loop and the request handlers.
//
// Principles of operation
//   The service loop (loop.h) owns the controller and writes shutter_status
//   after each successful poll and pending_cmd back to cmd_idle once the
//   controller acknowledged a command; the request handlers (request.h) set
//   pending_cmd and read shutter_status. Every read and write of both, and
//   of the text shutter_status points to, happens with mutex held. mutex is
//   taken before the log's own lock, never after it.
//
//   The lock is not fair: a cycle that overran its 2 s starts the next one
//   1 ms after it let go, and a request woken meanwhile may not have run
//   yet, so it would wait through both. Request handlers therefore take it
//   with lock_for_request(), which counts them while they wait, and the
//   service loop calls let_requests_in() before each cycle: it lets the
//   counted requests have the lock first, for at most 50 ms.
//
//   Each worker starts with nothing pending and nothing polled.
// Failure: none.
#pragma once
#include <pthread.h>

enum { cmd_open = 0, cmd_close = 1, cmd_idle = 2 };

extern pthread_mutex_t mutex;        // the one lock over the shutter state
extern int pending_cmd;              // cmd_open, cmd_close or cmd_idle
extern const char *shutter_status;  // last polled state text, or null

// pthread_mutex_lock(&mutex), counted as a waiting request until it holds.
void lock_for_request();

// Returns once no request waits for mutex, or after 50 ms.
void let_requests_in();
