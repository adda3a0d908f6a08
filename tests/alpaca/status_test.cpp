// What ShutterStatus shows (alpaca/shutter_status) for each combination
// that matters: the end states, a command in progress and its time limit,
// shutters in between without a command, and a silent service.
#include <gtest/gtest.h>

#include "alpaca/shutter_status.h"

namespace {

struct Case {
    const char* what;
    shutter_facts facts;
    alpaca_shutter shows;
};

const shutter_state O = state_opened, C = state_closed, I = state_intermediate, U = state_unknown;

const Case CASES[] = {
    {"opened", {O, true, U, false, O}, shutter_open},
    {"closed", {C, true, U, false, C}, shutter_closed},
    {"open asked, still closed", {C, true, O, false, C}, shutter_opening},
    {"open asked, moving", {I, true, O, false, C}, shutter_opening},
    {"close asked, still opened", {O, true, C, false, O}, shutter_closing},
    {"close asked, no state yet (worker restarted)", {U, true, C, false, O}, shutter_closing},
    {"open asked, late", {I, true, O, true, C}, shutter_error},
    {"in between, last seen opened", {I, true, U, false, O}, shutter_closing},
    {"in between, last seen closed", {I, true, U, false, C}, shutter_opening},
    {"in between, no end state seen", {I, true, U, false, U}, shutter_opening},
    {"no state yet, none seen", {U, true, U, false, U}, shutter_opening},
    {"silent service", {C, false, U, false, C}, shutter_error},
    {"silent service under a command", {C, false, O, false, C}, shutter_error},
};

TEST(ShutterStatus, FromTheFacts) {
    for (const Case& c : CASES) EXPECT_EQ(shutter_status_of(c.facts), c.shows) << c.what;
}

}  // namespace
