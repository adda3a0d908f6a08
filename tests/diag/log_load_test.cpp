// The log under load, in this process (linking the daemon's code) and a
// fork of it, as the supervisor and the worker share one file: many threads
// of both processes writing at once never tear, interleave or lose an
// entry; a rotation that both processes come to under that load moves the
// file once and loses nothing; rotations by one process while the other
// writes without pause never leave an entry after the "Rotate log" line;
// and an exit entry written after the other process rotated goes to the
// fresh file.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <new>
#include <thread>

#include "diag/console.h"
#include "diag/dtime.h"
#include "diag/log.h"
#include "diag/log_testing.h"
#include "support/measure.h"

using namespace t;

namespace {

const int THREADS = 8, EACH = 1500;

// Entry n of thread t of process p, its length varying from a few bytes to
// 3000 (past putlog's stack buffer), its padding telling a torn entry.
std::string padding(int t, int n) {
    size_t len = n % 50 == 0 ? 3000 : static_cast<size_t>(n % 7) * 20;
    return std::string(len, static_cast<char>('a' + (t + n) % 26));
}

std::string entry_text(int process, int batch, int t, int n) {
    char head[40];
    snprintf(head, sizeof head, "p%d b%d t%02d n%05d ", process, batch, t, n);
    return head + padding(t, n);
}

void write_entries(int process, int batch) {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([=] {
            for (int n = 0; n < EACH; n++) putlog("%s", entry_text(process, batch, t, n).c_str());
        });
    for (auto& th : threads) th.join();
}

// Checks that entries hold each (process, batch, thread, n) of the given
// processes and batches exactly once, in each thread's order, untorn; the
// other entries are returned.
// Checks that entries hold each (process, batch, thread, n) of the given
// processes and batches exactly once, in each thread's order, untorn; the
// other entries are returned.
std::vector<std::string> check_entries(const ParsedLog& log, const std::vector<int>& processes, const std::vector<int>& batches) {
    std::map<std::tuple<int, int, int>, int> next;  // (p, b, t) -> the n expected next
    std::vector<std::string> others;
    for (auto& e : log.entries) {
        int p, b, t, n;
        if (sscanf(e.message.c_str(), "p%d b%d t%d n%d ", &p, &b, &t, &n) != 4) {
            others.push_back(e.message);
            continue;
        }
        EXPECT_EQ(e.message, entry_text(p, b, t, n)) << "a torn entry";
        int& expected = next[{p, b, t}];
        EXPECT_EQ(n, expected) << "thread " << t << " of process " << p << ": an entry lost or out of order";
        expected = n + 1;
    }
    for (int p : processes)
        for (int b : batches)
            for (int t = 0; t < THREADS; t++) EXPECT_EQ((next[{p, b, t}]), EACH) << "p" << p << " b" << b << " t" << t;
    return others;
}

// A fork of this process running body, then ending with _exit.
pid_t fork_running(const std::function<void()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

void send_byte(int fd) {
    char c = 1;
    EXPECT_EQ(write(fd, &c, 1), 1);
}
void take_byte(int fd) {
    char c;
    EXPECT_EQ(read(fd, &c, 1), 1);
}

class LogUnderLoad : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.path + "/shutterd.log";
    static void SetUpTestSuite() { initial_setup(); }
    void SetUp() override {
        openlogfile(path.c_str());
        ASSERT_NE(Flog, nullptr);
    }
    void TearDown() override {
        if (Flog) fclose(Flog);
        Flog = nullptr;
    }
};

TEST_F(LogUnderLoad, ThreadsOfTwoProcessesNeverInterleaveOrLoseAnEntry) {
    pid_t child = fork_running([] { write_entries(1, 0); });
    write_entries(0, 0);
    ASSERT_EQ(t::wait_pid(child, 60.0), 0);

    ParsedLog log = parse_log(t::read_file(path));
    printf("[figures] log: %d threads in each of 2 processes, %zu entries of 23 to 3040 bytes\n", THREADS, log.entries.size());
    EXPECT_EQ(log.error, "");
    EXPECT_EQ(log.entries.size(), static_cast<size_t>(2 * THREADS * EACH));
    EXPECT_TRUE(check_entries(log, {0, 1}, {0}).empty());
}

TEST_F(LogUnderLoad, RotationThatBothProcessesReachUnderLoadMovesTheFileOnceAndLosesNothing) {
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    const time_t DAY_AGO = 86401;
    pid_t child = fork_running([&] {
        write_entries(1, 0);
        log_backdate(DAY_AGO);  // this process's next entry rotates
        send_byte(to_parent[1]);
        take_byte(to_child[0]);
        write_entries(1, 1);
    });
    write_entries(0, 0);
    take_byte(to_parent[0]);
    log_backdate(DAY_AGO);
    send_byte(to_child[1]);  // both processes now run into the rotation at once
    write_entries(0, 1);
    ASSERT_EQ(t::wait_pid(child, 60.0), 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);

    ParsedLog old = parse_log(t::read_file(path + ".old")), fresh = parse_log(t::read_file(path));
    printf("[figures] rotation: %zu entries before it, %zu after, 2 processes of %d threads\n", old.entries.size(),
           fresh.entries.size(), THREADS);
    EXPECT_EQ(old.error, "");
    EXPECT_EQ(fresh.error, "");
    std::vector<std::string> in_old = check_entries(old, {0, 1}, {0});
    std::vector<std::string> in_fresh = check_entries(fresh, {0, 1}, {1});
    EXPECT_EQ(in_old, std::vector<std::string>{"Rotate log"}) << "the rotation line ends the file moved aside, once";
    EXPECT_TRUE(in_fresh.empty()) << in_fresh.front();
}

// One process rotates again and again while the other's threads write
// and never come to a rotation of their own: each file moved aside ends
// with its "Rotate log" line. An entry that the writer began before a
// rotation and wrote after its "Rotate log" line would be found in the
// file moved aside a few milliseconds later. The writers write in rounds:
// at each rotation every thread writes BURST entries without pause, and
// the rotation comes once a quarter of them is written. The entries are as
// dense at the rotation as when they were written without end, but their
// number is bounded, so the test's cost does not grow with a slow machine:
// written without end, on two cores under a sanitizer, each file moved
// aside grew to tens of megabytes, and reading it took longer than the
// writers took to fill the next.
TEST_F(LogUnderLoad, RotationsByOneProcessWhileTheOtherWritesLeaveNoEntryAfterTheRotationLine) {
    const int ROTATIONS = 150, WRITERS = 4, BURST = 300;
    const double ROUND_LIMIT = 20.0;  // s for one round's writing, even on a slow machine
    struct Rounds {                    // shared with the writer process
        std::atomic<int> round{0};     // the round the writers are to write; -1: stop
        std::atomic<int> written{0};   // entries written in the round
        std::atomic<int> finished{0};  // writers done with the round
    };
    void* shared = mmap(nullptr, sizeof(Rounds), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    Rounds& rounds = *new (shared) Rounds;
    pid_t writer = fork_running([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < WRITERS; t++)
            threads.emplace_back([&, t] {
                for (int done = 0;;) {
                    int round;
                    double since = dtime();
                    while ((round = rounds.round) == done && dtime() - since < ROUND_LIMIT) pause_for(0.0001);
                    if (round < 0 || round == done) return;
                    for (int n = 0; n < BURST; n++) {
                        putlog("writer t%d r%d n%d", t, round, n);
                        rounds.written++;
                    }
                    rounds.finished++;
                    done = round;
                }
            });
        for (auto& th : threads) th.join();
    });
    int late = 0, rounds_done = 0;
    size_t moved = 0;
    std::string first_late;
    for (int k = 0; k < ROTATIONS; k++) {
        rounds.written = 0;
        rounds.finished = 0;
        rounds.round = k + 1;
        double since = dtime();
        while (rounds.written < WRITERS * BURST / 4 && dtime() - since < ROUND_LIMIT) pause_for(0.0001);
        log_backdate(86401);
        putlog("rotation %d", k);
        while (rounds.finished < WRITERS && dtime() - since < ROUND_LIMIT) pause_for(0.0001);
        if (rounds.finished < WRITERS) break;
        rounds_done++;
        ParsedLog old = parse_log(t::read_file(path + ".old"));
        EXPECT_EQ(old.error, "") << "rotation " << k;
        moved += old.entries.size();
        if (!old.entries.empty() && old.entries.back().message != "Rotate log") {
            if (!late++) first_late = old.entries.back().message;
        }
    }
    rounds.round = -1;
    ASSERT_EQ(t::wait_pid(writer, 30.0), 0);
    munmap(shared, sizeof(Rounds));
    printf("[figures] %d rotations while %d threads of the other process wrote %d entries each around each: %zu "
           "entries in the files moved aside, %d with an entry after the rotation line\n",
           rounds_done, WRITERS, BURST, moved, late);
    EXPECT_EQ(rounds_done, ROTATIONS) << "the writers did not finish a round within " << ROUND_LIMIT << " s";
    EXPECT_EQ(late, 0) << "e.g. " << first_late;
    EXPECT_GT(moved, static_cast<size_t>(2 * ROTATIONS)) << "the writer hardly wrote";
}

TEST_F(LogUnderLoad, ExitEntryAfterTheOtherProcessRotatedGoesToTheFreshFile) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork_running([&] {  // the supervisor: its last entry was before the rotation
        take_byte(go[0]);
        log_exit_entry(15);
    });
    putlog("before the day's end");
    log_backdate(86401);
    putlog("first of the new day");  // the worker rotates
    send_byte(go[1]);
    ASSERT_EQ(t::wait_pid(child, 10.0), 0);
    close(go[0]);
    close(go[1]);

    ParsedLog old = parse_log(t::read_file(path + ".old")), fresh = parse_log(t::read_file(path));
    EXPECT_EQ(count_text(old, "exit with status 15"), 0) << "the exit went to the file moved aside";
    ASSERT_EQ(fresh.entries.size(), 2u);
    EXPECT_EQ(fresh.entries[0].message, "first of the new day");
    EXPECT_EQ(fresh.entries[1].message, "exit with status 15");
}

}  // namespace
