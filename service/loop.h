// The worker's network service: the listener thread and the service loop.
//
// daemonize() is the worker's last step: it binds the TCP port on every
// local IPv4 address, starts the listener thread server() and runs the
// service loop on the worker's main thread for good. Only that thread talks
// to the controller: every 2.0 s, start to start, it polls it and sends the
// pending command until the controller acknowledges it, holding the
// state's lock (state.h); about every 1 ms it restarts a listener that has
// ended ("Sockets thread died"), and between passes it watches the serial
// line, so that a hang-up ends the worker when it happens, not at the
// next poll (controller/serial.h). The listener (backlog 30) accepts, logs
// "Got connection from <ip>" and starts one detached handler thread per
// connection (request.h), on a small fixed stack.
//
// Failure: an unknown port ("getaddrinfo"), an option that cannot be set
// ("setsockopt"), no address bound ("failed to bind socket") or a listener
// that cannot be started ("pthread_create()") end the worker with status 9
// through signals(); the supervisor starts a new one 1 s later. A failed
// accept is logged and warned, and the listener pauses briefly (descriptors
// may have run out) before it waits again. A connection whose handler
// cannot be started is closed at once.
#pragma once

// Binds port (a number or a service name) and runs the service; never
// returns.
[[noreturn]] void daemonize(const char *port);

// Listener thread entry: arg points to the service socket. Returns only
// when the socket cannot be put into the listening state.
void *server(void *arg);
