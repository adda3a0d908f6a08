// Request handling: one TCP connection, one request, one answer, on a
// detached thread of its own per connection.
//
// The handler waits at most 5.0 s for the request, reads it once (at most
// 10239 bytes, text up to its first zero byte), and answers by the first
// of "open", "close", "status" its command text contains: open and close
// set the pending command (state.h) and answer "OK\n", status answers the
// last polled state (an empty body before the first poll), anything else
// "Commands: open, close, status". When the request holds "GET" (or else
// "POST") and a token, it is HTTP: the command text is the token after its
// first '/' (the request up to the token's end when it has none), and every
// reply gets the fixed HTTP header. With --echo the command text is sent
// back first. The controller is never talked to here; the service loop
// carries the pending command out at its next cycle.
//
// The handler shuts its sending side after the reply and drops what the
// client still sends until it closes, for 1 s at most, before it closes the
// socket: closing with request bytes unread would reset the connection and
// lose the reply.
//
// Failure: a silent client is dropped after 5 to 6 s, a closed one at once,
// without a message. Failed writes warn ("sprintf()", "write", "write()")
// and never end the process (no SIGPIPE).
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
