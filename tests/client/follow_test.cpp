// The rule by which a client following its open or close sends it again:
// sequences of states seen, each at its time after the command, and the
// step each one gives.
#include <gtest/gtest.h>

#include <vector>

#include "client/client.h"

namespace {

struct Seen {
    double at;  // seconds after the service took the command
    shutter_state state;
    follow_step step;
};

struct FollowCase {
    const char* name;
    shutter_state target;
    std::vector<Seen> polls;
};

// A status can show the command from follow_unseen (2 s) on, and shows it
// from follow_seen (5.5 s) on; polls here come once a second.
const FollowCase FOLLOW_CASES[] = {
    {"already_there", state_closed, {{0.0, state_closed, follow_reached}}},
    {"moves_and_arrives", state_opened,
     {{0.0, state_closed, follow_moving}, {1.0, state_closed, follow_moving}, {2.0, state_closed, follow_moving},
      {3.0, state_intermediate, follow_moving}, {4.0, state_intermediate, follow_moving},
      {8.0, state_opened, follow_reached}}},
    // A close ending when the open is given: the polls before the open
    // went out still show it, moving and then closed. No one is blamed,
    // nothing is sent again, the open follows.
    {"change_of_mind_while_closing", state_opened,
     {{0.0, state_intermediate, follow_moving}, {1.0, state_intermediate, follow_moving},
      {1.5, state_closed, follow_moving}, {3.0, state_closed, follow_moving}, {4.5, state_closed, follow_moving},
      {5.0, state_intermediate, follow_moving}, {9.0, state_intermediate, follow_moving},
      {10.0, state_opened, follow_reached}}},
    {"change_of_mind_while_opening", state_closed,
     {{0.0, state_intermediate, follow_moving}, {1.9, state_opened, follow_moving},
      {5.4, state_opened, follow_moving}, {6.0, state_intermediate, follow_moving},
      {11.0, state_closed, follow_reached}}},
    // The controller did not move: the service had not sent it, its
    // controller did not take it, or a worker restarted unseen. Sent again
    // once the status must show it, and then only every 5.5 s.
    {"other_end_until_it_moves", state_opened,
     {{0.0, state_closed, follow_moving}, {5.4, state_closed, follow_moving}, {5.5, state_closed, follow_resend},
      {6.5, state_closed, follow_moving}, {10.9, state_closed, follow_moving}, {11.0, state_closed, follow_resend},
      {13.0, state_intermediate, follow_moving}, {18.0, state_opened, follow_reached}}},
    // The worker restarted: first unreachable, then a new one with no state yet.
    {"worker_restart_before_it_moved", state_closed,
     {{0.0, state_opened, follow_moving}, {1.0, state_unreachable, follow_resend},
      {2.0, state_unknown, follow_resend}, {3.0, state_opened, follow_moving}, {8.5, state_opened, follow_resend},
      {11.0, state_intermediate, follow_moving}, {14.0, state_closed, follow_reached}}},
    // The new worker came up between two polls: the state it answers
    // first is no longer waited out.
    {"worker_restart_seen_as_silence", state_opened,
     {{0.0, state_closed, follow_moving}, {1.0, state_unreachable, follow_resend},
      {2.0, state_closed, follow_resend}, {3.0, state_closed, follow_moving}, {5.0, state_intermediate, follow_moving},
      {9.0, state_opened, follow_reached}}},
    {"worker_restart_while_moving", state_opened,
     {{3.0, state_intermediate, follow_moving}, {4.0, state_unreachable, follow_resend},
      {5.0, state_unknown, follow_resend}, {6.0, state_intermediate, follow_moving},
      {7.0, state_opened, follow_reached}}},
    // Another client's command, after this one was carried out, took the
    // shutters the other way: told at the first status that shows it.
    {"overtaken_while_moving", state_closed,
     {{3.0, state_intermediate, follow_moving}, {6.0, state_opened, follow_overtaken}}},
    {"overtaken_later_in_a_long_move", state_opened,
     {{2.0, state_intermediate, follow_moving}, {30.0, state_intermediate, follow_moving},
      {31.0, state_closed, follow_overtaken}}},
    // Moving since the command but back at the other end before the
    // status must show the command: told once it must.
    {"overtaken_early", state_closed,
     {{2.5, state_intermediate, follow_moving}, {4.5, state_opened, follow_moving},
      {5.5, state_opened, follow_overtaken}}},
    {"overtaken_after_a_restart", state_opened,
     {{3.0, state_intermediate, follow_moving}, {4.0, state_unknown, follow_resend},
      {5.0, state_closed, follow_moving}, {9.5, state_closed, follow_overtaken}}},
    {"overtaken_during_an_outage", state_opened,
     {{3.0, state_intermediate, follow_moving}, {4.0, state_unreachable, follow_resend},
      {5.0, state_closed, follow_overtaken}}},
    {"foreign_answer", state_opened,
     {{0.0, state_foreign, follow_foreign}, {6.0, state_closed, follow_resend}}},
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

class Follow : public ::testing::TestWithParam<FollowCase> {};

TEST_P(Follow, EachPollGivesItsStep) {
    const FollowCase& c = GetParam();
    const double taken = 1000.0;
    shutter_follow f{c.target, false, taken};
    for (size_t i = 0; i < c.polls.size(); i++) {
        EXPECT_EQ(follow_status(&f, c.polls[i].state, taken + c.polls[i].at), c.polls[i].step)
            << "poll " << i << " at " << c.polls[i].at << " s, seen " << state_word(c.polls[i].state);
    }
}

INSTANTIATE_TEST_SUITE_P(Client, Follow, ::testing::ValuesIn(FOLLOW_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
