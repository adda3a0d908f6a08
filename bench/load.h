// Load client: the TCP client side of every benchmark measurement, always
// towards 127.0.0.1.
//
// run_load() keeps a fixed number of request connections in flight for a
// given time, spread over a few threads with one epoll set each; each "client"
// connects, sends the request, reads until the service closes, closes, and
// starts over. Every request is recorded with its wall-clock start and end.
// hold_idle() opens many connections that send nothing, for the memory
// figures. request_once() is the blocking single request used to probe a port.
//
// Failures of single requests (refused, reset, timed out, unexpected reply)
// are counted, not raised; a setup failure (no epoll set) ends the run with
// setup_failed set. Callers raise RLIMIT_NOFILE for large client counts.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Request {
    int64_t start_ns;  // just before connect()
    int64_t end_ns;    // when the service's close was read
};

struct LoadRun {
    int64_t begin_ns = 0;          // the window: requests were started within it
    int64_t end_ns = 0;
    std::vector<Request> done;     // requests answered with the expected reply
    int failed = 0;                // refused, reset, timed out or wrong reply
    int retransmitted = 0;         // answered, but TCP had to resend (a full listen queue)
    std::string bad_reply;         // the first unexpected reply, for the report
    bool setup_failed = false;
};

// Runs `clients` concurrent request loops against port for `seconds`, on
// `threads` threads (at most one per client), each client sending `request`
// and expecting exactly `expected` before the close. After the window no new
// request starts; those in flight finish (at most 10 s each).
LoadRun run_load(int port, const std::string& request, const std::string& expected, int clients, int threads,
                 double seconds);

struct IdleHold {
    std::vector<int> fds;  // connected sockets, still open
    int failed = 0;        // connections that could not be made in time
};

// Opens n connections to port that send nothing, within timeout seconds.
// accepted() tells how many the service has taken so far; connections are
// opened only while fewer than max_unaccepted are waiting for it, so a short
// listen backlog paces the client instead of dropping connection attempts
// (which the kernel would retry only a second or more later).
IdleHold hold_idle(int port, int n, double timeout, const std::function<int()>& accepted, int max_unaccepted);
// Returns how many of the held sockets the peer has closed (or reset) by now.
int closed_by_peer(const IdleHold& hold);
void release(IdleHold& hold);

// Connects, sends text, reads until the service closes or timeout seconds
// pass; returns what was read, or "" with ok=false when the port did not
// accept or the exchange failed.
std::string request_once(int port, const std::string& text, double timeout, bool& ok);

// How many TCP segments with data each of n replies to text came in (the
// client's TCP_INFO after the service's close): the largest and the mean;
// both 0 when no request was answered.
struct Segments {
    int most = 0;
    double mean = 0;
};
Segments reply_segments(int port, const std::string& text, int n);
