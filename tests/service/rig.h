// The service tests' own helpers on top of the shared rig (support/rig.h):
// the status wait, the simulator's record as times, and the fixture.
//
// The ServiceTest fixture ends the rig in TearDown (stop_rig) and fails the
// test when a sanitizer report file has appeared, or when a worker ended on
// its own: the latter also catches a worker stopped by an
// UndefinedBehaviorSanitizer report, which in the combined build ignores
// log_path and goes to the detached daemon's /dev/null.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rig.h"

namespace svc {

using namespace t;

// Asks "status" (plain) until the answer is text; true if it came in time.
bool wait_status(const Rig& rig, const std::string& text, double timeout);

// Times of the simulator's record entries of kind with exactly text.
std::vector<double> times_of(const Sim& sim, const std::string& kind, const std::string& text);
// Waits until the record holds at least n such entries after time since;
// returns their times (fewer when the timeout passed).
std::vector<double> wait_entries(const Sim& sim, const std::string& kind, const std::string& text,
                                 double since, size_t n, double timeout);

class ServiceTest : public ::testing::Test {
protected:
    Rig rig;
    bool workers_end = false;  // the test ends workers, or has them fail
    void TearDown() override {
        if (!workers_end) {
            EXPECT_EQ(count(log_text(rig), " died\n"), 0) << log_text(rig);
        }
        stop_rig(rig);
        std::string reports = sanitizer_reports(rig);
        EXPECT_TRUE(reports.empty()) << reports;
    }
};

}  // namespace svc
