/*
 * Runs the server as a child process and talks to it in two ways. Through an httplib client,
 * dome() builds a path and call() turns the result into a Reply. On raw sockets, once() connects
 * and hands over to talk(), which sends the bytes and lets read_reply() cut one reply out of the
 * stream. A started process stays in its Alpaca record, which stop_alpaca() later uses to end it.
 */
#include "alpaca_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/net.h"

namespace t {

bool start_alpaca(Alpaca& a, int service_port, const std::string& dir, const std::vector<std::string>& extra) {
    // Ports already set are kept, so starting the same record again reuses its ports.
    if (!a.http) a.http = unique_port();
    if (!a.discovery) a.discovery = unique_port();
    a.err = dir + "/alpaca.err";
    std::vector<std::string> argv{ALPACA_BIN, "-p", std::to_string(service_port), "-P", std::to_string(a.http),
                                  "-D", std::to_string(a.discovery), "-S", dir + "/alpaca-state"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.begin(), a.wrapper.begin(), a.wrapper.end());
    SpawnOptions opt;
    opt.pipe_stdout = opt.pipe_stderr = false;
    // O_APPEND keeps the output of an earlier start in the same folder.
    int fd = open(a.err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    opt.stderr_fd = fd;
    a.proc = spawn(argv, opt);
    close(fd);
    // The wait ends on either event, an open port or an ended process; the second port check tells
    // which one it was.
    return wait_for([&] { return port_open(a.http) || wait_exit(a.proc, 0); }, 10.0) && port_open(a.http);
}

int stop_alpaca(Alpaca& a) {
    if (a.proc.pid < 0) return -1;
    // A process that has already ended gets no signal, just its code read.
    if (wait_exit(a.proc, 0)) return exit_code(a.proc);
    kill(a.proc.pid, SIGTERM);
    if (!wait_exit(a.proc, 10.0)) {
        stop(a.proc, SIGKILL);
        return -1;
    }
    return exit_code(a.proc);
}

Reply call(httplib::Client& c, const std::string& method, const std::string& path, const std::string& params) {
    // params is joined as given, so the caller does any escaping.
    httplib::Result r = method == "GET" ? c.Get(params.empty() ? path : path + "?" + params)
                                        : c.Put(path, params, "application/x-www-form-urlencoded");
    Reply reply;
    if (!r) return reply;
    reply.http = r->status;
    reply.text = r->body;
    reply.type = r->get_header_value("Content-Type");
    reply.body = json::parse(r->body, nullptr, false);
    // A null json can be indexed and yields null, where a discarded value would throw.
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

Raw read_reply(int fd, std::string& in, double seconds, bool head_only) {
    Raw r;
    // The buffer is examined before the clock, so a reply already complete in it is returned even
    // with seconds at 0.
    for (double end = now() + seconds;;) {
        size_t head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            std::string head = in.substr(0, head_end);
            size_t at = head.find("Content-Length: ");
            // With head_end 40 and a Content-Length of 5, need is 40 + 4 + 5 = 49. Without that
            // header the body counts as empty.
            size_t need = head_end + 4 + (head_only || at == std::string::npos ? 0 : std::stoul(head.substr(at + 16)));
            if (in.size() >= need) {
                r.head = head;
                r.body = in.substr(head_end + 4, need - head_end - 4);
                // The code follows the 9 characters of "HTTP/1.1 ".
                r.status = std::stoi(head.substr(9, 3));
                in.erase(0, need);
                return r;
            }
        }
        if (now() >= end) return r;
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 100 ms brings the loop back to the deadline check.
        if (poll(&p, 1, 100) != 1) continue;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return r;
        in.append(buf, static_cast<size_t>(n));
    }
}

Raw talk(int fd, const std::string& bytes, double seconds) {
    // With empty bytes nothing is sent and the call just reads.
    if (!bytes.empty() && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return {};
    std::string in;
    return read_reply(fd, in, seconds);
}

Raw once(int port, const std::string& bytes, double seconds) {
    int fd = connect_tcp(port, seconds);
    if (fd < 0) return {};
    // seconds is given to the connect and then afresh to the reply.
    Raw r = talk(fd, bytes, seconds);
    close(fd);
    return r;
}

std::string get_request(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

std::string put_request(const std::string& path, const std::string& body) {
    return "PUT " + path + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool closed_by_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char buf[512];
    ssize_t n;
    // End of file comes after any unread data, so that data is read and dropped first; EAGAIN then
    // means the connection is still open.
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    return n == 0 || (n < 0 && errno != EAGAIN);
}

int connect_from(const std::string& from, int port, double timeout) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The source port stays 0, so the kernel picks one. EINPROGRESS is the normal result of a
    // non-blocking connect.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    // Without a timeout the connection may still be in progress on return.
    if (timeout <= 0) return fd;
    pollfd p{fd, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    // A failed connect also makes the socket writable, so SO_ERROR decides.
    if (poll(&p, 1, static_cast<int>(timeout * 1000)) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0)
        return fd;
    close(fd);
    return -1;
}

}  // namespace t
