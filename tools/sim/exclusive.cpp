#include "tools/sim/exclusive.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/sim/clock.h"

namespace {

constexpr double scan_interval = 0.2;  // seconds between /proc scans
constexpr uint32_t open_close_events = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE;

int slave_fd = -1;
std::string slave_path;
int watch_fd = -1;   // inotify, or -1 when scanning /proc
int others = 0;      // other open files on the slave
double next_scan = 0;  // steady-clock time of the next /proc scan

// True if the process at proc runs as this simulator's user (real or
// effective uid).
bool runs_as_this_user(const std::filesystem::path& proc) {
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream ids(line.substr(4));
        uid_t real = 0, effective = 0;
        ids >> real >> effective;
        return real == getuid() || effective == getuid();
    }
    return false;
}

// Counts open descriptors on the slave in processes other than this one. A
// process of this user whose descriptors are hidden (it changed user, so
// the kernel keeps others out of its /proc/PID/fd) counts as one, to be safe.
int scan_other_openers() {
    namespace fs = std::filesystem;
    std::string self = std::to_string(getpid());
    int n = 0;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        std::string pid = proc.path().filename();
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code fd_ec;
        fs::directory_iterator fds(proc.path() / "fd", fd_ec);
        if (fd_ec == std::errc::permission_denied && runs_as_this_user(proc.path())) n++;
        for (; !fd_ec && fds != fs::directory_iterator(); fds.increment(fd_ec)) {
            std::error_code link_ec;
            if (fs::read_symlink(fds->path(), link_ec) == slave_path) n++;
        }
    }
    return n;
}

// The last other opener is gone: let the next one in, with a clean line.
void release_slave() {
    ioctl(slave_fd, TIOCNXCL);
    tcflush(slave_fd, TCIFLUSH);
}

// Reads what the watch has queued, waiting up to timeout_ms for the first
// event, and follows the count of other openers; releases the slave when a
// close brought the count to zero and no opener came after it in what was
// queued (the next opener may already have set the flag for itself).
// Returns the events' masks or'ed together.
uint32_t read_events(int timeout_ms) {
    uint32_t seen = 0;
    pollfd p{watch_fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return 0;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    bool last_one_left = false;
    while ((n = read(watch_fd, buf, sizeof buf)) > 0) {
        for (char* at = buf; at < buf + n;) {
            auto* e = reinterpret_cast<inotify_event*>(at);
            seen |= e->mask;
            if (e->mask & IN_OPEN) others++;
            if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && others > 0 && --others == 0)
                last_one_left = true;
            at += sizeof(inotify_event) + e->len;
        }
    }
    if (last_one_left && others == 0) release_slave();
    return seen;
}

// Opens and closes the slave once and sees whether the watch reported both.
bool watch_reports_opens() {
    int fd = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    uint32_t seen = 0;
    for (int i = 0; i < 2 && (seen & (IN_OPEN | IN_CLOSE_WRITE)) != (IN_OPEN | IN_CLOSE_WRITE); i++)
        seen |= read_events(500);
    others = 0;
    return (seen & (IN_OPEN | IN_CLOSE_WRITE)) == (IN_OPEN | IN_CLOSE_WRITE);
}

}  // namespace

void exclusive_start(int own_slave, const std::string& path, bool scan_proc, std::string& note) {
    slave_fd = own_slave;
    slave_path = path;
    if (scan_proc) return;
    watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_fd >= 0 && inotify_add_watch(watch_fd, path.c_str(), open_close_events) >= 0 &&
        watch_reports_opens())
        return;
    note = "inotify does not report opens of " + path + "; scanning /proc instead";
    if (watch_fd >= 0) close(watch_fd);
    watch_fd = -1;
}

int exclusive_fd() { return watch_fd; }

int exclusive_timeout_ms(double now) {
    if (watch_fd >= 0) return -1;
    return ms_until(next_scan, now);
}

void exclusive_handle() {
    if ((read_events(0) & IN_Q_OVERFLOW) && (others = scan_other_openers()) == 0) release_slave();
}

void exclusive_tick(double now) {
    if (watch_fd >= 0 || now < next_scan) return;
    next_scan = now + scan_interval;
    int excl = 0;
    if (ioctl(slave_fd, TIOCGEXCL, &excl) == 0 && excl && scan_other_openers() == 0) release_slave();
}

bool exclusive_in_use() { return watch_fd < 0 || others > 0; }
