// The Alpaca server's journal: the rate limit of one text (a table of
// times), and a standard error that takes nothing: saying never waits,
// and once it takes again, every line is either written or counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alpaca/journal.h"
#include "alpaca/journal_testing.h"
#include "diag/dtime.h"
#include "support/process.h"

namespace {

using namespace t;

TEST(Journal, RepeatedTextIsLimitedAndItsCountToldAfterItsWindow) {
    const std::string a = "shutterd-alpaca: connected", b = "shutterd-alpaca: disconnected";
    struct step {
        const std::string &text;
        double at;
        std::vector<std::string> written;
    };
    const std::string a_after = a + " (2 more like it left out before)";
    const step steps[] = {
        {a, 0, {a}},   {b, 0, {b}},  {a, 1, {a}},  {a, 2, {a}},  {a, 3, {a}},  {a, 4, {a}},  // said_max within the window
        {a, 5, {}},    {a, 59, {}},  {b, 59, {b}},                                              // left out; b has its own count
        {a, 60, {a_after}}, {a, 61, {a}},                                                      // a new window, the count told
    };
    said_record said;
    for (const step &s : steps) EXPECT_EQ(journal_gate(said, s.text, s.at), s.written) << s.text << " at " << s.at;
}

TEST(Journal, ForgottenTextTellsItsCount) {
    said_record said;
    for (unsigned i = 0; i < said_max + 3; i++) journal_gate(said, "often", 0);
    // said_kept other texts, each newer: "often", the oldest, is forgotten
    // for the last of them, with its count.
    std::vector<std::string> last;
    for (size_t i = 0; i < said_kept; i++) last = journal_gate(said, "other " + std::to_string(i), 1 + double(i));
    EXPECT_EQ(last, (std::vector<std::string>{"shutterd-alpaca: 3 more of these left out: often",
                                              "other " + std::to_string(said_kept - 1)}));
    EXPECT_EQ(said.size(), said_kept);
}

// Standard error a pipe of one page that nobody reads: saying many lines
// returns at once; once the pipe is read, what was dropped has been counted, and
// the written lines and that count add up to all that was said.
TEST(Journal, StuckStandardErrorDropsAndCounts) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    journal_start(p[1]);
    const std::string pad(200, 'x');
    const int said = 400;  // 400 distinct lines of ~220 bytes: far beyond the pipe and the queue
    double start = dtime();
    for (int i = 0; i < said; i++) journal_say("line %d %s", i, pad.c_str());
    EXPECT_LT(dtime() - start, slack(1.0)) << "saying waited on the pipe";
    EXPECT_FALSE(journal_flush(0.2));  // the writer is stuck

    std::string got;
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    auto take = [&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    };
    const std::string note = " messages dropped: standard error did not take them in time\n";
    ASSERT_TRUE(wait_for([&] {
        take();
        return got.find(note) != std::string::npos && journal_flush(0);
    }, 10.0)) << got;
    take();
    int written = count(got, pad + "\n");
    // A burst faster than the writer may drop lines before the pipe is
    // full too: each count comes after the next line that got through.
    int dropped = 0;
    for (size_t at = got.find(note); at != std::string::npos; at = got.find(note, at + 1)) {
        size_t from = got.rfind("shutterd-alpaca: ", at) + 17;
        dropped += std::stoi(got.substr(from, at - from));
    }
    EXPECT_EQ(written + dropped, said) << got;
    EXPECT_GT(dropped, 0);
    close(p[0]);
}

}  // namespace
