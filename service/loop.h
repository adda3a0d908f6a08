// Service loop and listener: the worker's network service.
//
// Principles of operation
//   daemonize(port) is the worker's last step. It binds the TCP port on all
//   local IPv4 addresses (SO_REUSEADDR), starts the listener thread server()
//   and runs the service loop on the worker's main thread forever:
//     - about every 1 ms it checks that the listener has not ended, and
//       joins and restarts it if it has ("Sockets thread died");
//     - every 2.0 s, start to start (the first at once), it runs a
//       controller cycle holding mutex: poll the controller, keep a
//       successful answer as shutter_status, then send the pending command
//       and set it back to idle once the controller acknowledges it. An
//       unacknowledged command is sent again at every cycle until it is
//       acknowledged or a client replaces it.
//   The listener puts the socket into the listening state (backlog 30),
//   accepts, logs "Got connection from <ip>" and starts one detached
//   handler thread per connection (request.h), on a small fixed stack.
//
//   The shutter state it polls into and carries out is in state.h, shared
//   with the handlers under its mutex. Only the main thread talks to the
//   controller.
//
// Failure: an unknown port ("getaddrinfo"), an option that cannot be set
// ("setsockopt"), no address bound ("failed to bind socket") or a listener
// that cannot be started ("pthread_create()") end the worker with status 9
// through signals(); the supervisor starts a new one 1 s later. A listener
// that cannot listen ends and is restarted. A failed accept is logged and
// warned, then the listener pauses briefly (descriptors may have run out)
// before it waits again. A connection whose handler cannot be started is
// closed at once.
#pragma once

// Binds port (a number or a service name) and runs the service; never
// returns.
[[noreturn]] void daemonize(const char *port);

// Listener thread entry: arg points to the service socket. Returns only
// when the socket cannot be put into the listening state.
void *server(void *arg);
