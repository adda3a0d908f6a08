// Keep-alive load client: HTTP/1.1 requests towards 127.0.0.1, each client
// on one connection that it keeps for the whole run, as Alpaca clients do.
//
// run_keepalive() starts `clients` threads; each connects once, then sends
// the request, reads the whole reply (headers, then Content-Length bytes),
// checks that the body holds `expected`, and sends the next, until the
// window has passed. Every answered request is recorded with its wall-clock
// start and end (the Request of load.h). http_exchange() is one request on
// a fresh connection, for setting up what the run measures.
//
// Failures of single requests (a reset, a reply without Content-Length, a
// body without `expected`, no reply in 10 s) are counted; the client then
// connects anew.
#pragma once
#include <string>

#include "load.h"

LoadRun run_keepalive(int port, const std::string& request, const std::string& expected, int clients, double seconds);

// Sends request on a new connection to port and returns the reply's body,
// or "" with ok=false.
std::string http_exchange(int port, const std::string& request, double timeout, bool& ok);
