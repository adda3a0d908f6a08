// setup_page: the HTML page a person opens from a client's "setup" button
// (or at /setup): the device, the service's address, the connection and the
// state of the shutters, in plain HTML without scripts; it refreshes itself
// every 5 s. Pure: the caller gives the view; nothing fails.
#pragma once
#include <string>

#include "alpaca/dome.h"

std::string setup_page(const std::string &name, const std::string &address, int alpaca_port, const dome_snapshot &v);
