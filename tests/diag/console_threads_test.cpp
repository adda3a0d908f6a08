// Warnings of two threads at once: each reports its own error number.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "diag/console.h"
#include "support/forked.h"

namespace {

const std::string prog = program_invocation_short_name;
const int ROUNDS = 400;

struct Warner {
    const char* name;
    int error;
};
const Warner warners[] = {{"alpha", ENOENT}, {"beta", EACCES}};

// Each thread sets its errno and warns ROUNDS times; the child's result
// says whether after every warning errno was 0 and globErr the thread's own.
int warn_from_two_threads() {
    initial_setup();
    bool own[2] = {false, false};
    auto run = [&](int w) {
        for (int i = 0; i < ROUNDS; i++) {
            errno = warners[w].error;
            WARN("%s %d", warners[w].name, i);
            if (errno != 0 || globErr != warners[w].error) return;
        }
        own[w] = true;
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    return own[0] && own[1] ? 0 : 1;
}

TEST(Warnings, TwoThreadsEachReportTheirOwnError) {
    t::Forked f = t::run_fn(warn_from_two_threads);
    ASSERT_EQ(t::describe_status(f.status), "exit 0") << f.err_text.substr(0, 2000);
    int seen[2] = {0, 0};
    std::istringstream lines(f.err_text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prog + ": ", 0) != 0) continue;
        SCOPED_TRACE(line);
        std::string rest = line.substr(prog.size() + 2);
        bool matched = false;
        for (int w = 0; w < 2; w++) {
            std::string name = warners[w].name;
            if (rest.rfind(name + " ", 0) != 0) continue;
            matched = true;
            size_t colon = rest.find(": ");
            ASSERT_NE(colon, std::string::npos);
            EXPECT_EQ(rest.substr(colon + 2), strerror(warners[w].error));
            seen[w]++;
        }
        EXPECT_TRUE(matched);
    }
    EXPECT_EQ(seen[0], ROUNDS);
    EXPECT_EQ(seen[1], ROUNDS);
}

}  // namespace
