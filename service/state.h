// Shutter state: what the service knows of the shutters and what a client
// asked for, shared by the service loop (loop.h) and the request handlers
// (request.h).
//
// Invariants:
//   - pending_cmd, shutter_status and the text it points to are read and
//     written only with mutex held;
//   - mutex is taken before the log's own lock, never after it;
//   - the service loop alone writes shutter_status (after a successful
//     poll) and sets pending_cmd back to cmd_idle (once the controller has
//     acknowledged); handlers set pending_cmd and read shutter_status;
//   - handlers take mutex with lock_for_request(), and the service loop
//     calls let_requests_in() before each cycle, so a request that waited
//     through one cycle is not passed over by the next (the lock is not
//     fair; a late cycle starts 1 ms after the last);
//   - each worker starts with nothing pending and nothing polled.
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
