#include "rig.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace svc {

const std::string COMMANDS = "Commands: open, close, status";
const std::string STATUS_CMD = "SHUTTERSTATUS?\r";
const std::string OPEN_CMD = "SHUTTEROPEN?1,1,1,1,1\r";
const std::string CLOSE_CMD = "SHUTTERCLOSE?1,1,1,1,1\r";
const std::string PING_CMD = "PING?\r";

// NAME=<what the test run has>:log_path=<dir>/san, so that the options the
// run gives (halt_on_error and so on) still hold in the daemon.
static std::string sanitizer_option(const char* name, const std::string& dir) {
    const char* given = getenv(name);
    std::string value = given && *given ? std::string(given) + ":" : "";
    return std::string(name) + "=" + value + "log_path=" + dir + "/san";
}

RigStart with_sim(const std::vector<std::string>& sim_args) {
    RigStart how;
    how.sim_args = sim_args;
    return how;
}

bool start_controller(Rig& rig, const RigStart& how) {
    t::SimStart sim_how;
    sim_how.args = how.sim_args;
    sim_how.dir = rig.dir.path;
    rig.sim = t::start_sim(sim_how);
    return !rig.sim.path.empty();
}

bool start_daemon(Rig& rig, const RigStart& how) {
    rig.port = how.port ? how.port : t::unique_port();
    rig.log = rig.dir.path + "/shutterd.log";
    std::string port = how.port_text.empty() ? std::to_string(rig.port) : how.port_text;
    std::vector<std::string> args{"-p", port, "-l", rig.log};
    if (how.device) args.insert(args.end(), {"-d", rig.sim.path});
    args.insert(args.end(), how.args.begin(), how.args.end());
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
        rig.svc.env.push_back(sanitizer_option(name, rig.dir.path));
    return t::start_service(rig.svc, args) && rig.svc.started_status == 0;
}

bool start_rig(Rig& rig, const RigStart& how) { return start_controller(rig, how) && start_daemon(rig, how); }

// Waits for pid to end: its raw status when it ended as our child; -1 when
// it did not end in time or another process (its supervisor) reaped it.
static int wait_gone(pid_t pid, double timeout) {
    int st = -1;
    auto exists = [&] { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; };
    t::wait_for([&] { return (st = t::reap(pid)) != -1 || !exists(); }, timeout);
    return st;
}

Ended end_service(Rig& rig, int sig) {
    Ended ended;
    if (rig.svc.supervisor <= 0) return ended;
    auto workers = t::children_of(rig.svc.supervisor);
    rig.ended_workers.insert(rig.ended_workers.end(), workers.begin(), workers.end());
    kill(rig.svc.supervisor, sig);
    if (SIGNALS_HELD_IN_WAIT)
        for (pid_t w : workers) kill(w, SIGTERM);
    ended.supervisor = t::wait_pid(rig.svc.supervisor, 5.0);
    if (ended.supervisor != -1) rig.svc.supervisor = -1;
    for (pid_t w : workers)  // orphaned by the supervisor's end: now ours
        ended.worker = wait_gone(w, 5.0);
    return ended;
}

void stop_rig(Rig& rig) {
    end_service(rig);  // a supervisor left over, the Service's destructor kills
    for (pid_t w : rig.ended_workers)
        if (t::alive(w)) {
            kill(w, SIGKILL);
            t::wait_pid(w, 2.0);
        }
}

std::string sanitizer_reports(const Rig& rig) {
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(rig.dir.path, ec))
        if (e.path().filename().string().rfind("san.", 0) == 0)
            all += e.path().string() + ":\n" + t::read_file(e.path().string());
    return all;
}

std::string log_text(const Rig& rig) { return t::read_file(rig.log); }

bool wait_log(const Rig& rig, const std::string& needle, int n, double timeout) {
    return t::wait_for([&] { return t::count(log_text(rig), needle) >= n; }, timeout);
}

std::string http(const std::string& body) {
    return "HTTP/2.0 200 OK\r\n"
           "Access-Control-Allow-Origin: *\r\n"
           "Access-Control-Allow-Methods: GET, POST\r\n"
           "Access-Control-Allow-Credentials: true\r\n"
           "Content-type: text/plain\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool wait_status(const Rig& rig, const std::string& text, double timeout) {
    return t::wait_for([&] { return t::request(rig.port, "status", 3.0) == text; }, timeout);
}

std::vector<double> times_of(const t::Sim& sim, const std::string& kind, const std::string& text) {
    std::vector<double> times;
    for (auto& e : t::sim_record(sim))
        if (e.kind == kind && e.text == text) times.push_back(e.time);
    return times;
}

std::vector<double> wait_entries(const t::Sim& sim, const std::string& kind, const std::string& text,
                                 double since, size_t n, double timeout) {
    std::vector<double> later;
    t::wait_for([&] {
        later.clear();
        for (double time : times_of(sim, kind, text))
            if (time > since) later.push_back(time);
        return later.size() >= n;
    }, timeout);
    return later;
}

pid_t new_worker(const t::Service& s, pid_t not_this, double timeout) {
    pid_t found = -1;
    t::wait_for([&] {
        for (pid_t p : t::children_of(s.supervisor))
            if (p != not_this && t::alive(p)) {
                found = p;
                return true;
            }
        return false;
    }, timeout);
    return found;
}

}  // namespace svc
