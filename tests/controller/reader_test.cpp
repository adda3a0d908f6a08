// The line reader next_line(): how refills end and how a refill is handed
// out, with the device's bytes written by the test in timed chunks to a
// raw pseudo-terminal, so the reader sees exactly those bytes; and its pace
// on a device that has vanished.
#include <algorithm>
#include <optional>

#include "controller/protocol.h"
#include "controller/protocol_testing.h"
#include "controller/serial.h"
#include "line_fixture.h"
#include "support/pty.h"
#include "support/sim.h"

namespace {

using Text = std::optional<std::string>;  // nullopt: next_line() returns null

struct ReaderCase {
    const char* name;
    std::vector<t::Chunk> chunks;
    std::vector<Text> texts;        // what successive next_line() calls return
    double first_min, first_max;    // seconds the first call may take
};

std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('0' + i % 10);
    return s;
}

const std::string long_run = digits(1500);

const ReaderCase reader_cases[] = {
    {"ThreeLinesInOneRefill", {{0.05, "one\ntwo\nthree\n"}},
     {"one\ntwo\nthree\n", "two\nthree\n", "three\n", std::nullopt}, 0.0, 0.4},
    {"LastLineWithoutLineFeedThenPause", {{0.05, "one\ntwo"}},
     {"one\ntwo", "two", std::nullopt}, 0.5, 1.5},
    {"QuietLine", {}, {std::nullopt}, 0.45, 1.5},
    {"LineFeedEndsTheRefillAtOnce", {{0.05, "par"}, {0.2, "tial\n"}},
     {"partial\n", std::nullopt}, 0.2, 0.45},
    {"IdleTimeCountsFromTheLatestByte", {{0.05, "a"}, {0.3, "b"}, {0.3, "c"}},
     {"abc", std::nullopt}, 1.1, 2.5},
    {"CarriageReturnsAreText", {{0.05, "OK\r\nSHUTTERS?0,0,0,0,0\r\n"}},
     {"OK\r\nSHUTTERS?0,0,0,0,0\r\n", "SHUTTERS?0,0,0,0,0\r\n", std::nullopt}, 0.0, 0.4},
    {"RefillOverwritesTheLastOne", {{0.05, "a longer first line\n"}, {0.2, "2nd\n"}},
     {"a longer first line\n", "2nd\n", std::nullopt}, 0.0, 0.4},
    // A zero byte (line noise) ends a text, but line starts are found in
    // all of the buffered data.
    {"ZeroByteDoesNotHideTheLinesAfterIt", {{0.05, std::string("ab\0cd\nOK\n", 9)}},
     {"ab", "OK\n", std::nullopt}, 0.0, 0.4},
    // Zero bytes that a line, or the refill, begins with are skipped.
    {"ZeroBytesAtALineStartDoNotHideTheLine", {{0.05, std::string("x\n\0OK\r\n", 7)}},
     {"x\n", "OK\r\n", std::nullopt}, 0.0, 0.4},
    {"ZeroBytesAtTheRefillStartDoNotHideTheLine", {{0.05, std::string("\0\0OK\r\n", 6)}},
     {"OK\r\n", std::nullopt}, 0.0, 0.4},
    {"RefillStopsAt1023Bytes",
     {{0.05, long_run.substr(0, 300)}, {0.01, long_run.substr(300, 300)}, {0.01, long_run.substr(600, 300)},
      {0.01, long_run.substr(900, 300)}, {0.01, long_run.substr(1200)}},
     {long_run.substr(0, 1023), long_run.substr(1023), std::nullopt}, 0.0, 0.45},
};

void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class Reader : public LineTest, public ::testing::WithParamInterface<ReaderCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, Reader, ::testing::ValuesIn(reader_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(Reader, HandsOutEachRefillFromLineStartToLineStart) {
    const ReaderCase& c = GetParam();
    t::Pty pty = t::open_pty(true);
    ASSERT_GE(pty.master, 0);
    tty_init(pty.path.c_str());
    t::Feeder feed(pty.master, c.chunks);

    for (size_t i = 0; i < c.texts.size(); i++) {
        SCOPED_TRACE("call " + std::to_string(i + 1));
        const char* before = pending_line();
        char* text = nullptr;
        double took = seconds_of([&] { text = next_line(); });
        if (i == 0) {
            EXPECT_GE(took, c.first_min);
            EXPECT_LE(took, c.first_max);
        }
        if (!c.texts[i]) {
            EXPECT_EQ(text, nullptr) << text;
            EXPECT_EQ(pending_line(), before) << "a refill that brought nothing moved the pending line";
            continue;
        }
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(text >= line_buffer() && text < line_buffer() + LINE_BUF_SIZE);
        EXPECT_EQ(std::string(text), *c.texts[i]);
    }
}

// A refill that ends on the 0.5 s idle limit lasts about that long whether
// the line is quiet or gone; on a gone device every read fails at once, so
// the reader must pause between reads instead of spinning.
TEST_F(LineTest, VanishedDeviceCostsLittleCpu) {
    t::Sim sim = t::start_sim();
    ASSERT_FALSE(sim.path.empty());
    try_connect(sim.path.c_str());
    t::stop_sim(sim, SIGKILL);

    char buf[64];
    double read_took = 1e9;  // the fastest of a few: one slow run on a busy machine does not count
    for (int i = 0; i < 5; i++)
        read_took = std::min(read_took, seconds_of([&] { EXPECT_EQ(read_tty(buf, sizeof buf), 0); }));
    EXPECT_GE(read_took, 0.009) << "read_tty on a vanished device returned at once";

    char* text = nullptr;
    double cpu_start = thread_cpu_seconds();
    double wall = seconds_of([&] { text = next_line(); });
    double cpu = thread_cpu_seconds() - cpu_start;
    EXPECT_EQ(text, nullptr);
    EXPECT_GE(wall, 0.45);
    EXPECT_LT(wall, 1.5);
    EXPECT_LT(cpu, 0.25 * wall) << "the reader spun on the failing reads";
    RecordProperty("wall_ms", static_cast<int>(wall * 1000));
    RecordProperty("cpu_ms", static_cast<int>(cpu * 1000));
    printf("next_line on a vanished device: wall %.3f s, cpu %.4f s\n", wall, cpu);
}

}  // namespace
