#include "alpaca_server.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/net.h"

namespace t {

bool start_alpaca(Alpaca& a, int service_port, const std::string& dir, const std::vector<std::string>& extra) {
    if (!a.http) a.http = unique_port();
    if (!a.discovery) a.discovery = unique_port();
    a.err = dir + "/alpaca.err";
    std::vector<std::string> argv{ALPACA_BIN, "-p", std::to_string(service_port), "-P", std::to_string(a.http),
                                  "-D", std::to_string(a.discovery), "-S", dir + "/alpaca-state"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.begin(), a.wrapper.begin(), a.wrapper.end());
    SpawnOptions opt;
    opt.pipe_stdout = opt.pipe_stderr = false;
    int fd = open(a.err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    opt.stderr_fd = fd;
    a.proc = spawn(argv, opt);
    close(fd);
    return wait_for([&] { return port_open(a.http) || wait_exit(a.proc, 0); }, 10.0) && port_open(a.http);
}

int stop_alpaca(Alpaca& a) {
    if (a.proc.pid < 0) return -1;
    if (wait_exit(a.proc, 0)) return exit_code(a.proc);
    kill(a.proc.pid, SIGTERM);
    if (!wait_exit(a.proc, 10.0)) {
        stop(a.proc, SIGKILL);
        return -1;
    }
    return exit_code(a.proc);
}

Reply call(httplib::Client& c, const std::string& method, const std::string& path, const std::string& params) {
    httplib::Result r = method == "GET" ? c.Get(params.empty() ? path : path + "?" + params)
                                        : c.Put(path, params, "application/x-www-form-urlencoded");
    Reply reply;
    if (!r) return reply;
    reply.http = r->status;
    reply.text = r->body;
    reply.type = r->get_header_value("Content-Type");
    reply.body = json::parse(r->body, nullptr, false);
    if (reply.body.is_discarded()) reply.body = nullptr;
    return reply;
}

Reply dome(httplib::Client& c, const std::string& method, const std::string& member, const std::string& params) {
    return call(c, method, "/api/v1/dome/0/" + member, params);
}

std::unique_ptr<httplib::Client> alpaca_client(int port) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    c->set_connection_timeout(5);
    c->set_read_timeout(10);
    return c;
}

}  // namespace t
