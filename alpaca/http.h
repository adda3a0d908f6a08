// http: the Alpaca server's HTTP/1.1 front: its listening sockets, every
// connection, the reading of requests under limits, and the threads that
// answer them.
//
// One thread (http_serve's) holds every connection, non-blocking, in one
// poll() set: a connection costs a buffer, never a thread, so no number of
// idle, slow or kept-alive connections holds another client back. What a
// connection may hold is bounded (the limits below and in
// alpaca/http_request.h): a request has request_time from the connection's
// accept, or on a kept-alive connection from its first byte, to arrive
// (408); a kept-alive connection idle for idle_time is closed. The table
// holds max_connections (lowered to fit the process's descriptor limit),
// and one client address (an IPv6 one by its /64) the per-address cap of
// http_serve(); beyond either, the connection held longest without a
// complete request makes room (one of that address beyond its cap),
// whatever its stage. A request that is not HTTP, or breaks a limit, is
// refused with a plain-text reason and the connection closed.
//
// Requests are answered one at a time per connection, in order: at once on
// the serving thread, but for those the waits() predicate names (they may
// wait on the service), which go to a few worker threads, so that a slow
// one never delays the others. handle must therefore never block but for
// those. At most answering_max of those (a quarter of the table, if less)
// are under way at once; beyond, a request that would wait is answered 503
// with Retry-After, and no connection waiting on a worker is ever in the
// way of a new client.
//
// Threads: http_listen() and http_serve() from main(), once; waits then runs
// on the serving thread, handle there and on the workers, several at once.
//
// Failure: http_listen() as below; http_serve() never returns: a connection
// that fails is closed, an accept that fails (no descriptor left) leaves the
// client in the kernel's queue until one is free.
#pragma once
#include <cstddef>
#include <string>

#include "alpaca/http_request.h"

constexpr double request_time = 10;   // seconds for a request to arrive
constexpr double idle_time = 60;      // seconds a kept-alive connection may wait for its next request
constexpr double write_time = 10;     // seconds a reply may take to be taken by the client
constexpr size_t max_connections = 1000;
constexpr size_t answering_max = 64;  // requests under way on the workers

struct http_response {
    int status = 200;
    std::string type;     // Content-Type
    std::string body;
    http_params headers;  // more header fields (Allow of a 405)
};

// Binds port on every IPv4 address (required) and on every IPv6 address
// (where the host has IPv6). False with errno set when the IPv4 port cannot
// be taken; *ipv6 tells whether the IPv6 one was.
bool http_listen(int port, bool *ipv6);

// Serves the bound port for good. handle answers a request; waits says
// whether it may wait on something slow; per_address is the connections one
// client address may hold (at least 1).
void http_serve(http_response (*handle)(const http_request &), bool (*waits)(const http_request &),
                size_t per_address);
