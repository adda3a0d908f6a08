// http: the Alpaca server's HTTP/1.1 front: its listening sockets, every
// connection, the reading of requests under limits, and the threads that
// answer them.
//
// One thread (http_serve's) holds every connection, non-blocking, in one
// poll() set: a connection costs a buffer, never a thread, so no number of
// idle, slow or kept-alive connections holds another client back. What a
// connection may hold is bounded (the limits below): a request that takes
// longer than request_time to arrive is answered 408 and closed; a kept-alive
// connection idle for idle_time is closed; beyond max_connections (lowered to
// fit the process's descriptor limit) the connection idle longest is closed
// to make room, or else the one whose request has been arriving longest. A
// header over head_max bytes or over header_max lines is answered 431, a
// body over body_max 413, a body without a Content-Length (chunked) 411, a
// request that is not HTTP 400, each with a plain-text reason, and closed. A
// request without a body (a PUT without Content-Length too) has an empty one.
//
// Requests are answered one at a time per connection, in order: at once on
// the serving thread, but for those the waits() predicate names (they may
// wait on the service), which go to a few worker threads, so that a slow
// one never delays the others. handle must therefore never block but for
// those.
//
// Threads: http_listen() and http_serve() from main(), once; waits then runs
// on the serving thread, handle there and on the workers, several at once.
//
// Failure: http_listen() as below; http_serve() never returns: a connection
// that fails is closed, an accept that fails (no descriptor left) leaves the
// client in the kernel's queue until one is free.
#pragma once
#include <string>
#include <utility>
#include <vector>

constexpr size_t head_max = 8192;     // request line and header lines, bytes
constexpr size_t header_max = 64;     // header lines
constexpr size_t body_max = 4096;     // a body: no Alpaca call needs more than a few form fields
constexpr double request_time = 10;   // seconds from a request's first byte to its last
constexpr double idle_time = 60;      // seconds a kept-alive connection may wait for its next request
constexpr double write_time = 10;     // seconds a reply may take to be taken by the client
constexpr size_t max_connections = 1000;

using http_params = std::vector<std::pair<std::string, std::string>>;

struct http_request {
    std::string method;  // as sent (case-sensitive)
    std::string path;    // the target up to '?', as sent
    std::string query;   // after '?', not decoded
    http_params headers; // names as sent
    std::string body;
};

struct http_response {
    int status = 200;
    std::string type;  // Content-Type
    std::string body;
};

// An application/x-www-form-urlencoded text (a query or a body) decoded:
// '+' is a space, %XX a byte (kept as it is when not two hex digits).
// Names and values may hold any bytes, valid UTF-8 or not.
http_params http_form(const std::string &text);

// The first header of that name, any case; empty when there is none.
std::string http_header(const http_request &r, const char *name);

// Binds port on every IPv4 address (required) and on every IPv6 address
// (where the host has IPv6). False with errno set when the IPv4 port cannot
// be taken; *ipv6 tells whether the IPv6 one was.
bool http_listen(int port, bool *ipv6);

// Serves the bound port for good. handle answers a request; waits says
// whether it may wait on something slow.
void http_serve(http_response (*handle)(const http_request &), bool (*waits)(const http_request &));
