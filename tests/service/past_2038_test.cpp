// The service past the end of a 32-bit time_t (2038-01-19 03:14:07 UTC):
// the daemon's wall clock moved there by libfaketime, its monotonic clock
// left alone. The first entry there rotates the log (its file is years
// old); the fresh file's entries are stamped on into 2038, past that
// second and in order, until the first entry a day later rotates it in
// turn; the controller cycle keeps its period and carries out an open and
// a close, since the limits run on the monotonic clock. Run on every
// architecture built, armhf (64-bit time_t on a 32-bit system) among them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "support/logfile.h"
#include "support/rig.h"

using namespace t;

namespace {

const long long LAST_32BIT_SECOND = 2147483647;  // 2038-01-19 03:14:07 UTC

// What the clock file holds to put the wall clock at `at` now.
std::string offset_to(long long at) { return "+" + std::to_string(at - static_cast<long long>(time(nullptr))) + "\n"; }

// The second a ctime() stamp stands for, in the current time zone; -1 if
// it is none.
long long stamp_seconds(const std::string& stamp) {
    tm parts{};
    if (!strptime(stamp.c_str(), "%a %b %d %H:%M:%S %Y", &parts)) return -1;
    parts.tm_isdst = -1;
    return static_cast<long long>(mktime(&parts));
}

}  // namespace

static_assert(sizeof(time_t) == 8, "the tests and the daemon are built with a 64-bit time_t");

using Past2038 = DaemonTest;

TEST_F(Past2038, TimeStampsTheLogsDayAndTheLimitsHold) {
    if (std::string why = faketime_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(start_under_faketime(rig, {})) << read_file(rig.log);

    // Three seconds before the end; both processes read the clock file
    // again within a second. Then a request a second, across the end: the
    // first rotates the log.
    write_file(clock_file(rig), offset_to(LAST_32BIT_SECOND - 3));
    usleep(1500000);
    double moved = now();
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(request(rig.port, "status", 5.0), "closed\n") << i;
        usleep(1000000);
    }
    EXPECT_NE(request(rig.port, "open", 5.0), "");
    EXPECT_TRUE(wait_status(rig, "opened\n", 30.0)) << log_text(rig);
    // The cycle went on at its 2 s pace (the bounds of the cycle tests).
    auto polls = wait_entries(rig.sim, "RX", STATUS_CMD, moved, 4, 15.0);
    ASSERT_GE(polls.size(), 4u);
    for (size_t i = 1; i < polls.size(); i++) {
        EXPECT_GE(polls[i] - polls[i - 1], 1.8) << "poll #" << i;
        EXPECT_LE(polls[i] - polls[i - 1], 2.6) << "poll #" << i;
    }

    // A day after the fresh file was opened: the next entry rotates it.
    write_file(clock_file(rig), offset_to(LAST_32BIT_SECOND + 86400 + 10));
    usleep(1500000);
    EXPECT_NE(request(rig.port, "close", 5.0), "");
    EXPECT_TRUE(wait_status(rig, "closed\n", 30.0)) << log_text(rig);
    std::string old = rig.log + ".old";
    ASSERT_TRUE(wait_for([&] { return access(old.c_str(), F_OK) == 0; }, 5.0)) << log_text(rig);

    ParsedLog before = parse_log(read_file(old)), after = parse_log(read_file(rig.log));
    EXPECT_EQ(before.error, "");
    EXPECT_EQ(after.error, "");
    ASSERT_FALSE(before.entries.empty());
    ASSERT_FALSE(after.entries.empty());
    EXPECT_EQ(before.entries.back().message, "Rotate log");
    EXPECT_EQ(count_text(before, "Rotate log"), 1);
    EXPECT_EQ(count_text(after, "Rotate log"), 0);
    EXPECT_EQ(count_text(before, "User asks to open"), 1);
    EXPECT_EQ(count_text(after, "User asks to close"), 1) << "the next day's entries went to the old file";

    long long last = 0;
    int past_the_end = 0;
    std::vector<LogEntry> all = before.entries;
    all.insert(all.end(), after.entries.begin(), after.entries.end());
    for (auto& e : all) {
        long long at = stamp_seconds(e.stamp);
        ASSERT_GT(at, 0) << e.stamp;
        EXPECT_GE(at, last) << "stamps out of order at " << e.stamp << e.message;
        last = at;
        if (at > LAST_32BIT_SECOND) {
            past_the_end++;
            EXPECT_NE(e.stamp.find(" 2038\n"), std::string::npos) << e.stamp;
        }
    }
    EXPECT_GE(past_the_end, 6) << "entries stamped past the end of a 32-bit time_t";
    // the file moved aside was opened in 2038 (the first rotation), the
    // fresh one a day later
    for (auto& e : before.entries) EXPECT_GE(stamp_seconds(e.stamp), LAST_32BIT_SECOND - 3) << e.stamp;
    for (auto& e : after.entries) EXPECT_GT(stamp_seconds(e.stamp), LAST_32BIT_SECOND + 86400) << e.stamp;
}
