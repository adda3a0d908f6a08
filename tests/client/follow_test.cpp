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
    bool unheeded = false;  // follow_unheeded() after the last poll
};

// A status can show the command from follow_unseen (2 s) on, and shows it
// from follow_seen (5.5 s) on, counted from the last send; polls here come
// about once a second (only those that change something are listed).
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
    // The worker restarted: first unreachable (nothing to send to), then a
    // new one with no state yet.
    {"worker_restart_before_it_moved", state_closed,
     {{0.0, state_opened, follow_moving}, {1.0, state_unreachable, follow_moving},
      {2.0, state_unknown, follow_resend}, {3.0, state_opened, follow_moving}, {8.5, state_opened, follow_resend},
      {11.0, state_intermediate, follow_moving}, {14.0, state_closed, follow_reached}}},
    // The new worker came up between two polls: the state it answers
    // first is no longer waited out.
    {"worker_restart_seen_as_silence", state_opened,
     {{0.0, state_closed, follow_moving}, {1.0, state_unreachable, follow_moving},
      {2.0, state_closed, follow_resend}, {3.0, state_closed, follow_moving}, {5.0, state_intermediate, follow_moving},
      {9.0, state_opened, follow_reached}}},
    // An open that has moved is not sent to a new worker: that move may
    // be a safety close. A close is.
    {"worker_restart_while_opening", state_opened,
     {{3.0, state_intermediate, follow_moving}, {4.0, state_unreachable, follow_moving},
      {5.0, state_unknown, follow_moving}, {6.0, state_intermediate, follow_moving},
      {7.0, state_opened, follow_reached}}},
    {"worker_restart_while_closing", state_closed,
     {{3.0, state_intermediate, follow_moving}, {4.0, state_unreachable, follow_moving},
      {5.0, state_unknown, follow_resend}, {6.0, state_intermediate, follow_moving},
      {7.0, state_closed, follow_reached}}},
    // A close taken while the shutters open (a 10 s move, 3 s in) and lost
    // with its worker before it was sent: the opening runs on. Sent again
    // at the first state after the outage, and, that send lost too, once
    // the opening has ended.
    {"close_lost_in_a_restart_while_opening", state_closed,
     {{0.0, state_intermediate, follow_moving}, {1.0, state_unreachable, follow_moving},
      {2.0, state_intermediate, follow_resend}, {3.0, state_intermediate, follow_moving},
      {7.0, state_opened, follow_moving}, {7.5, state_opened, follow_resend}, {9.5, state_intermediate, follow_moving},
      {19.0, state_closed, follow_reached}}},
    // The same with a restart no poll saw: the opening's end is no
    // evidence of another client.
    {"close_lost_unseen_while_opening", state_closed,
     {{0.0, state_intermediate, follow_moving}, {3.0, state_intermediate, follow_moving},
      {6.0, state_intermediate, follow_moving}, {7.0, state_opened, follow_resend},
      {9.0, state_intermediate, follow_moving}, {14.0, state_closed, follow_reached}}},
    // An open taken while the shutters close, lost with its worker: they
    // end closed after a move. Not confirmed, and not sent again.
    {"open_lost_in_a_restart_while_closing", state_opened,
     {{0.0, state_intermediate, follow_moving}, {1.0, state_unreachable, follow_moving},
      {2.0, state_intermediate, follow_moving}, {3.0, state_closed, follow_unconfirmed}}},
    {"open_lost_unseen_while_closing", state_opened,
     {{0.0, state_intermediate, follow_moving}, {2.0, state_closed, follow_moving},
      {5.4, state_closed, follow_moving}, {5.5, state_closed, follow_unconfirmed}}},
    // A controller that stops acknowledging while the shutters open: the
    // service sends the close every cycle, the opening runs to its end.
    // Sent again every 5.5 s, never taken for another client's doing.
    {"controller_stops_acknowledging", state_closed,
     {{0.0, state_intermediate, follow_moving}, {4.0, state_intermediate, follow_moving},
      {5.0, state_opened, follow_moving}, {6.0, state_opened, follow_resend}, {11.0, state_opened, follow_moving},
      {11.5, state_opened, follow_resend}, {17.0, state_opened, follow_resend}, {20.0, state_opened, follow_moving}},
     true},
    {"controller_never_acknowledges", state_opened,
     {{0.0, state_closed, follow_moving}, {5.5, state_closed, follow_resend}, {9.0, state_closed, follow_moving}},
     true},
    // A close is overtaken only when the shutters were at rest at the
    // other end after its window (sent again), then moved, then came back
    // there after the window again: another client's open after it.
    {"close_overtaken_by_an_open", state_closed,
     {{0.0, state_opened, follow_moving}, {5.5, state_opened, follow_resend}, {7.5, state_intermediate, follow_moving},
      {9.0, state_intermediate, follow_moving}, {10.0, state_opened, follow_moving},
      {11.0, state_opened, follow_overtaken}}},
    // Moved and back before it was found at rest: that may be the
    // earlier move ending; sent again, and the close wins.
    {"close_reversed_before_it_was_found_at_rest", state_closed,
     {{0.0, state_opened, follow_moving}, {3.0, state_intermediate, follow_moving}, {6.0, state_opened, follow_resend},
      {8.0, state_intermediate, follow_moving}, {12.0, state_closed, follow_reached}}},
    // A lost poll alone is no evidence: after it the close is sent again.
    {"close_never_overtaken_after_a_lost_poll", state_closed,
     {{0.0, state_opened, follow_moving}, {5.5, state_opened, follow_resend}, {7.0, state_intermediate, follow_moving},
      {8.0, state_unreachable, follow_moving}, {9.0, state_opened, follow_resend},
      {10.0, state_intermediate, follow_moving}, {15.0, state_closed, follow_reached}}},
    // An open that moved and ended closed: another client's close (or a
    // safety close), told once the status must show the open.
    {"open_overtaken_by_a_close", state_opened,
     {{3.0, state_intermediate, follow_moving}, {4.5, state_closed, follow_moving},
      {5.5, state_closed, follow_unconfirmed}}},
    {"open_overtaken_later_in_a_long_move", state_opened,
     {{2.0, state_intermediate, follow_moving}, {30.0, state_intermediate, follow_moving},
      {31.0, state_closed, follow_unconfirmed}}},
    {"open_overtaken_during_an_outage", state_opened,
     {{3.0, state_intermediate, follow_moving}, {4.0, state_unreachable, follow_moving},
      {5.0, state_closed, follow_unconfirmed}}},
    {"foreign_answer", state_opened,
     {{0.0, state_foreign, follow_foreign}, {6.0, state_closed, follow_resend}}, true},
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
    EXPECT_EQ(follow_unheeded(f), c.unheeded);
}

INSTANTIATE_TEST_SUITE_P(Client, Follow, ::testing::ValuesIn(FOLLOW_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
