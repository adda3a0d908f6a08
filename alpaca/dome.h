// dome: the Alpaca server's one Dome, a shutter only, as a client of a
// shutterd service: its connection, the state it shows, its commands.
//
// Owns one record of the dome's state under one lock (alpaca/dome.cpp), and
// two threads started by dome_start(): the watcher asks the service for its
// state once a second while the dome is connected or a command is in
// progress; the sender sends commands. Readers (dome_shutter_status,
// dome_view) take the state from the record and never wait on the service:
// however many clients poll, the service gets one status request a second.
//
// dome_command() answers at once: it records the command as the one in
// progress (the newest wins; an older one is no longer sent or followed) and
// the sender sends it. The watcher follows it by the client's rule
// (follow_status, client/client.h) from the polls that start after the
// service took it: it ends when the shutters report its state, when
// another client's open overtook a close, or when an open ends unconfirmed
// (the shutters closed after a move); it is sent again, at most once a
// poll, while the service shows it may be lost (a worker restarted under
// it, a controller that did not carry it out) or has not taken it. Its
// outcome shows only in ShutterStatus: error
// once time_limit has passed without it (until the state comes after all or
// another command replaces it), or once the service has been silent for
// silence_limit. A command in progress is followed after a disconnect too.
//
// Threads: dome_setup() once, before anything else; every other function
// from any thread. Only dome_connect() waits on the service (alpaca_request_limit
// per request, two at most): one call at a time asks it, and its outcome
// answers every call made before it ended, so callers waiting at once
// cost the service one connection.
//
// Failure: in the result (dome_result): an Alpaca error number and a message
// naming the service's address. A command is refused only when it will not
// be carried out: the service is silent, or not a shutterd. The journal
// (alpaca/journal.h) gets one line per event (connected, disconnected,
// command sent, done, overtaken or not confirmed, late (and why, when the
// controller does not carry it out), service lost and back), queued under
// the lock, never written there.
#pragma once
#include <string>

#include "alpaca/shutter_status.h"

// Driver-specific Alpaca error numbers of this device.
enum {
    error_unreachable = 0x500,  // the service does not answer
    error_foreign = 0x501,      // something answers on the service's port, but it is not shutterd
};

// How long the service may stay silent before the status shows error: a
// worker restart (its one-second pause, the start) passes unnoticed.
constexpr double silence_limit = 3.0;

struct dome_result {
    int error = 0;        // 0, or an Alpaca error number
    std::string message;  // why, for the reply's ErrorMessage
};

// What the setup page shows.
struct dome_snapshot {
    bool connected;
    bool answering;
    shutter_state seen;  // the service's last answer
    double seen_age;     // seconds since it came (-1: none yet)
    alpaca_shutter status;
    shutter_state asked;  // the command in progress; state_unknown: none
};

void dome_setup(const char *host, const char *port, double time_limit);
void dome_start();

// "HOST:PORT" of the service.
const std::string &dome_address();

// asked: when the client asked (dtime()).
dome_result dome_connect(double asked);
void dome_disconnect();
bool dome_connected();

// asked: state_opened (open) or state_closed (close).
dome_result dome_command(shutter_state asked);

alpaca_shutter dome_shutter_status();
dome_snapshot dome_view();
