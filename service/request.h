// Request handling: one TCP connection, one request, one answer.
//
// Principles of operation
//   The listener starts one detached serve_connection thread per accepted
//   connection and hands it the descriptor by value. The handler waits at
//   most 5.0 s for data (in 1 s readiness waits), reads once (at most 10239
//   bytes; only that read counts), picks the command text, sends it back
//   first when --echo is set, then, holding the service lock, decides by
//   substring (first match wins):
//     "open"   -> log "User asks to open",  pending command open,  "OK\n"
//     "close"  -> log "User asks to close", pending command close, "OK\n"
//     "status" -> the last polled state ("opened\n", "closed\n",
//                 "intermediate\n"; an empty body before the first poll)
//     other    -> "Commands: open, close, status"
//   and ends the connection: its sending side is shut down, so the client
//   sees the reply and its end; what the client still sends is thrown
//   away until it closes too, for 1 s at most, and the socket is closed
//   (closing it with request bytes unread would reset the connection and
//   lose the reply). The controller is never talked to here: the
//   service loop carries the pending command out at its next cycle.
//
//   Command text: when the request holds "GET" (or else "POST") followed by
//   a token (find_token), the request is HTTP and the command text is the
//   token after its first '/' (the request up to the token's end when it has
//   none); every reply is then preceded by the fixed header
//   "HTTP/2.0 200 OK ... Content-Length: N\r\n\r\n". Otherwise the whole
//   request is the command text and replies carry no framing at all. The
//   request is text up to its first zero byte.
//
// Failure: a silent client is dropped after 5 to 6 s, a closed one at
// once, without a message. Failed writes warn ("sprintf()", "write",
// "write()") and never end the process (no SIGPIPE).
#pragma once

// Nonzero: every command text is sent back first (--echo); set before the
// service starts.
extern int echo_requests;

// Thread entry: arg is the connection's descriptor as an intptr_t value.
// Serves it, closes it, ends the thread.
void *serve_connection(void *arg);

// 1 when fd becomes readable within 1 s (a closed peer or a pending
// connection counts), 0 when not or when the wait fails (warning
// "select()"). A signal does not shorten the second. Any descriptor number.
int wait_readable(int fd);

// ---- Kept for the tests: steps and state of this module that nothing else
// ---- calls or reads; the tests drive and check them one by one.

// The token after the first occurrence of keyword (skipping blanks, tabs
// and carriage returns), cut at the next blank by writing a zero byte
// there; null when the keyword is missing or nothing follows it.
char *find_token(char *text, const char *keyword);

// The command text of request (which find_token may cut); *http is set to
// 1 when the request is HTTP, else 0.
char *command_text(char *request, int *http);

enum request_kind { req_open, req_close, req_status, req_other };

// Which answer a command text gets.
request_kind classify(const char *cmd);

// Writes reply (with the HTTP header first when http is nonzero): 1 when
// all of it was written, 0 on any failure (after a warning).
int send_reply(int fd, int http, const char *reply);
