// discovery: the answer to Alpaca discovery, so that clients find this
// server without being told its address.
//
// Owns the discovery sockets: the UDP port on every IPv4 address and, when
// the HTTP server listens on IPv6 too, on every IPv6 address with the group
// ff12::a1:9aca joined on each interface, and a netlink socket by which an
// interface that comes up later, or gets an IPv6 address, joins it then
// (at boot the network may come after the server). Every socket
// shares its port (SO_REUSEADDR, SO_REUSEPORT) with the other Alpaca servers
// on this host: a broadcast or multicast question reaches each of them, a
// question sent to one address only one. Exactly "alpacadiscovery1" is
// answered, to its sender, with {"AlpacaPort":<the HTTP port>}; anything
// else is ignored.
//
// Threads: main() calls each once, discovery_start() after the HTTP port is
// bound; it answers on a thread of its own per socket, and follows the
// interfaces on one more.
//
// Failure: discovery_open() returns false with errno set when the IPv4 port
// cannot be taken; IPv6 and the group (or only the following of new
// interfaces) are left out where the host refuses them. An answer that cannot be sent is dropped (clients ask again).
#pragma once

bool discovery_open(int port, bool ipv6);
void discovery_start(int alpaca_port);
