/*
 * Serves one client from a background thread and keeps the first read of its request. That thread
 * alone writes received, so the text is settled only once finish() has joined it.
 */
#include "support/fake_service.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/net.h"

namespace t {

FakeService::FakeService(Play play) : port(unique_port()), listener(listen_on(port)) {
    thread = std::thread([this, play] {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return;
        int conn = accept(listener, nullptr, nullptr);
        if (conn < 0) return;
        pollfd q{conn, POLLIN, 0};
        char buf[256];
        ssize_t n = poll(&q, 1, 2000) == 1 ? read(conn, buf, sizeof buf) : -1;
        if (n > 0) received.assign(buf, static_cast<size_t>(n));
        play(conn, stop);
        close(conn);
    });
}

const std::string& FakeService::finish() {
    stop = true;
    if (thread.joinable()) thread.join();
    return received;
}

FakeService::~FakeService() {
    // Joining first keeps the thread from polling or accepting on a descriptor that is already
    // closed, whose number another open may have taken.
    finish();
    close(listener);
}

Play replies(std::vector<std::pair<double, std::string>> pieces) {
    return [pieces](int conn, const std::atomic<bool>&) {
        for (const auto& [delay, text] : pieces) {
            usleep(static_cast<useconds_t>(delay * 1e6));
            send(conn, text.data(), text.size(), MSG_NOSIGNAL);
        }
    };
}

}  // namespace t
