#include "controller/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "diag/console.h"
#include "diag/dtime.h"
#include "diag/exit.h"
#include "diag/log.h"

std::atomic<int> tty_fd{-1};
void (*on_line_lost)(const char *why) = nullptr;
static struct termio tty_saved;  // the device's settings as read at open
static struct termio tty_new;    // the settings applied at open
// The full record as read at open: the control bits above termio's 16
// (hardware handshake among them) that the open clears and the close puts
// back.
static struct termios line_saved;

static std::atomic<bool> tty_saved_valid{false};

static const int READ_WAIT_MS = 10;
static const tcflag_t LINE_CONTROL = B9600 | CS8 | CREAD | CLOCAL;
static const size_t DRAIN_BYTES = 4096;

void try_connect(const char *path) {
    if (!path) return;
    fflush(stdout);
    tty_init(path);
    char scratch[DRAIN_BYTES];
    read_tty(scratch, sizeof scratch);  // what the device had queued is dropped
    putlog("Connected to %s", path);
}

// TCSETA carries the low 16 bits of the control word only: what an earlier
// program set above them (stty crtscts, a modem manager) would stay on,
// RTS/CTS handshake above all, which a USB adapter then programs into its
// chip; on a three-wire cable to the controller CTS never comes, and no
// byte would leave. The full record leaves the control word exactly
// B9600|CS8|CREAD|CLOCAL, with no separate input speed either.
static bool clear_upper_control_bits(int fd) {
    termios full;
    if (tcgetattr(fd, &full) != 0) return false;
    if (full.c_cflag == LINE_CONTROL) return true;
    full.c_cflag = LINE_CONTROL;
    return tcsetattr(fd, TCSANOW, &full) == 0;
}

void tty_init(const char *path) {
    int fd;
    do {
        fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
        tty_fd = fd;
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        WARN("Can't use port %s\n", path);
        signals(-1);
    }
    on_exit_restore(restore_line_slot, restore_tty);
    // flock, the convention of serial terminal programs, also keeps out a
    // second opener that TIOCEXCL lets in (root); both are taken before
    // the line's settings are touched or a byte is sent.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        WARN("Can't do exclusive open");
        tty_fd = -1;  // out of the exit sequence's reach before the number is free
        close(fd);
        signals(2);
    }
    if (ioctl(fd, TCGETA, &tty_saved) != 0 || tcgetattr(fd, &line_saved) != 0) {
        WARN("Can't get settings");
        signals(-1);
    }
    tty_saved_valid = true;
    tty_new = tty_saved;
    tty_new.c_oflag = 0;
    tty_new.c_cflag = LINE_CONTROL;
    tty_new.c_lflag = 0;
    tty_new.c_cc[VTIME] = 5;
    tty_new.c_cc[VMIN] = 20;
    if (ioctl(fd, TCSETA, &tty_new) != 0 || !clear_upper_control_bits(fd)) {
        WARN("Can't set settings");
        signals(-1);
    }
}

// A hang-up or a device error, as opposed to a quiet line or a controller
// that does not answer: the adapter was unplugged, the pseudo-terminal's
// other side went away.
static bool device_gone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

static const char *lost_in_wait(short revents) {
    if (revents & POLLHUP) return "hung up";
    if (revents & POLLERR) return "device error";
    if (revents & POLLNVAL) return "not open";
    return nullptr;
}

static void line_lost(const char *why) {
    if (on_line_lost) on_line_lost(why);
}

ssize_t read_tty(char *buf, size_t size) {
    ssize_t total = 0;
    size_t room = size;
    for (;;) {
        pollfd p{tty_fd, POLLIN, 0};
        if (poll(&p, 1, READ_WAIT_MS) == 0) return total;
        // a failed wait falls through to the read, like a ready one
        ssize_t n = read(tty_fd, buf + total, room);
        if (n <= 0) {
            if (n < 0 && device_gone(errno))
                line_lost(strerror(errno));
            else if (const char *why = lost_in_wait(p.revents))
                line_lost(why);
            // A vanished device fails every read at once: waiting out the
            // pass keeps the pace of a quiet line, so no caller's loop spins.
            pause_for(READ_WAIT_MS / 1000.0);
            return 0;
        }
        total += n;
        room -= static_cast<size_t>(n);
        if (room == 0) return total;
    }
}

void watch_line(double seconds) {
    double end = dtime() + seconds;
    // No events asked for: a hang-up and an error are reported all the
    // same, and bytes the device sends wait for read_tty.
    pollfd p{tty_fd, 0, 0};
    if (poll(&p, 1, static_cast<int>(std::lround(seconds * 1000))) > 0)
        if (const char *why = lost_in_wait(p.revents)) line_lost(why);
    double left = end - dtime();
    if (left > 0) pause_for(left);  // a loss nobody ends on, or a signal, keeps the pace
}

int write_tty(const char *buf, size_t len) {
    ssize_t w = write(tty_fd, buf, len);
    if (w < 0 || static_cast<size_t>(w) != len) {
        int err = errno;
        WARN("Write error");
        if (w < 0 && device_gone(err)) line_lost(strerror(err));
        return 1;
    }
    return 0;
}

void restore_tty() {
    int fd = tty_fd.exchange(-1);
    if (fd < 0) return;
    if (tty_saved_valid) {
        ioctl(fd, TCSETA, &tty_saved);
        tcsetattr(fd, TCSANOW, &line_saved);  // and what termio cannot carry
    }
    close(fd);
}
