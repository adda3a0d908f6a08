// shutterd-sim: the pseudo-terminal.
//
// Owns the master, the simulator's own slave descriptor (opened at once and
// held until exit, so the master never sees a hang-up and the slave's
// exclusive flag stays within reach, see exclusive.h), the slave's path
// and the optional --link symlink. The slave starts with the settings of a
// freshly opened Linux serial port (9600 8N1, ICRNL, ONLCR, canonical with
// echo) or raw. Called by main() at start and exit, and by the reply path
// to learn whether the slave currently echoes. Setup failures return false
// with a message; the other calls do not fail.
#pragma once
#include <termios.h>

#include <string>

// Opens the pseudo-terminal and the own slave descriptor and sets the
// slave's line settings. Returns false with a message in err.
bool port_open(bool raw, std::string& err);

int port_master();                    // non-blocking master descriptor
int port_own_slave();                 // the simulator's own slave descriptor
const std::string& port_slave_path(); // e.g. /dev/pts/3

// Points the symlink link at the slave, replacing a stale one at once.
// Returns false with a message in err.
bool port_link(const std::string& link, std::string& err);

// Removes the link made by port_link, if any.
void port_unlink();

// The slave's current c_lflag (0 if it cannot be read).
tcflag_t port_local_flags();
