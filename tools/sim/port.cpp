/*
 * Creates the pseudo-terminal, gives its slave the starting line settings and manages the optional
 * symlink to it. port_open must succeed before port_link, which points the link at the path found
 * there. The simulator keeps its own slave descriptor open, so the master does not report a hangup
 * when the last other opener closes.
 */
#include "tools/sim/port.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int master_fd = -1;
int own_slave_fd = -1;
std::string slave_path;
std::string link_path;

bool fail(std::string& err, const std::string& what) {
    // Reads errno, so nothing that may change it can come between the failed call and this one.
    err = what + ": " + strerror(errno);
    return false;
}

// What the Linux serial driver gives a port that nobody has configured.
termios fresh_serial_settings() {
    termios t{};
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    t.c_cc[VINTR] = 003;
    t.c_cc[VQUIT] = 034;
    t.c_cc[VERASE] = 0177;
    t.c_cc[VKILL] = 025;
    t.c_cc[VEOF] = 004;
    t.c_cc[VTIME] = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VSTART] = 021;
    t.c_cc[VSTOP] = 023;
    t.c_cc[VSUSP] = 032;
    t.c_cc[VREPRINT] = 022;
    t.c_cc[VDISCARD] = 017;
    t.c_cc[VWERASE] = 027;
    t.c_cc[VLNEXT] = 026;
    // Linux keeps the speed bits in c_cflag, so the speeds must be set after that field is
    // assigned.
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    return t;
}

}  // namespace

bool port_open(bool raw, std::string& err) {
    master_fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_fd < 0) return fail(err, "cannot open a pseudo-terminal");
    if (grantpt(master_fd) != 0 || unlockpt(master_fd) != 0) return fail(err, "cannot unlock the pseudo-terminal");
    const char* name = ptsname(master_fd);
    if (!name) return fail(err, "cannot name the pseudo-terminal's slave");
    slave_path = name;
    own_slave_fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (own_slave_fd < 0) return fail(err, "cannot open " + slave_path);
    termios t = fresh_serial_settings();
    // This also clears ECHO, so output.cpp expects no echoes until someone turns it on.
    if (raw) cfmakeraw(&t);
    if (tcsetattr(own_slave_fd, TCSANOW, &t) != 0) return fail(err, "cannot set up " + slave_path);
    return true;
}

int port_master() { return master_fd; }
int port_own_slave() { return own_slave_fd; }
const std::string& port_slave_path() { return slave_path; }

bool port_link(const std::string& link, std::string& err) {
    // A new name renamed over the old one: a stale link from a killed
    // simulator is replaced in one step.
    std::string temp = link + ".new";
    // symlink() fails if the name exists, so a leftover from an interrupted run has to go first.
    unlink(temp.c_str());
    if (symlink(slave_path.c_str(), temp.c_str()) != 0) return fail(err, "cannot make link " + temp);
    if (rename(temp.c_str(), link.c_str()) != 0) {
        // unlink() may overwrite the errno of rename(), which fail() is about to report.
        int saved = errno;
        unlink(temp.c_str());
        errno = saved;
        return fail(err, "cannot make link " + link);
    }
    // Set only on success, so port_unlink() leaves the path alone if linking failed.
    link_path = link;
    return true;
}

void port_unlink() {
    if (!link_path.empty()) unlink(link_path.c_str());
    link_path.clear();
}

// Settings belong to the terminal, not the descriptor, so this sees changes made by other openers.
// On failure 0 reads as echo off.
tcflag_t port_local_flags() {
    termios t;
    if (tcgetattr(own_slave_fd, &t) != 0) return 0;
    return t.c_lflag;
}
