// Test support for the Alpaca server: shutterd-alpaca as a process on
// ports of its own, and a client that calls it as an Alpaca client does.
//
// start_alpaca() runs the server with -p <service port> -P <http> -D
// <discovery> and the extra options, its standard error in a file of the
// given folder, and waits until its HTTP port accepts. The Alpaca owns the
// process: stop_alpaca() (or the destructor) ends it by pid with SIGTERM.
// call() makes one request on the client's connection (kept alive between
// calls, as Alpaca clients keep it) and decodes a JSON reply. Every wait
// is bounded.
#pragma once
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"

namespace t {

using json = nlohmann::json;

struct Alpaca {
    Child proc;
    int http = 0;
    int discovery = 0;
    std::string err;  // the file holding its standard error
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

}  // namespace t
