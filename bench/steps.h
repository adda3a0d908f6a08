// The steps of one connection in a thread-per-connection server, and the
// shared record in which shutterd-steps.so (steps.cpp, preloaded into the
// server) adds up where each connection's time goes. The benchmark maps the
// same file and reads the totals before and after a load run.
//
// The record is a plain file of one StepRecord; every field only grows (the
// preloaded library adds with atomic operations), so the difference of two
// readings is what happened between them. Layout shared by both sides, so
// both include this header.
#pragma once
#include <cstdint>

enum Step : int {
    // listener thread
    listener_wait,   // poll() on the listening socket (idle time included)
    listener_accept, // accept()
    listener_log,    // from accept's return to the thread start: address text and the log entry
    listener_log_write,  // of that, the write(2) of the entry
    listener_start,  // pthread_create()
    // handler thread
    handler_start,   // from pthread_create() called to the handler running (wall); the new
                     // thread's own CPU before it reached the handler
    handler_wait,    // poll() on the connection
    handler_read,    // read()
    handler_parse,   // from read's return to asking for the lock
    handler_lock,    // pthread_mutex_lock() of the state lock (waiting for it)
    handler_decide,  // from holding the lock to the first byte of the reply sent
    handler_reply,   // the send()s of the reply, up to the unlock
    handler_unlock,  // pthread_mutex_unlock()
    handler_ending,  // from the unlock to close(): whatever the server does to end the connection
                     // (shutting its sending side, waiting for the client's end)
    handler_close,   // close()
    handler_end,     // from close's return to the handler's return
    step_count
};

inline const char* step_name(int s) {
    static const char* const names[step_count] = {
        "listener: wait (poll, 1 s)", "listener: accept", "listener: log entry (address text, format, lock)",
        "listener: log entry, of it write(2)", "listener: thread start (pthread_create)",
        "handler: started (create → running)", "handler: wait (poll)", "handler: read", "handler: parse",
        "handler: lock wait", "handler: decision", "handler: reply (send)", "handler: unlock",
        "handler: after the reply, before close()", "handler: close", "handler: return"};
    return names[s];
}

constexpr int step_buckets = 24;  // wall time histogram: bucket k counts times below 2^k µs

struct StepTotals {
    uint64_t count;
    uint64_t wall_ns;
    uint64_t cpu_ns;  // the thread's CPU time (CLOCK_THREAD_CPUTIME_ID) within the step
    uint64_t hist[step_buckets];
};

struct StepRecord {
    StepTotals steps[step_count];
    uint64_t connections;  // handlers that reached their return
};
