// dome: the Alpaca server's one Dome, a shutter only, as a client of a
// shutterd service: its connection, the state it shows, its commands.
//
// Principles of operation
//   dome_setup() names the service and the time limit once, before any
//   other call; dome_start() then starts the watcher, a thread of this
//   module that asks the service for the state once a second while the
//   dome is connected or a command is in progress, and keeps the answer.
//   Readers (dome_shutter_status, dome_view) take it from there under the
//   module's lock and never wait on the service: however many clients
//   poll, the service gets one status request a second, and the state
//   read is at most about a second old.
//
//   Connecting asks the service once; only a reply that shutterd gives
//   connects. An empty reply, at connecting and in every poll, is checked
//   with client_identify: a shutterd without a state yet, or a peer (a
//   worker dying under the request) that closed without a word. dome_command()
//   sends open or close at once and makes it the command in progress: from
//   then on the watcher follows it by the client's rule (follow_status,
//   client/client.h), which ends it when the shutters report its state or
//   another client's command has overtaken it, and sends it again, at most
//   once a poll, while the service shows it is not in progress (a worker
//   restarted under it has forgotten it). When its time limit passes first,
//   ShutterStatus shows error until the state comes after all or another
//   command replaces it. A command in progress is followed even after a
//   disconnect, so that it is carried out (a late one then ends). A service
//   that stops answering shows error once it has been silent for
//   silence_limit; the watcher keeps asking and the state shows again when
//   it answers. What the status shows is decided by shutter_status.
//
//   Who calls it: the HTTP handlers, on any of the server's threads, and
//   main(). Every function but dome_setup is thread-safe. The service's
//   requests (connect, commands, polls) are made outside the lock, each
//   under alpaca_request_limit, so one slow request holds only its own caller;
//   commands, given and sent again, go one at a time, so that a resend
//   never follows a newer command.
//
// Failure: reported in the result (dome_result): an Alpaca error number and
// a message naming the service's address; nothing is printed but one line
// on standard error per event (connected, disconnected, command, service
// lost and back, command late).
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

dome_result dome_connect();
void dome_disconnect();
bool dome_connected();

// asked: state_opened (open) or state_closed (close).
dome_result dome_command(shutter_state asked);

alpaca_shutter dome_shutter_status();
dome_snapshot dome_view();
