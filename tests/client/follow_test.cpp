// The rule by which a client following its open or close sends it again:
// sequences of states seen, one per poll, and the step each one gives.
#include <gtest/gtest.h>

#include <vector>

#include "client/client.h"

namespace {

struct Seen {
    shutter_state state;
    follow_step step;
};

struct FollowCase {
    const char* name;
    shutter_state target;
    std::vector<Seen> polls;
};

const FollowCase FOLLOW_CASES[] = {
    {"already_there", state_closed, {{state_closed, follow_reached}}},
    {"moves_and_arrives", state_opened,
     {{state_closed, follow_resend}, {state_intermediate, follow_moving}, {state_opened, follow_reached}}},
    // The service had not yet sent it, or its controller did not take it.
    {"other_end_until_it_moves", state_opened,
     {{state_closed, follow_resend}, {state_closed, follow_resend}, {state_intermediate, follow_moving},
      {state_intermediate, follow_moving}, {state_opened, follow_reached}}},
    // The worker restarted: first unreachable, then a new one with no state yet.
    {"worker_restart_before_it_moved", state_closed,
     {{state_opened, follow_resend}, {state_unreachable, follow_resend}, {state_unknown, follow_resend},
      {state_opened, follow_resend}, {state_intermediate, follow_moving}, {state_closed, follow_reached}}},
    {"worker_restart_while_moving", state_opened,
     {{state_intermediate, follow_moving}, {state_unreachable, follow_resend}, {state_unknown, follow_resend},
      {state_intermediate, follow_moving}, {state_opened, follow_reached}}},
    // Another client's command took the shutters the other way.
    {"overtaken_while_moving", state_closed,
     {{state_intermediate, follow_moving}, {state_opened, follow_overtaken}}},
    {"overtaken_after_a_restart", state_opened,
     {{state_intermediate, follow_moving}, {state_unknown, follow_resend}, {state_closed, follow_overtaken}}},
    {"foreign_answer", state_opened, {{state_foreign, follow_foreign}, {state_closed, follow_resend}}},
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

class Follow : public ::testing::TestWithParam<FollowCase> {};

TEST_P(Follow, EachPollGivesItsStep) {
    const FollowCase& c = GetParam();
    shutter_follow f{c.target};
    for (size_t i = 0; i < c.polls.size(); i++) {
        EXPECT_EQ(follow_status(&f, c.polls[i].state), c.polls[i].step)
            << "poll " << i << ", seen " << state_word(c.polls[i].state);
    }
}

INSTANTIATE_TEST_SUITE_P(Client, Follow, ::testing::ValuesIn(FOLLOW_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
