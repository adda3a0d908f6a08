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
//   Each worker starts with nothing pending and nothing polled.
// Failure: none.
#pragma once
#include <pthread.h>

enum { cmd_open = 0, cmd_close = 1, cmd_idle = 2 };

extern pthread_mutex_t mutex;        // the one lock over the shutter state
extern int pending_cmd;              // cmd_open, cmd_close or cmd_idle
extern const char *shutter_status;  // last polled state text, or null
