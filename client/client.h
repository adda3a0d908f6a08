// client: requests to a running shutterd as any network client makes them,
// the decoding of its replies, the time limits of the clients' requests,
// and the rule by which a client that follows its open or close sends it
// again (follow_status).
//
// Invariants:
//   - one plain-form request per TCP connection ("open", "close" or
//     "status" and a line feed), read until the service closes; IPv6 and
//     IPv4 addresses are tried in the resolver's order ("localhost" falls
//     through to the service's 127.0.0.1);
//   - the connection, the send and the whole reply share one time limit on
//     the monotonic clock: a silent service, a full listen queue or a reply
//     trickling in never holds the caller past it (the name lookup is the
//     system resolver's and outside it);
//   - a reply is read as the service words it, after the copy of the
//     request that a service started with --echo sends first; the empty
//     status reply means no state yet, never a state; any other text is
//     foreign: what answers there is not a shutterd;
//   - writes use MSG_NOSIGNAL: a service that goes away never raises
//     SIGPIPE in the caller.
// Threads: any; no state is kept, every function is reentrant.
// Failure: in the result, never by a message or an exception.
// "Unreachable" is a name or port that does not resolve, a refused or
// reset connection, a failed send or read, or a limit that ran out; the
// reply read so far is then dropped.
#pragma once
#include <string>

#include "diag/dtime.h"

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

// The time limits of one request (connection, sending, the whole reply),
// stated here once for every client. The service answers under its one
// lock, which a controller cycle holds: some 0.6 s on a sound controller,
// up to 2.5 s on a faulty one (Performance and reliability in docs/).
//
// shutterctl and the INDI driver: two such cycles, so a request never
// runs out behind a faulty cycle and a silent service is still told in
// seconds.
constexpr double request_limit = 5.0;
// The Alpaca server: one faulty cycle. Its connect is made while an HTTP
// client waits for the answer; its watcher asks again a second later.
constexpr double alpaca_request_limit = 2.5;

// Following an open or close until the shutters report its state.
//
// The service polls its controller once a cycle (service_cycle) and
// sends a command it took after the poll of its next cycle; the status it
// answers is its latest poll. So a status can show a command's effect
// only from a poll after the command went out: none sooner than a cycle
// after the service took it (follow_unseen), every one from two cycles
// and the longest successful poll on (follow_seen): the command's evidence
// window. Within it a status may show the controller before or after the
// command. A command can be lost without a word: a worker that restarts
// (a replugged adapter, a lost line) starts with none pending, and a
// controller that stops acknowledging is sent it every cycle but does not
// carry it out. The status shows neither a move's direction nor who
// commanded it.
//
// The rule: the safe direction wins. A close is never given up while it is
// followed: any state but closed that a lost close can explain leads to
// sending it again, until closed or the client's own limit. Another
// client is blamed only on evidence that a later command was carried out.
// An open is sent again only while the shutters have not moved since it;
// shutters that end closed after a move are not fought over (that close
// may be a safety close). For each status seen while following (at
// seconds on dtime()'s clock; "taken" is when the service took the command,
// or the last resend asked for):
//   the commanded state: reached, whenever it is seen;
//   no answer (unreachable): lost (the service may be a new worker when
//     it answers again); nothing to send to: wait;
//   no state yet (unknown: a new worker, or one that died under the
//     request): lost; a close is sent again, an open too unless the
//     shutters had moved since it;
//   between the ends (intermediate): moving. After a loss, a close is sent
//     again (the move may be the earlier one running on); an open waits;
//   the other end, after a loss (lost): a close is sent again; an open is
//     sent again unless the shutters had moved since it, else it is not
//     confirmed (below);
//   the other end, within the window: no evidence yet: wait;
//   the other end, after the window: an open that had moved since it is
//     not confirmed: another client's close (perhaps a safety close), or
//     the close before it running out after the open was lost; following
//     ends and nothing is sent. Otherwise the command is not in effect
//     (lost unseen, or not carried out): it is sent again, and it has been
//     found so (settled); but a close that was found so before and has
//     moved since is overtaken: the shutters were seen at rest at the other
//     end after its window, then moving, then at the other end again, which
//     only another client's open after it can do; following ends, nothing
//     is sent (the two clients do not fight).
// A resend starts the count again (taken becomes at); "moved" counts the
// moves since the command or since it was last found not in effect.
//
// How a caller polling about once a second uses it:
//
//   if (client_command(host, port, "close", limit) != 0) ...  // not taken
//   shutter_follow f{state_closed, false, dtime()};
//   every second, until its own time limit:
//       shutter_state s = client_status(host, port, limit);
//       switch (follow_status(&f, s, dtime())) {
//       case follow_reached:     done
//       case follow_moving:      wait on
//       case follow_resend:      if (client_command(host, port, "close", limit) < 0) f.lost = true;
//                                (a resend not taken is decided again at the next poll)
//       case follow_overtaken:   ends; the shutters are at s, by another client (a close only)
//       case follow_unconfirmed: ends; an open not confirmed (unconfirmed_words)
//       case follow_foreign:     not a shutterd answers there now
//       }
//   at the limit, follow_unheeded(f): the controller does not carry it out.
//
// At most one resend per poll, because there is one call per poll; on an
// ordinary move none at all. Pure but for the defaults (dtime()): no I/O,
// no failures; any thread, one shutter_follow per command followed.
constexpr double service_cycle = 2.0;
constexpr double longest_poll = 1.5;  // its 1 s limit and one more read of the line
constexpr double follow_unseen = service_cycle;
constexpr double follow_seen = 2 * service_cycle + longest_poll;

enum follow_step { follow_reached, follow_moving, follow_resend, follow_overtaken, follow_unconfirmed, follow_foreign };

struct shutter_follow {
    shutter_state target;    // state_opened or state_closed, the state commanded
    bool moved = false;      // intermediate seen since the command, or since it was last found not in effect
    double taken = dtime();  // when the service took it (or the last resend was asked)
    bool lost = false;       // since the last send: no answer, no state, or the send not taken (the caller sets that)
    bool settled = false;    // found not in effect after its window once (and sent again)
};

// One status seen at the time at while following f; updates f.
follow_step follow_status(shutter_follow *f, shutter_state seen, double at = dtime());

// At the client's limit: the command was found not in effect after its
// window and the shutters have not moved since (sent again meanwhile).
bool follow_unheeded(const shutter_follow &f);

// The clients' words for the two ends that are no one's fault they can
// name: an open that ends unconfirmed, and a command not carried out.
constexpr const char *unconfirmed_words =
    "the shutters closed after moving, by another client's close, perhaps a safety close, or by the close before "
    "it running out after the open was lost";
constexpr const char *unheeded_words =
    "the controller does not carry out the command (it does not acknowledge it, or its shutters do not move)";
