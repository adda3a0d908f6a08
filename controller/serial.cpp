#include "controller/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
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

static std::atomic<bool> tty_saved_valid{false};

static const int READ_WAIT_MS = 10;
static const size_t DRAIN_BYTES = 4096;

void try_connect(const char *path) {
    if (!path) return;
    fflush(stdout);
    tty_init(path);
    char scratch[DRAIN_BYTES];
    read_tty(scratch, sizeof scratch);  // what the device had queued is dropped
    putlog("Connected to %s", path);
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
    if (ioctl(fd, TCGETA, &tty_saved) != 0) {
        WARN("Can't get settings");
        signals(-1);
    }
    tty_saved_valid = true;
    tty_new = tty_saved;
    tty_new.c_oflag = 0;
    tty_new.c_cflag = B9600 | CS8 | CREAD | CLOCAL;
    tty_new.c_lflag = 0;
    tty_new.c_cc[VTIME] = 5;
    tty_new.c_cc[VMIN] = 20;
    if (ioctl(fd, TCSETA, &tty_new) != 0) {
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
    if (tty_saved_valid) ioctl(fd, TCSETA, &tty_saved);
    close(fd);
}
