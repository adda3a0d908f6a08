/*
 * Brings one daemon up against a simulated controller, lets a test follow it, and takes it down
 * again. A start fills the Rig step by step (simulator, port, log path, environment), and what
 * comes later reads those fields. Progress is followed by polling: the log or the simulator's
 * record is read afresh at each try until a condition holds or the time is up. At the end the
 * workers are listed before the supervisor is signalled, and killed only if they outlive the wait.
 */
#include "support/rig.h"

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "support/logfile.h"

namespace t {

// NAME=<the test run's options>:<extra>:log_path=<dir>/san, so that the
// options the run gives (halt_on_error and so on) still hold in the daemon.
static std::string sanitizer_option(const char* name, const std::string& dir, const std::string& extra) {
    const char* given = getenv(name);
    // An unset and an empty variable count alike. With halt_on_error=1 given, extra
    // atexit_sleep_ms=0 and dir /tmp/a, TSAN_OPTIONS becomes
    // halt_on_error=1:atexit_sleep_ms=0:log_path=/tmp/a/san. Later options win, so log_path goes
    // last.
    std::string value = given && *given ? std::string(given) + ":" : "";
    if (!extra.empty()) value += extra + ":";
    return std::string(name) + "=" + value + "log_path=" + dir + "/san";
}

RigStart with_sim(std::vector<std::string> sim_args) {
    RigStart how;
    how.sim_args = std::move(sim_args);
    return how;
}

bool start_simulator(Rig& rig, const RigStart& how) {
    SimStart sim_how;
    sim_how.args = how.sim_args;
    sim_how.dir = rig.dir.path;
    rig.sim = start_sim(sim_how);
    return !rig.sim.path.empty();
}

bool start_daemon(Rig& rig, const RigStart& how) {
    if (how.sim && rig.sim.path.empty() && !start_simulator(rig, how)) return false;
    rig.port = how.port ? how.port : unique_port();
    rig.log = rig.dir.path + "/shutterd.log";
    std::vector<std::string> args{"-p", how.port_text.value_or(std::to_string(rig.port)), "-l", rig.log};
    if (how.sim) args.insert(args.end(), {"-d", how.device.empty() ? rig.sim.link : how.device});
    args.insert(args.end(), how.args.begin(), how.args.end());
    // Assigned, not appended: a second start on the same rig does not pile up the sanitizer
    // options pushed below.
    rig.svc.env = how.env;
    rig.svc.uid = how.uid;
    rig.svc.bin = runnable_by(SHUTTERD_BIN, how.uid, how.uid, rig.dir.path);
    rig.svc.env.push_back(sanitizer_option("ASAN_OPTIONS", rig.dir.path, how.asan_extra));
    rig.svc.env.push_back(sanitizer_option("UBSAN_OPTIONS", rig.dir.path, ""));
    // ThreadSanitizer's own 1 s pause at an exit with threads running would
    // count against the restart and stop times the tests measure.
    rig.svc.env.push_back(sanitizer_option("TSAN_OPTIONS", rig.dir.path, "atexit_sleep_ms=0"));

    // The limit is lowered in the test process itself, because a child inherits it, and put back
    // whether or not the start succeeded. Only the soft limit moves, so raising it again needs no
    // privilege.
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    if (how.nofile) {  // inherited by the started process, the supervisor and its workers
        rlimit low = saved;
        low.rlim_cur = how.nofile;
        setrlimit(RLIMIT_NOFILE, &low);
    }
    bool started = start_service(rig.svc, args);
    setrlimit(RLIMIT_NOFILE, &saved);
    return started && rig.svc.started_status == 0;
}

// Waits for pid to end: its raw status when it ended as our child; -1 when
// it did not end in time or another process (its supervisor) reaped it.
static int wait_gone(pid_t pid, double timeout) {
    int st = -1;
    auto exists = [&] { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; };
    // reap comes first, since a child of ours that has ended stays in /proc as a zombie until it
    // is reaped. The look into /proc settles it for a process that another one reaps; st is then
    // still -1.
    wait_for([&] { return (st = reap(pid)) != -1 || !exists(); }, timeout);
    return st;
}

Ended end_service(Rig& rig, int sig) {
    Ended ended;
    // kill() takes 0 as the whole process group and -1 as every process it may signal, so no such
    // pid may get past here.
    if (rig.svc.supervisor <= 0) return ended;
    // Listed before the signal: once the supervisor has ended, its workers are no longer its
    // children and could not be found through it.
    auto workers = children_of(rig.svc.supervisor);
    rig.ended_workers.insert(rig.ended_workers.end(), workers.begin(), workers.end());
    kill(rig.svc.supervisor, sig);
    if (SIGNALS_HELD_IN_WAIT)
        for (pid_t w : workers) kill(w, SIGTERM);
    ended.supervisor = wait_pid(rig.svc.supervisor, 5.0);
    // Marks the supervisor as gone, so that a further end_service returns at once; one that
    // outlived the wait keeps its pid.
    if (ended.supervisor != -1) rig.svc.supervisor = -1;
    for (pid_t w : workers)  // orphaned by the supervisor's end: now ours
        ended.worker = wait_gone(w, 5.0);
    return ended;
}

void stop_rig(Rig& rig) {
    pid_t session = rig.svc.supervisor;
    end_service(rig);  // a supervisor left over, the Service's destructor kills
    for (pid_t w : rig.ended_workers)
        if (alive(w)) {
            kill(w, SIGKILL);
            wait_pid(w, 2.0);
        }
    if (session > 0) end_session(session);  // a worker started meanwhile
}

std::string sanitizer_reports(const Rig& rig) {
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(rig.dir.path, ec))
        if (e.path().filename().string().rfind("san.", 0) == 0)
            all += e.path().string() + ":\n" + read_file(e.path().string());
    return all;
}

pid_t worker(const Rig& rig, double timeout) { return worker_of(rig.svc, timeout); }

pid_t new_worker(const Rig& rig, pid_t not_this, double timeout) {
    pid_t found = -1;
    // The children are listed anew at each try, as a replacement may appear at any moment. A
    // not_this of -1 excludes no process.
    wait_for([&] {
        for (pid_t p : children_of(rig.svc.supervisor))
            if (p != not_this && alive(p)) {
                found = p;
                return true;
            }
        return false;
    }, timeout);
    return found;
}

std::string log_text(const Rig& rig) { return read_file(rig.log); }

Rig::~Rig() {
    // The members are still whole while this body runs, so the log can be read before its
    // directory goes. In a fixture this comes after TearDown, whose failures count too.
    if (log.empty() || !::testing::Test::HasFailure()) return;
    std::string ends = worker_ends(*this);
    if (!ends.empty()) std::cout << "The daemon's workers ended (" << log << "):\n" << ends;
}

std::string worker_ends(const Rig& rig) {
    std::string ends;
    for (const LogEntry& e : parse_log(log_text(rig)).entries) {
        const std::string& m = e.message;
        bool end = m.rfind("child ", 0) == 0 && (m.find(" died\n") != std::string::npos ||
                                                 m.find(" exited with status ") != std::string::npos ||
                                                 m.find(" killed by signal ") != std::string::npos);
        if (end) ends += e.stamp.substr(0, e.stamp.size() - 1) + "  " + m.substr(0, m.find('\n')) + "\n";
    }
    return ends;
}

bool wait_log(const Rig& rig, const std::string& needle, int n, double timeout) {
    // Counts from the start of the log: to wait for a new entry, pass the earlier count plus one.
    return wait_for([&] { return count(log_text(rig), needle) >= n; }, timeout);
}

bool wait_status(const Rig& rig, const std::string& text, double timeout) {
    return wait_for([&] { return request(rig.port, "status", 3.0) == text; }, timeout);
}

std::vector<double> times_of(const Sim& sim, const std::string& kind, const std::string& text) {
    std::vector<double> times;
    for (auto& e : sim_record(sim))
        if (e.kind == kind && e.text == text) times.push_back(e.time);
    return times;
}

std::vector<double> wait_entries(const Sim& sim, const std::string& kind, const std::string& text,
                                 double since, size_t n, double timeout) {
    std::vector<double> later;
    wait_for([&] {
        // Each try reads the whole record again, so leftovers would be counted twice. The
        // comparison is strict: entries at 10.0, 11.0 and 12.0 with since 10.0 leave two.
        later.clear();
        for (double time : times_of(sim, kind, text))
            if (time > since) later.push_back(time);
        return later.size() >= n;
    }, timeout);
    return later;
}

// libfaketime of this build's architecture (its multiarch folder).
static const char* faketime_library() {
    for (const char* p : {"/usr/lib/" SHUTTERD_LIBRARY_ARCH "/faketime/libfaketimeMT.so.1", "/usr/lib/faketime/libfaketimeMT.so.1"})
        if (access(p, R_OK) == 0) return p;
    return nullptr;
}

std::string faketime_unavailable() {
    if (!faketime_library()) return "libfaketime is not installed (apt-get install libfaketime)";
#ifdef SHUTTERD_FAKETIME_TIME32
    return "this system's libfaketime has the 32-bit time calls alone, not the 64-bit ones this build makes";
#endif
    if (SIGNALS_HELD_IN_WAIT) return "libfaketime hides the blocking calls from ThreadSanitizer";
    return "";
}

std::string clock_file(const Rig& rig) { return rig.dir.path + "/faketime"; }

FaketimeShared::~FaketimeShared() {
    if (!sem.empty()) sem_unlink(sem.c_str());
    if (!shm.empty()) shm_unlink(shm.c_str());
}

// A semaphore at 1 and a page of shared memory (libfaketime maps less),
// named after this process and a count; false when either cannot be made.
static bool make_faketime_shared(FaketimeShared& shared) {
    // Counted up on a failed try as well, so a process does not use a name twice. The pid keeps
    // test processes running side by side apart.
    static int made = 0;
    std::string base = "/shutterd-test-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    sem_t* sem = sem_open((base + "-sem").c_str(), O_CREAT | O_EXCL, 0600, 1);
    if (sem == SEM_FAILED) return false;
    sem_close(sem);
    // Noted before the shared memory is tried, so that the destructor removes the semaphore even
    // if that fails.
    shared.sem = base + "-sem";
    int fd = shm_open((base + "-shm").c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) return false;
    shared.shm = base + "-shm";
    // A new shared memory object has length 0, and touching a mapping beyond its end raises
    // SIGBUS.
    bool sized = ftruncate(fd, 4096) == 0;
    close(fd);
    return sized;
}

std::vector<std::string> faketime_env(Rig& rig) {
    write_file(clock_file(rig), "+0\n");
    if (rig.faketime.sem.empty() && !make_faketime_shared(rig.faketime)) return {};
    // faketime_library() must not be null here, so a test asks faketime_unavailable() first.
    // LD_PRELOAD has to stay the first element: start_under_faketime extends element 0.
    return {std::string("LD_PRELOAD=") + faketime_library(), "FAKETIME_TIMESTAMP_FILE=" + clock_file(rig),
            "FAKETIME_CACHE_DURATION=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
            "FAKETIME_SHARED=" + rig.faketime.sem + " " + rig.faketime.shm};
}

bool start_under_faketime(Rig& rig, const std::vector<std::string>& sim_args, const std::vector<std::string>& env) {
    RigStart how = with_sim(sim_args);
    how.env = faketime_env(rig);
    if (how.env.empty()) return false;
    for (const std::string& e : env)
        if (e.rfind("LD_PRELOAD=", 0) == 0)
            how.env[0] += ":" + e.substr(11);  // after libfaketime
        else
            how.env.push_back(e);
    how.asan_extra = "verify_asan_link_order=0";  // libfaketime comes before the sanitizer runtime
    return start_daemon(rig, how) && wait_status(rig, "closed\n", 10.0);
}

void DaemonTest::TearDown() {
    // The log is judged before stop_rig, so a worker's end caused by the stop is not held against
    // the test. The reports are read after it, as a process may write one while it exits.
    if (!workers_end) {
        EXPECT_EQ(count(log_text(rig), " died\n"), 0) << worker_ends(rig) << log_text(rig);
    }
    stop_rig(rig);
    std::string reports = sanitizer_reports(rig);
    EXPECT_TRUE(reports.empty()) << reports;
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

double restart_worker_under(Rig& rig, const std::string& cmd) {
    // Waiting for cmd first makes sure that the worker dies after the controller got it.
    // Acknowledging comes back on only when the old worker is gone, so that the old worker does
    // not see it.
    if (!wait_record(rig.sim, "RX", cmd, 10.0)) return 0;
    pid_t old = new_worker(rig, -1, 3.0);
    if (old < 0 || kill(old, SIGKILL) != 0) return 0;
    if (!wait_for([&] { return !alive(old); }, 5.0) || !sim_control(rig.sim, "noack off")) return 0;
    double killed = now();
    double ping = 0;
    wait_for(
        [&] {
            for (const SimEntry& e : sim_received(rig.sim))
                if (e.text == PING_CMD && e.time >= killed) ping = e.time;
            return ping > 0;
        },
        10.0);
    return ping;
}

double received_after(const Rig& rig, double since, const std::string& cmd) {
    // Takes the first match in the record: since 5.0 and cmd at 6.5 give 1.5. A cmd at since
    // itself gives 0, so a miss has to be -1.
    for (const SimEntry& e : sim_received(rig.sim))
        if (e.text == cmd && e.time >= since) return e.time - since;
    return -1;
}

}  // namespace t
