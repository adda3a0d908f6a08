// Test support: a stand-in for the service on 127.0.0.1, for clients.
//
// A FakeService listens on a port of its own (unique_port()) and serves one
// connection from a thread: it accepts (within 5 s), reads the request once
// (within 2 s) and then runs its Play on the connection, which it closes
// when the play returns. finish() tells the play to stop (a play that waits
// must watch stop and give up within 10 s by itself), joins the thread and
// hands back the request as read. The destructor finishes and closes the
// listening socket.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace t {

// What the stand-in does with an accepted connection once it has read the
// request.
using Play = std::function<void(int conn, const std::atomic<bool>& stop)>;

struct FakeService {
    int port;
    int listener;
    std::string received;
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit FakeService(Play play);
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;
    const std::string& finish();
    ~FakeService();
};

// A play that sends each text after its delay in seconds, then closes.
Play replies(std::vector<std::pair<double, std::string>> pieces);

}  // namespace t
