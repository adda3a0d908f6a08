// service_link: requests to the service on a thread of their own, answers on the event loop's thread.
#include "indi/service_link.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <eventloop.h>

#include "diag/dtime.h"

namespace {

struct request {
    link_ask_kind kind;
    uint64_t id;
    std::string host, port;
};

// Made once and never destroyed: the detached thread may still use it while the process exits.
struct link_state {
    std::mutex lock;
    std::condition_variable asked;
    std::deque<request> requests;  // under lock
    std::deque<link_answer> answers;  // under lock
    int wake[2] = {-1, -1};        // the thread writes a byte per answer; the loop reads them
    uint64_t last_id = 0;          // the loop's thread only
    void (*deliver)(const link_answer &) = nullptr;
};

link_state *L = nullptr;

[[noreturn]] void fail(const char *what) {
    perror(what);
    exit(1);
}

link_answer answer(const request &r) {
    link_answer a{r.kind, r.id, state_unreachable, -1, dtime(), 0};
    if (r.kind != ask_status)
        a.taken = client_command(r.host.c_str(), r.port.c_str(), r.kind == ask_open ? "open" : "close", request_limit);
    else
        a.state = client_checked_status(r.host.c_str(), r.port.c_str(), request_limit);
    a.at = dtime();
    return a;
}

void serve() {
    for (;;) {
        request r;
        {
            std::unique_lock<std::mutex> hold(L->lock);
            L->asked.wait(hold, [] { return !L->requests.empty(); });
            r = L->requests.front();
            L->requests.pop_front();
        }
        link_answer a = answer(r);
        {
            std::lock_guard<std::mutex> hold(L->lock);
            L->answers.push_back(a);
        }
        char byte = 1;
        while (write(L->wake[1], &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

// The event loop: the pipe is readable; every answer that came is delivered.
void answers_ready(int fd, void *) {
    char bytes[64];
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    for (;;) {
        link_answer a;
        {
            std::lock_guard<std::mutex> hold(L->lock);
            if (L->answers.empty()) return;
            a = L->answers.front();
            L->answers.pop_front();
        }
        L->deliver(a);
    }
}

}  // namespace

void link_start(void (*deliver)(const link_answer &)) {
    L = new link_state;
    L->deliver = deliver;
    if (pipe2(L->wake, O_CLOEXEC | O_NONBLOCK) != 0) fail("indi_shutterd_dome: pipe");
    addCallback(L->wake[0], answers_ready, nullptr);
    try {
        std::thread(serve).detach();
    } catch (const std::system_error &) {
        fail("indi_shutterd_dome: request thread");
    }
}

uint64_t link_ask(link_ask_kind kind, const char *host, const char *port) {
    uint64_t id = ++L->last_id;
    {
        std::lock_guard<std::mutex> hold(L->lock);
        L->requests.push_back({kind, id, host, port});
    }
    L->asked.notify_one();
    return id;
}
