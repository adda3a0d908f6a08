/*
 * Holds the shared shutter state and counts the requests blocked on its lock, so that the service
 * loop can see them and hold back.
 */
#include "service/state.h"

#include <unistd.h>

#include <atomic>

#include "diag/dtime.h"

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
int pending_cmd = cmd_idle;
const char *shutter_status = nullptr;

static std::atomic<int> requests_waiting{0};
static const double LET_IN_LIMIT = 0.05;  // s a cycle may wait for waiting requests

void lock_for_request() {
    requests_waiting++;
    pthread_mutex_lock(&mutex);
    requests_waiting--;
}

void let_requests_in() {
    if (requests_waiting == 0) return;
    // The limit keeps a steady stream of requests from delaying the controller cycle indefinitely.
    double end = dtime() + LET_IN_LIMIT;
    while (requests_waiting > 0 && dtime() < end) pause_for(0.0001);
}
