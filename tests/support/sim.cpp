/*
 * Runs the simulator as a child process and reads back what it recorded. start_sim spawns it and
 * takes the slave's path from its output; control lines go to its standard input, and what it
 * received or sent is found by parsing its log file anew at each call. A Sim owns its process and
 * perhaps its directory; at the end the process is stopped before the directory is removed.
 */
#include "support/sim.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace t {

Sim::Sim(Sim&& o) noexcept { *this = std::move(o); }

// Swapping hands the old process and directory to o, whose destructor ends them. A new member must
// be swapped here too; own_dir has to travel with dir, or the wrong Sim would remove it.
Sim& Sim::operator=(Sim&& o) noexcept {
    std::swap(proc, o.proc);
    std::swap(path, o.path);
    std::swap(link, o.link);
    std::swap(log, o.log);
    std::swap(err, o.err);
    std::swap(dir, o.dir);
    std::swap(own_dir, o.own_dir);
    return *this;
}

Sim::~Sim() {
    stop_sim(*this, SIGKILL, 5.0);
    if (own_dir && !dir.empty()) remove_tree(dir);
}

Sim start_sim(const SimStart& how) {
    Sim sim;
    sim.dir = how.dir;
    if (sim.dir.empty()) {
        sim.dir = make_temp_dir();
        sim.own_dir = true;
    }
    sim.log = sim.dir + "/sim.log";
    sim.err = sim.dir + "/sim.err";
    int err_fd = open(sim.err.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);

    std::vector<std::string> argv{how.bin, "--log=" + sim.log};
    argv.insert(argv.end(), how.args.begin(), how.args.end());
    // A --link among the arguments wins over the default one; --link=/tmp/x gives /tmp/x, the
    // prefix being 7 characters long.
    for (const std::string& a : how.args)
        if (a.rfind("--link=", 0) == 0) sim.link = a.substr(7);
    if (sim.link.empty() && how.link) {
        sim.link = sim.dir + "/tty";
        argv.push_back("--link=" + sim.link);
    }
    SpawnOptions opt;
    opt.pipe_stdin = true;
    opt.pipe_stderr = false;
    opt.stderr_fd = err_fd;
    opt.uid = how.uid;
    opt.gid = how.gid;
    sim.proc = spawn(argv, opt);
    if (err_fd >= 0) close(err_fd);

    std::string out;
    if (read_until(sim.proc.out, out, "\n", how.timeout)) sim.path = out.substr(0, out.find('\n'));
    return sim;
}

bool sim_control(Sim& sim, const std::string& line) {
    std::string data = line + "\n";
    return write(sim.proc.in, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

int stop_sim(Sim& sim, int sig, double timeout) {
    if (sim.proc.pid > 0) stop(sim.proc, sig, timeout);
    std::error_code ec;
    // Compared first, so that a link since remade for another slave stays. read_symlink gives an
    // empty path on error, which would equal an empty sim.path; hence the check before it.
    if (!sim.link.empty() && !sim.path.empty() && std::filesystem::read_symlink(sim.link, ec) == sim.path)
        unlink(sim.link.c_str());  // killed: the simulator could not remove it
    return exit_code(sim.proc);
}

std::string unescape_record(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // \x needs two characters after it: \x41 gives A, while a cut-off \x4 gives x4. A doubled
        // backslash gives one.
        char c = text[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

std::vector<SimEntry> parse_record(const std::string& contents) {
    std::vector<SimEntry> entries;
    std::istringstream lines(contents);
    std::string line;
    while (std::getline(lines, line)) {
        size_t space = line.find(' ');
        // In "12.5 RX PING?" the first space is at 4, the kind at 5 and 6, the next space at 7 and
        // the text from 8. strtod must stop right at the first space, or the line is skipped.
        if (space == std::string::npos || line.size() < space + 4 || line[space + 3] != ' ') continue;
        std::string kind = line.substr(space + 1, 2);
        char* end = nullptr;
        double time = strtod(line.c_str(), &end);
        if ((kind != "RX" && kind != "TX") || end != line.c_str() + space) continue;
        entries.push_back({time, kind, unescape_record(line.substr(space + 4))});
    }
    return entries;
}

std::vector<SimEntry> sim_record(const Sim& sim) { return parse_record(read_file(sim.log)); }

static std::vector<SimEntry> entries_of(const Sim& sim, const std::string& kind) {
    std::vector<SimEntry> out;
    for (auto& e : sim_record(sim))
        if (e.kind == kind) out.push_back(e);
    return out;
}

std::vector<SimEntry> sim_received(const Sim& sim) { return entries_of(sim, "RX"); }
std::vector<SimEntry> sim_sent(const Sim& sim) { return entries_of(sim, "TX"); }

bool wait_record(const Sim& sim, const std::string& kind, const std::string& text, double timeout) {
    // An entry from before the call counts too; wait_entries takes only those after a given time.
    return wait_for([&] {
        for (auto& e : sim_record(sim))
            if (e.kind == kind && e.text == text) return true;
        return false;
    }, timeout);
}

SimStart unprivileged_sim(const std::string& dir, uid_t as_root) {
    SimStart how;
    how.uid = how.gid = unprivileged_uid(as_root);
    how.bin = runnable_by(SHUTTERD_SIM_BIN, how.uid, how.gid, dir);
    // dir serves only for the binary: how.dir stays empty, so start_sim makes a fresh directory
    // unless the caller sets one.
    return how;
}

int open_slave(const std::string& path, bool raw) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || !raw) return fd;
    termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

std::string exchange(int fd, const std::string& command, const std::string& until, double timeout) {
    std::string got;
    if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return got;
    read_until(fd, got, until, timeout);
    return got;
}

}  // namespace t
