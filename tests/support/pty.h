// Test support: pseudo-terminal pairs that a test holds both ends of.
//
// open_pty() makes a pair (openpty); the slave end plays a serial device or
// a console, the master end is what the test writes to and reads from. A
// Pty closes both of its descriptors when it goes; they are close-on-exec,
// so a spawned child only gets what SpawnOptions hands it. The timed feeder
// writes chunks to a descriptor from a thread, each after its own delay, to
// play a device that sends in bursts. Every wait is bounded.
#pragma once
#include <termios.h>

#include <string>
#include <thread>
#include <vector>

namespace t {

struct Pty {
    int master = -1, slave = -1;
    std::string path;  // the slave's path (/dev/pts/N)
    std::string link;  // a link to it (link_pty), removed before the master closes
    Pty() = default;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    Pty(Pty&& o) noexcept;
    Pty& operator=(Pty&& o) noexcept;
    ~Pty();
    void close_master();
    void close_slave();
};

// A fresh pair with the kernel's default line settings; raw: cfmakeraw on
// the slave first, so bytes cross it unchanged. master is -1 on failure.
Pty open_pty(bool raw);
// Makes link (e.g. in the test's directory) a symlink to the slave and
// returns it, "" on failure: the device to hand a daemon, whose workers
// reopen their device by name. The link goes when the Pty closes its
// master, so the name never leads to the number the kernel hands out next
// (support/sim.h tells why that matters).
std::string link_pty(Pty& p, const std::string& link);

// The settings of the terminal fd leads to (a master gives its slave's);
// a zeroed record when they cannot be read.
termios term_settings(int fd);

// Writes all of data to fd (retrying short writes for up to timeout s);
// false when that failed.
bool write_all(int fd, const std::string& data, double timeout = 5.0);

// Waits until the input queue of the terminal fd leads to holds at least n
// bytes (TIOCINQ: in canonical mode, those of complete lines), as bytes
// written to its master reach it a moment later; true if they came within
// timeout s (stretched by time_factor()).
bool wait_queued(int fd, size_t n, double timeout);

struct Chunk {
    double delay;      // seconds after the previous chunk (the first: after start)
    std::string data;
};

// Writes the chunks to fd from a thread of its own; the destructor waits
// for it, so the chunks outlive no test.
struct Feeder {
    std::thread thread;
    Feeder(int fd, std::vector<Chunk> chunks);
    Feeder(const Feeder&) = delete;
    Feeder& operator=(const Feeder&) = delete;
    ~Feeder();
};

}  // namespace t
