// api: the Alpaca interface of the server: the management API, the Dome's
// members and the setup pages, as answers to HTTP requests (alpaca/http.h).
//
// Every Alpaca reply is JSON (application/json; charset=utf-8) with
// ClientTransactionID echoed (0 when missing or not an unsigned 32-bit
// number), ServerTransactionID from a counter of this process (1, 2, 3 ...,
// never 0), ErrorNumber and ErrorMessage, and Value for members that return
// one; a byte that is not UTF-8 in a text goes out as U+FFFD. Parameter names
// match without regard to case, a GET's in its query string, a PUT's in its
// form-encoded body; boolean values without regard to case too. A device
// this server does not have, a missing parameter or one not of its type, a
// parameter name with a NUL byte: HTTP 400 with a plain-text reason; an
// unknown path or member 404; a known one with another method 405, with
// Allow. The dome module answers everything about the
// shutters (alpaca/dome.h): only connecting waits on the service.
//
// The UniqueID is the instance's (alpaca/identity.h); the Location is the
// one given (--location), else empty: the host name is not told.
//
// Threads: api_setup() from main(), once, before the server serves (it
// makes the UniqueID, which may wait on the resolver);
// api_answer() and api_waits() then from any number of threads at once.
// Failure: none here; every failure of a call is its reply.
#pragma once
#include "alpaca/http.h"
#include "alpaca/options.h"

void api_setup(const alpaca_params &p);
http_response api_answer(const http_request &req);
// Whether answering req may wait on the service (connecting does).
bool api_waits(const http_request &req);
