// Test support for the Alpaca server: shutterd-alpaca as a process on
// ports of its own, and a client that calls it as an Alpaca client does.
//
// start_alpaca() runs the server with -p <service port> -P <http> -D
// <discovery>, its state directory (-S, used only where the machine has no
// machine id) in the given folder, and the extra options, its standard error in a file of the
// given folder, and waits until its HTTP port accepts. The Alpaca owns the
// process: stop_alpaca() (or the destructor) ends it by pid with SIGTERM.
// call() makes one request on the client's connection (kept alive between
// calls, as Alpaca clients keep it) and decodes a JSON reply. Every wait
// is bounded.
#pragma once
#include <httplib.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/rig.h"

namespace t {

using json = nlohmann::json;

struct Alpaca {
    Child proc;
    int http = 0;
    int discovery = 0;
    std::string err;  // the file holding its standard error
    std::vector<std::string> wrapper;  // run through this command (it execs the server: same pid)
};

// True when the server accepts on its HTTP port within 10 s; false at once
// when it ended (a.proc then holds its status).
bool start_alpaca(Alpaca& a, int service_port, const std::string& dir, const std::vector<std::string>& extra = {});
// SIGTERM, then the exit code (see exit_code), or the one it ended with
// already; -1 if it had to be killed.
int stop_alpaca(Alpaca& a);

struct Reply {
    int http = 0;      // 0: no reply at all
    json body;         // the JSON reply (null if the body is not JSON)
    std::string text;  // the body as it came
    std::string type;  // its Content-Type
};

// method "GET" (params in the query) or "PUT" (params as a form body).
Reply call(httplib::Client& c, const std::string& method, const std::string& path, const std::string& params = "");
// The member's call on dome 0.
Reply dome(httplib::Client& c, const std::string& method, const std::string& member, const std::string& params = "");

// A client of 127.0.0.1:port with keep-alive.
std::unique_ptr<httplib::Client> alpaca_client(int port);

// HTTP on raw sockets, for what a library client would not send.
struct Raw {
    int status = 0;  // 0: no reply
    std::string head, body;
};
// Reads one reply (its head, and a body of its Content-Length unless
// head_only: a reply to HEAD) from fd within seconds, taking first what in
// holds; what follows the reply stays in in.
Raw read_reply(int fd, std::string& in, double seconds = 5.0, bool head_only = false);
// Sends bytes on fd and reads one reply within seconds.
Raw talk(int fd, const std::string& bytes, double seconds = 5.0);
// One request on a connection of its own.
Raw once(int port, const std::string& bytes, double seconds = 5.0);
std::string get_request(const std::string& path);
std::string put_request(const std::string& path, const std::string& body);
// True when the peer has closed fd (read: end of file or reset).
bool closed_by_peer(int fd);
// A non-blocking socket connecting to 127.0.0.1:port from the loopback
// address from (127.x.y.z): with a timeout, connected within it; -1 when it
// fails.
int connect_from(const std::string& from, int port, double timeout = 0);

// The server for a daemon on the simulated controller (the rig), with a
// client of its own, and what a test reads of them.
const int NOT_IMPLEMENTED = 0x400, NOT_CONNECTED = 0x407, ACTION_NOT_IMPLEMENTED = 0x40C;
const int UNREACHABLE = 0x500, FOREIGN = 0x501;
const int OPEN = 0, CLOSED = 1, OPENING = 2, CLOSING = 3, ERROR = 4;

class Server : public DaemonTest {
protected:
    Alpaca alpaca;
    std::unique_ptr<httplib::Client> client;
    int no_service = unique_port();  // the service's port while there is none

    void TearDown() override {
        if (alpaca.proc.pid > 0) {
            EXPECT_EQ(stop_alpaca(alpaca), 0);
        }
        std::string err = read_file(alpaca.err);
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
        DaemonTest::TearDown();
    }

    void start_service(const RigStart& how = {}) {
        ASSERT_TRUE(start_daemon(rig, how));
        ASSERT_TRUE(wait_for([&] { return request(rig.port, "status\n") == "closed\n"; }, 15.0)) << log_text(rig);
    }

    // The server for the rig's service (or, without one, a port nobody has).
    void start_server(const std::vector<std::string>& extra = {}) {
        ASSERT_TRUE(start_alpaca(alpaca, rig.port ? rig.port : no_service, rig.dir.path, extra)) << read_file(alpaca.err);
        client = alpaca_client(alpaca.http);
    }

    Reply get(const std::string& member, const std::string& params = "") { return dome(*client, "GET", member, params); }
    Reply put(const std::string& member, const std::string& params = "") { return dome(*client, "PUT", member, params); }

    void connect() {
        Reply r = put("connect");
        ASSERT_EQ(r.http, 200) << r.text;
        ASSERT_EQ(r.body["ErrorNumber"], 0) << r.text;
        ASSERT_EQ(get("connected").body["Value"], true);
    }

    // The server says it on standard error within 6 s (its watcher tells
    // after its next poll, which may first wait out a dying worker).
    bool said(const std::string& text) {
        return wait_for([&] { return read_file(alpaca.err).find(text) != std::string::npos; }, 6.0);
    }

    int status() {
        Reply r = get("shutterstatus");
        EXPECT_EQ(r.body["ErrorNumber"], 0) << r.text;
        return r.body["Value"].is_number() ? r.body["Value"].get<int>() : -1;
    }

    // The statuses read every 0.25 s (changes only) until one of them is
    // until, or seconds (stretched by time_factor()) pass.
    std::vector<int> statuses_until(int until, double seconds) {
        std::vector<int> seen;
        for (double end = now() + slack(seconds); now() < end;) {
            int s = status();
            if (seen.empty() || seen.back() != s) seen.push_back(s);
            if (s == until) break;
            usleep(250000);
        }
        return seen;
    }
};

inline std::string text_of(const std::vector<int>& v) {
    std::string s;
    for (int x : v) s += std::to_string(x) + " ";
    return s;
}

}  // namespace t
