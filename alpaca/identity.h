// identity: the UniqueID of the server's dome, one per machine and instance.
//
// The UniqueID is a UUID (version 8) made from two parts: the machine's key
// and the instance. The machine's key is the machine id (machine-id(5)) as
// libsystemd gives it to this program (sd_id128_get_machine_app_specific()
// with the server's own application id), so the machine id itself cannot be
// read back from it; on a system without a machine id (missing, empty or
// not yet set up), a random key kept in the file unique-key of the state
// directory, made at the first start. The instance is the device number, the
// Alpaca port and the service's address as resolved (every loopback address
// is one, so "localhost" and "127.0.0.1" give the same) with its port. So the
// same instance keeps its UniqueID across restarts and upgrades, and two
// machines, or two instances on one, never share one. The device name, the
// host name and the discovery port are not in it.
//
// Threads: unique_id_of() from main(), once, before the server serves (it may
// wait on the resolver and reads or writes the state directory).
//
// Failure: none returned. A service host that does not resolve is taken by
// its name; a key that cannot be kept (no state directory, or one that cannot
// be written) is made for this run only. Each is said in the journal.
#pragma once
#include <string>

std::string unique_id_of(int device_number, int alpaca_port, const char *host, const char *port,
                         const std::string &state_dir);
