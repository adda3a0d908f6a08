// client: one request to a running shutterd, as any network client makes it.
//
// Principles of operation
//   The service serves one request per TCP connection: the client sends its
//   text, the service answers and closes. client_request() makes one such
//   exchange in the plain form (the command word and a line feed, no HTTP):
//   it resolves host and port, connects to each address found in turn
//   (IPv6 and IPv4; the service listens on IPv4, so "localhost" falls
//   through to 127.0.0.1), sends the request and reads until the service
//   closes. The connection, the send and the whole reply share one time
//   limit, measured with dtime() and enforced with poll() on a non-blocking
//   socket: a silent service, a full listen queue or a reply trickling in
//   never holds the caller past it. The name lookup itself is the system
//   resolver's (getaddrinfo) and is not under the limit; numeric addresses
//   and names from /etc/hosts resolve at once.
//
//   Replies are decoded as the service words them: "opened\n", "closed\n",
//   "intermediate\n" for a status, the empty reply before the service's
//   first successful poll of the controller, "OK\n" for a recorded open or
//   close. A service started with --echo first sends the request back; the
//   decoders skip that copy.
//
//   Who calls it: shutterctl and the INDI driver, from any thread; the
//   functions keep no state and are reentrant. Writes use MSG_NOSIGNAL, so
//   a service that goes away never raises SIGPIPE in the caller.
//
// Failure: reported by the result, never by a message or an exception.
// "Unreachable" covers a name or port that does not resolve, a refused or
// reset connection, a failed send or read, and a limit that ran out; the
// reply read so far is then dropped.
#pragma once
#include <string>

enum shutter_state { state_opened, state_closed, state_intermediate, state_unknown, state_unreachable };

// One plain-form request ("open", "close", "status" and a newline) to host:port, connect and whole exchange
// bounded by timeout seconds; reads until the service closes. 0 and the reply in *reply, or -1 when
// unreachable (refused, reset, no reply in time, name not resolved).
int client_request(const char *host, const char *port, const char *command, double timeout, std::string *reply);

// The state a status reply names: "opened\n", "closed\n", "intermediate\n"
// (after the echo of "status\n", if any); the empty reply, and any other
// text, is state_unknown.
shutter_state decode_status(const std::string &reply);

// client_request("status") and decode_status(); state_unreachable when the
// request failed.
shutter_state client_status(const char *host, const char *port, double timeout);

// "opened", "closed", "intermediate", "unknown", "unreachable".
const char *state_word(shutter_state s);

// Sends command ("open" or "close") and checks the answer: 0 when the
// service recorded it ("OK\n"), 1 when it answered anything else (not a
// shutterd, or a different one), -1 when unreachable.
int client_command(const char *host, const char *port, const char *command, double timeout);
