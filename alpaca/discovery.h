// discovery: the answer to Alpaca discovery, so that clients find this
// server without being told its address.
//
// Principles of operation
//   discovery_open() binds the discovery port (32227 unless the command
//   line names another) on every IPv4 address and, when the HTTP server
//   listens on IPv6 too, on every IPv6 address with the Alpaca multicast
//   group ff12::a1:9aca joined on each interface that has multicast: a
//   client is only ever told of a port it can reach over the protocol it
//   asked with. Both sockets take
//   SO_REUSEADDR and SO_REUSEPORT, as every Alpaca server does, so several
//   servers on one host share the port: a broadcast or multicast question
//   reaches each of them (a unicast one, only one of them). discovery_start()
//   then answers, on a thread of its own per socket, every datagram that is
//   exactly "alpacadiscovery1" with {"AlpacaPort": <the HTTP port>}, sent to
//   the address and port it came from; anything else is ignored.
//
//   Who calls it: main(), once each, before and after the HTTP port is bound.
//
// Failure: discovery_open() returns false with errno set when the IPv4
// port cannot be bound; IPv6 and the multicast group are taken where the
// host allows and left out silently where it does not. A send that fails
// is dropped; the question will come again.
#pragma once

bool discovery_open(int port, bool ipv6);
void discovery_start(int alpaca_port);
