// Fuzz target: the request path, any bytes from a client to the answer.
//
// Input: one flag byte, then the bytes the client sends.
//   flag & 1      --echo is set
//   (flag >> 1)&3 the last polled state: none yet, "opened\n", "closed\n",
//                 "intermediate\n"
// Seeds are readable when the flag is a digit '0'..'7'.
//
// Each input is checked twice against a model written here from the rules
// of request handling:
//   1. command_text() on the request buffer (find_token, classify): the
//      command text lies inside the request, HTTP mode holds exactly when a
//      token follows "GET" or else "POST", at most one byte changes (a blank
//      becomes the token's end), and classify() picks the first of "open",
//      "close", "status" in the command text;
//   2. serve_connection() itself on one end of a socket pair, the request
//      written to the other end and the write side shut: the bytes that come
//      back are exactly the expected echo and answer, with the HTTP header in
//      HTTP mode, or nothing for an empty request; pending_cmd is set by open
//      and close only.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "service/request.h"
#include "service/state.h"

namespace {

const size_t READ_LIMIT = 10239;  // one read of the handler
const char *const STATES[] = {nullptr, "opened\n", "closed\n", "intermediate\n"};

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "request fuzz: %s\n", what);
    abort();
}
void check(bool ok, const char *what) {
    if (!ok) fail(what);
}

// The token after the first keyword, as [start, end) offsets into text; npos
// when there is none.
struct Token {
    size_t start = std::string_view::npos, end = 0;
    bool found() const { return start != std::string_view::npos; }
};

Token model_token(std::string_view text, std::string_view keyword) {
    Token t;
    size_t at = text.find(keyword);
    if (at == std::string_view::npos) return t;
    size_t p = at + keyword.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '\r')) p++;
    if (p >= text.size()) return t;
    t.start = p;
    size_t blank = text.find(' ', p);
    t.end = blank == std::string_view::npos ? text.size() : blank;
    return t;
}

request_kind model_kind(std::string_view cmd) {
    if (cmd.find("open") != std::string_view::npos) return req_open;
    if (cmd.find("close") != std::string_view::npos) return req_close;
    if (cmd.find("status") != std::string_view::npos) return req_status;
    return req_other;
}

std::string framed(bool http, const std::string &body) {
    if (!http) return body;
    return "HTTP/2.0 200 OK\r\n"
           "Access-Control-Allow-Origin: *\r\n"
           "Access-Control-Allow-Methods: GET, POST\r\n"
           "Access-Control-Allow-Credentials: true\r\n"
           "Content-type: text/plain\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Expected {
    bool http = false;
    std::string cmd;  // the command text
    request_kind kind = req_other;
};

// The first check: the parsing functions on the request buffer.
Expected check_parse(std::string_view sent) {
    std::string_view got = sent.substr(0, READ_LIMIT);
    std::string_view text = got.substr(0, got.find('\0'));  // npos: all of it

    static char request[10240];
    memcpy(request, got.data(), got.size());
    request[got.size()] = '\0';

    Token get = model_token(text, "GET");
    Token token = get.found() ? get : model_token(text, "POST");
    Expected e;
    e.http = token.found();
    size_t cmd_at = 0, cmd_end = text.size();
    if (e.http) {
        cmd_end = token.end;
        size_t slash = text.substr(token.start, token.end - token.start).find('/');
        if (slash != std::string_view::npos) cmd_at = token.start + slash + 1;
    }
    e.cmd = std::string(text.substr(cmd_at, cmd_end - cmd_at));
    e.kind = model_kind(e.cmd);

    int http = -1;
    char *cmd = command_text(request, &http);
    check(http == (e.http ? 1 : 0), "HTTP mode differs from a token after GET/POST");
    check(cmd >= request && cmd <= request + text.size(), "command text outside the request");
    check(static_cast<size_t>(cmd - request) == cmd_at, "command text starts at the wrong place");
    check(std::string_view(cmd) == e.cmd, "command text differs");
    size_t changed = 0;
    for (size_t i = 0; i < got.size(); i++)
        if (request[i] != got[i]) {
            changed++;
            check(got[i] == ' ' && request[i] == '\0' && e.http && i == token.end, "a byte other than the token's end blank changed");
        }
    check(changed <= 1, "more than one byte of the request changed");
    check(classify(cmd) == e.kind, "classify() picks another answer");
    return e;
}

// The second check: the handler on a socket pair.
void check_handler(std::string_view sent, const Expected &e, bool echo, const char *state) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
    int buf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (!sent.empty() && write(sv[0], sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) fail("write");
    shutdown(sv[0], SHUT_WR);

    echo_requests = echo ? 1 : 0;
    shutter_status = state;
    pending_cmd = cmd_idle;
    serve_connection(reinterpret_cast<void *>(static_cast<intptr_t>(sv[1])));  // closes sv[1]

    std::string reply;
    char chunk[4096];
    for (ssize_t n; (n = read(sv[0], chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<size_t>(n));
    close(sv[0]);

    std::string expected;
    if (!sent.empty()) {
        if (echo) expected += framed(e.http, e.cmd);
        static const char *const BODIES[] = {"OK\n", "OK\n", nullptr, "Commands: open, close, status"};
        const char *body = e.kind == req_status ? (state ? state : "") : BODIES[e.kind];
        expected += framed(e.http, body);
    }
    check(reply == expected, "the handler's reply differs");
    int pending = sent.empty() ? cmd_idle : e.kind == req_open ? cmd_open : e.kind == req_close ? cmd_close : cmd_idle;
    check(pending_cmd == pending, "pending command differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    unsigned flag = data[0];
    std::string_view sent(reinterpret_cast<const char *>(data + 1), size - 1);
    Expected e = check_parse(sent);
    check_handler(sent, e, flag & 1, STATES[(flag >> 1) & 3]);
    return 0;
}
