// api: the Alpaca HTTP interface of the server: the management API, the
// Dome's members, the setup pages, on an httplib::Server.
//
// Principles of operation
//   api_routes() registers one handler for /api/v1/{type}/{number}/{member}
//   (GET and PUT), one per management call and setup page, and the
//   handlers for unknown paths and for faults of the server itself. A
//   member is looked up in one table that says its method, whether it
//   needs the device connected, and what it does; the dome module answers
//   everything about the shutters (alpaca/dome.h), so no handler waits on
//   the service but connect and the commands, each under the request limit.
//
//   Every Alpaca reply is JSON (application/json; charset=utf-8) with
//   ClientTransactionID echoed (0 when missing or not an unsigned 32-bit
//   number), ServerTransactionID from a counter of this process (1, 2, 3
//   ..., never 0), ErrorNumber and ErrorMessage, and Value for members that
//   return one. Parameter names are matched without regard to case, a GET's
//   in its query string, a PUT's in its form-encoded body; boolean values
//   without regard to case too. A request that names a device this server does not
//   have, or lacks a parameter, or gives one that is not of its type, is
//   answered HTTP 400 with a plain-text reason; an unknown path or member
//   404; a member with the wrong method 405; a fault of the server 500.
//
//   Who calls it: main(), once, before the server listens; the handlers
//   then run on the server's threads, any number at once.
//
// Failure: none here; every failure of a call is its reply.
#pragma once
#include <httplib.h>

#include "alpaca/options.h"

void api_routes(httplib::Server &server, const alpaca_params &p);
