#include "service/request.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "diag/dtime.h"
#include "diag/log.h"
#include "service/state.h"

int echo_requests = 0;

static const double REQUEST_WAIT = 5.0;  // s a client may take to speak
static const int READY_WAIT_MS = 1000;
static const double LINGER_WAIT = 1.0;   // s a finished connection may keep sending
static const char HTTP_HEADER[] =
    "HTTP/2.0 200 OK\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST\r\n"
    "Access-Control-Allow-Credentials: true\r\n"
    "Content-type: text/plain\r\n"
    "Content-Length: %zd\r\n\r\n";

// Room for the formatted header: the fixed text with at most 20 digits in
// place of "%zd". Kept this small on purpose: with the 10 KiB request
// buffer a handler's stack then stays within the 16 KiB below its thread's
// start frame that the C library leaves mapped when it keeps an ended
// thread's stack for the next one. Any deeper and every connection faults
// a fresh page in, and every thread end unmaps it again, flushing the TLB
// of each core that runs the worker's threads.
static const size_t HEADER_ROOM = sizeof HTTP_HEADER + 20;

int wait_readable(int fd) {
    double deadline = dtime() + READY_WAIT_MS / 1000.0;
    int timeout = READY_WAIT_MS;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout);
        if (r >= 0) return r > 0 ? 1 : 0;
        if (errno != EINTR) {
            WARN("select()");
            return 0;
        }
        double left = deadline - dtime();  // resume with the time left
        timeout = left > 0 ? static_cast<int>(left * 1000) : 0;
    }
}

char *find_token(char *text, const char *keyword) {
    char *end = text + strlen(text);
    char *p = strstr(text, keyword);
    if (!p) return nullptr;
    p += strlen(keyword);
    if (p >= end) return nullptr;
    while (*p == ' ' || *p == '\t' || *p == '\r') p++;
    if (p == end) return nullptr;
    char *blank = strchr(p, ' ');
    if (blank) *blank = '\0';
    return p;
}

char *command_text(char *request, int *http) {
    char *token = find_token(request, "GET");
    if (!token) token = find_token(request, "POST");
    *http = token ? 1 : 0;
    if (!token) return request;
    char *slash = strchr(token, '/');
    return slash ? slash + 1 : request;
}

request_kind classify(const char *cmd) {
    if (strstr(cmd, "open")) return req_open;
    if (strstr(cmd, "close")) return req_close;
    if (strstr(cmd, "status")) return req_status;
    return req_other;
}

// One send of len bytes: true when all were taken. MSG_NOSIGNAL: a client
// that has gone away makes the write fail instead of raising SIGPIPE.
static bool send_whole(int fd, const char *data, size_t len, int flags) {
    ssize_t n = send(fd, data, len, flags | MSG_NOSIGNAL);
    return n >= 0 && static_cast<size_t>(n) == len;
}

int send_reply(int fd, int http, const char *reply) {
    size_t len = strlen(reply);
    if (http) {
        char header[HEADER_ROOM];
        int n = snprintf(header, sizeof header, HTTP_HEADER, static_cast<ssize_t>(len));
        if (n < 0) {
            WARN("sprintf()");
            return 0;
        }
        // MSG_MORE lets the header leave in one segment with the body.
        if (!send_whole(fd, header, static_cast<size_t>(n), MSG_MORE)) {
            WARN("write");
            return 0;
        }
    }
    if (!send_whole(fd, reply, len, 0)) {
        WARN("write()");
        return 0;
    }
    return 1;
}

// Decides on the command text under the service lock and answers.
static void answer(int fd, int http, const char *cmd) {
    lock_for_request();
    switch (classify(cmd)) {
        case req_open:
            putlog("User asks to open");
            pending_cmd = cmd_open;
            send_reply(fd, http, "OK\n");
            break;
        case req_close:
            putlog("User asks to close");
            pending_cmd = cmd_close;
            send_reply(fd, http, "OK\n");
            break;
        case req_status:  // nothing polled yet: an empty body
            send_reply(fd, http, shutter_status ? shutter_status : "");
            break;
        case req_other:
            send_reply(fd, http, "Commands: open, close, status");
            break;
    }
    pthread_mutex_unlock(&mutex);
}

// Ends a connection so that the reply arrives. Closing a socket with
// unread request bytes (a request longer than the one read) makes the
// kernel send a reset, and the client loses the reply; so the sending side
// is shut down first (the client sees the reply and its end), and what the
// client still sends is read and thrown away until it closes too, or for
// LINGER_WAIT at most, which no client can stretch. Those bytes land in
// scrap, the request buffer that is done with by then: a buffer of its
// own would grow every handler's stack, idle ones too, by its size.
static void end_connection(int fd, char *scrap, size_t room) {
    shutdown(fd, SHUT_WR);
    double deadline = dtime() + LINGER_WAIT;
    for (;;) {
        int left_ms = static_cast<int>((deadline - dtime()) * 1000);
        if (left_ms <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left_ms) <= 0) break;
        if (recv(fd, scrap, room, MSG_DONTWAIT) <= 0) break;
    }
    close(fd);
}

void *serve_connection(void *arg) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    double start = dtime();
    char request[10240];
    while (dtime() - start < REQUEST_WAIT) {
        if (!wait_readable(fd)) continue;
        ssize_t n = read(fd, request, sizeof request - 1);
        if (n > 0) {
            request[n] = '\0';
            int http;
            char *cmd = command_text(request, &http);
            if (echo_requests && !send_reply(fd, http, cmd)) putlog("can't send data, some error occured");
            answer(fd, http, cmd);
            end_connection(fd, request, sizeof request);
            return nullptr;
        }
        break;
    }
    close(fd);  // silent or gone: nothing was read, nothing is left to send
    return nullptr;
}
