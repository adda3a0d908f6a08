// service_link: the driver's requests to the service, made on a thread of
// their own so that the INDI event loop never waits for the network.
//
// Invariants:
//   - requests are made one at a time, in the order asked, each under
//     request_limit (client/); their answers are delivered in that order,
//     so a status asked after a command shows that command's effect;
//   - deliver (given to link_start) runs on the event loop's thread only,
//     woken through a pipe the loop watches: the driver's state is only
//     ever touched there;
//   - ask_status is client_checked_status() (a peer that closes without a
//     word is state_unreachable, one that answers otherwise state_foreign);
//     ask_open and ask_close give client_command()'s result (0 taken, 1 not
//     a shutterd, -1 unreachable).
// Threads: link_start and link_ask on the event loop's thread; the request
// thread is detached and lives as long as the process.
// Failure: a pipe or thread that cannot be made ends the driver (it cannot
// work without them): a message on standard error, exit status 1.
#pragma once
#include <cstdint>

#include "client/client.h"

enum link_ask_kind { ask_status, ask_open, ask_close };

struct link_answer {
    link_ask_kind kind;
    uint64_t id;          // link_ask()'s result for this request
    shutter_state state;  // ask_status
    int taken;            // ask_open, ask_close
    double asked, at;     // when the request was made and when it ended (dtime())
};

void link_start(void (*deliver)(const link_answer &));

// Queues the request to host:port (copied); its id, increasing from 1.
uint64_t link_ask(link_ask_kind kind, const char *host, const char *port);
