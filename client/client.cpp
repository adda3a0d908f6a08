// client: one plain-form request to shutterd under one time limit.
#include "client/client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "diag/dtime.h"

// No reply of the service comes near this; a peer that sends more is not
// the service, and what it sent is not kept beyond it.
static constexpr size_t reply_limit = 4096;

// Waits until fd reports one of events (or an error, which the next call on
// it then returns) before deadline; false when the time ran out or poll
// failed.
static bool wait_ready(int fd, short events, double deadline) {
    for (;;) {
        double left = deadline - dtime();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(std::min(left, 3600.0) * 1000) + 1);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// A connected non-blocking socket to one address, or -1.
static int connect_one(const addrinfo *ai, double deadline) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) return -1;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno == EINPROGRESS && wait_ready(fd, POLLOUT, deadline)) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
    }
    close(fd);
    return -1;
}

// Tries every address of host:port in the resolver's order; -1 when none
// took the connection in time or the names did not resolve.
static int connect_any(const char *host, const char *port, double deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0) return -1;
    int fd = -1;
    for (const addrinfo *ai = list; ai && fd < 0 && dtime() < deadline; ai = ai->ai_next) fd = connect_one(ai, deadline);
    freeaddrinfo(list);
    return fd;
}

static bool send_all(int fd, std::string_view text, double deadline) {
    while (!text.empty()) {
        ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n > 0) {
            text.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait_ready(fd, POLLOUT, deadline)) return false;
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Reads until the peer closes (or reply_limit bytes have come); false on a
// reset, another error or the deadline.
static bool read_reply(int fd, std::string *reply, double deadline) {
    char buf[1024];
    while (reply->size() < reply_limit) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            reply->append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno == EAGAIN) {
            if (!wait_ready(fd, POLLIN, deadline)) return false;
        } else if (errno != EINTR) {
            return false;
        }
    }
    reply->resize(reply_limit);
    return true;
}

int client_request(const char *host, const char *port, const char *command, double timeout, std::string *reply) {
    double deadline = dtime() + timeout;
    reply->clear();
    int fd = connect_any(host, port, deadline);
    if (fd < 0) return -1;
    bool done = send_all(fd, std::string(command) + "\n", deadline) && read_reply(fd, reply, deadline);
    close(fd);
    if (done) return 0;
    reply->clear();
    return -1;
}

// The reply without the copy of the request that a service run with
// --echo sends first.
static std::string_view answer_to(std::string_view request, std::string_view reply) {
    if (reply.starts_with(request)) reply.remove_prefix(request.size());
    return reply;
}

static const char *const state_words[] = {"opened", "closed", "intermediate", "unknown", "unreachable", "foreign"};

shutter_state decode_status(const std::string &reply) {
    std::string_view answer = answer_to("status\n", reply);
    if (answer.empty()) return state_unknown;
    for (shutter_state s : {state_opened, state_closed, state_intermediate}) {
        if (answer == std::string(state_words[s]) + "\n") return s;
    }
    return state_foreign;
}

shutter_state client_status(const char *host, const char *port, double timeout) {
    std::string reply;
    if (client_request(host, port, "status", timeout, &reply) != 0) return state_unreachable;
    return decode_status(reply);
}

const char *state_word(shutter_state s) { return state_words[s]; }

// 0 when the answer to command (after its echo) is expected, 1 when it is
// another text, -1 when unreachable or there was no reply at all.
static int ask(const char *host, const char *port, const char *command, std::string_view expected, double timeout) {
    std::string reply;
    if (client_request(host, port, command, timeout, &reply) != 0 || reply.empty()) return -1;
    return answer_to(std::string(command) + "\n", reply) == expected ? 0 : 1;
}

int client_command(const char *host, const char *port, const char *command, double timeout) {
    return ask(host, port, command, "OK\n", timeout);
}

// No command is in it, so the service answers with the list and changes nothing.
int client_identify(const char *host, const char *port, double timeout) {
    return ask(host, port, "hello", "Commands: open, close, status", timeout);
}

shutter_state client_checked_status(const char *host, const char *port, double timeout) {
    shutter_state s = client_status(host, port, timeout);
    if (s != state_unknown) return s;
    int who = client_identify(host, port, timeout);
    return who == 0 ? state_unknown : who > 0 ? state_foreign : state_unreachable;
}

static bool window_over(const shutter_follow *f, double at) { return at - f->taken >= follow_seen; }

static follow_step send_again(shutter_follow *f, double at) {
    f->taken = at;
    f->lost = false;
    return follow_resend;
}

follow_step follow_status(shutter_follow *f, shutter_state seen, double at) {
    if (seen == f->target) return follow_reached;
    bool closing = f->target == state_closed;
    switch (seen) {
    case state_foreign:
        return follow_foreign;
    case state_unreachable:
        f->lost = true;
        return follow_moving;
    case state_unknown:
        f->lost = true;
        return closing || !f->moved ? send_again(f, at) : follow_moving;
    case state_intermediate:
        f->moved = true;
        return closing && f->lost ? send_again(f, at) : follow_moving;
    default:  // the other end
        break;
    }
    if (!closing && f->moved) return f->lost || window_over(f, at) ? follow_unconfirmed : follow_moving;
    if (f->lost) return send_again(f, at);
    if (!window_over(f, at)) return follow_moving;
    if (closing && f->settled && f->moved) return follow_overtaken;
    f->settled = true;
    f->moved = false;
    return send_again(f, at);
}

bool follow_unheeded(const shutter_follow &f) { return f.settled && !f.moved; }
