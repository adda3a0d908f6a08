/*
 * Builds pseudo-terminal pairs for tests and feeds bytes into them, at once or timed from a
 * thread. A Pty from open_pty() owns both descriptors, and link_pty() adds a symlink that
 * close_master() removes. write_all() serves the test directly and is also what a Feeder's thread
 * calls for each chunk.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/process.h"

namespace t {

Pty::Pty(Pty&& o) noexcept { *this = std::move(o); }

Pty& Pty::operator=(Pty&& o) noexcept {
    std::swap(master, o.master);
    std::swap(slave, o.slave);
    std::swap(path, o.path);
    std::swap(link, o.link);
    return *this;
}

Pty::~Pty() {
    close_master();
    close_slave();
}

void Pty::close_master() {
    if (!link.empty()) unlink(link.c_str());
    // Clearing link here and setting master to -1 below makes a second call, such as the
    // destructor's, do nothing.
    link.clear();
    if (master >= 0) close(master);
    master = -1;
}

std::string link_pty(Pty& p, const std::string& link) {
    if (p.master < 0 || symlink(p.path.c_str(), link.c_str()) != 0) return "";
    p.link = link;
    return link;
}

void Pty::close_slave() {
    if (slave >= 0) close(slave);
    slave = -1;
}

Pty open_pty(bool raw) {
    Pty p;
    char name[256];
    if (openpty(&p.master, &p.slave, name, nullptr, nullptr) != 0) {
        p.master = p.slave = -1;
        return p;
    }
    p.path = name;
    fcntl(p.master, F_SETFD, FD_CLOEXEC);
    fcntl(p.slave, F_SETFD, FD_CLOEXEC);
    if (raw) {
        termios tio = term_settings(p.slave);
        cfmakeraw(&tio);
        tcsetattr(p.slave, TCSANOW, &tio);
    }
    return p;
}

termios term_settings(int fd) {
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) tio = termios{};
    return tio;
}

bool write_all(int fd, const std::string& data, double timeout) {
    size_t done = 0;
    double end = now() + timeout;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        if (now() >= end) return false;
        // Waits at most 10 ms for room, so the deadline is looked at again even when none comes.
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    return true;
}

bool wait_queued(int fd, size_t n, double timeout) {
    return wait_for([&] {
        int queued = 0;
        return ioctl(fd, TIOCINQ, &queued) == 0 && static_cast<size_t>(queued) >= n;
    }, timeout);
}

// fd must stay open until the Feeder is destroyed. Delays add up: 0.1 and 0.2 put the second chunk
// at least 0.3 s after the start.
Feeder::Feeder(int fd, std::vector<Chunk> chunks)
    : thread([fd, chunks = std::move(chunks)] {
          for (const Chunk& c : chunks) {
              usleep(static_cast<useconds_t>(c.delay * 1e6));
              write_all(fd, c.data);
          }
      }) {}

Feeder::~Feeder() {
    // Destroying a std::thread that is still joinable would terminate the program.
    if (thread.joinable()) thread.join();
}

}  // namespace t
