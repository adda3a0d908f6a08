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
//   limit, measured with mtime() and enforced with poll() on a non-blocking
//   socket: a silent service, a full listen queue or a reply trickling in
//   never holds the caller past it. The name lookup itself is the system
//   resolver's (getaddrinfo) and is not under the limit; numeric addresses
//   and names from /etc/hosts resolve at once.
//
//   Replies are decoded as the service words them: "opened\n", "closed\n",
//   "intermediate\n" for a status, the empty reply before the service's
//   first successful poll of the controller (no state yet, never a state),
//   "OK\n" for a recorded open or close, "Commands: open, close, status"
//   for any other word. A service started with --echo first sends the
//   request back; the decoders skip that copy. A reply that is none of
//   these is foreign: whatever answers there is not a shutterd.
//
//   A worker of the service that restarts forgets the command it was
//   given. follow_status() is the rule by which a client that waits for
//   the state it commanded sends the command again (see there).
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

// state_unknown: the service answered but has no state yet (the empty reply).
// state_foreign: the peer answered with something that is not a reply of the service.
enum shutter_state { state_opened, state_closed, state_intermediate, state_unknown, state_unreachable, state_foreign };

// One plain-form request ("open", "close", "status" and a newline) to host:port, connect and whole exchange
// bounded by timeout seconds; reads until the service closes. 0 and the reply in *reply, or -1 when
// unreachable (refused, reset, no reply in time, name not resolved).
int client_request(const char *host, const char *port, const char *command, double timeout, std::string *reply);

// The state a status reply names: "opened\n", "closed\n", "intermediate\n"
// (after the echo of "status\n", if any); state_unknown for the empty
// reply (or the echo alone); state_foreign for any other text.
shutter_state decode_status(const std::string &reply);

// client_request("status") and decode_status(); state_unreachable when the
// request failed.
shutter_state client_status(const char *host, const char *port, double timeout);

// "opened", "closed", "intermediate", "unknown", "unreachable", "foreign".
const char *state_word(shutter_state s);

// Sends command ("open" or "close") and checks the answer: 0 when the
// service recorded it ("OK\n"), 1 when the peer answered anything else
// (not a shutterd), -1 when unreachable or when the peer closed without a
// reply (no shutterd does that to a command).
int client_command(const char *host, const char *port, const char *command, double timeout);

// Whether a shutterd answers at host:port, for a status reply that was
// empty (a shutterd without a state yet, or a peer that accepts and closes
// without a word): asks it a word that is no command, which a shutterd
// always answers with its list of commands. 0 a shutterd, 1 something
// else answered, -1 unreachable or no reply.
int client_identify(const char *host, const char *port, double timeout);

// client_status(), and after an empty reply client_identify(): so
// state_unknown only when a shutterd without a state yet answers there,
// state_unreachable also for a peer that closes without a word, and
// state_foreign for one that answers otherwise. Each request under timeout.
shutter_state client_checked_status(const char *host, const char *port, double timeout);

// Following an open or close until the shutters report its state.
//
// A worker restarted under a command has forgotten it, a controller may
// not have taken it, and open and close are idempotent: so until the
// status reaches the commanded state, a status that shows the command is
// not in progress makes the client send the command again. That is: the
// service has no state yet (state_unknown), it could not be reached, or
// the shutters are at the other end and have not been seen moving since
// the command. Once they have been seen moving (intermediate), the other
// end state means another client's command overtook this one: following
// ends, nothing is sent (two clients never fight over the shutters).
//
// How a caller polling once per second uses it:
//
//   if (client_command(host, port, "open", limit) != 0) ...  // not taken
//   shutter_follow f{state_opened};
//   every second, until its own time limit:
//       shutter_state s = client_status(host, port, limit);
//       switch (follow_status(&f, s)) {
//       case follow_reached:   done
//       case follow_moving:    wait on
//       case follow_resend:    client_command(host, port, "open", limit);
//                              (its result needs no care: a failed resend
//                              is decided again at the next poll)
//       case follow_overtaken: ends; the shutters are at s, by another client
//       case follow_foreign:   not a shutterd answers there now
//       }
//
// At most one resend per poll, because there is one call per poll. Pure:
// no I/O, no clock, no failures; any thread, one shutter_follow per
// command followed.
enum follow_step { follow_reached, follow_moving, follow_resend, follow_overtaken, follow_foreign };

struct shutter_follow {
    shutter_state target;  // state_opened or state_closed, the state commanded
    bool moved = false;    // the shutters were seen between their ends since the command
};

// One status seen while following f; updates f->moved.
follow_step follow_status(shutter_follow *f, shutter_state seen);
