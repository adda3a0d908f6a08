// dome: the dome's record, its watcher and its sender.
#include "alpaca/dome.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "alpaca/journal.h"
#include "diag/dtime.h"

// Set once by dome_setup(), before any thread starts; read-only after.
static struct {
    std::string host, port, address;
    double time_limit = 120;
} config;

// Everything the dome knows and has been asked. One lock guards all of it,
// and it is the only lock of this module: no order to keep. Nothing waits
// on the service while holding it; each thread copies what it needs, lets
// go, asks the service, and takes the lock again to record the answer.
struct dome_state {
    bool connected = false;
    // The service, as its polls found it.
    shutter_state seen = state_unknown;      // the last answer of a shutterd
    bool foreign = false;                    // the last answer was not a shutterd's
    double seen_at = -1;                     // when the poll that gave it started (-1: none)
    double answered_at = -1;                 // when the service last answered
    shutter_state last_end = state_unknown;  // the last opened or closed seen
    // The command in progress (the newest given; it replaces any before it).
    shutter_state asked = state_unknown;     // state_opened, state_closed; unknown: none
    unsigned number = 0;                     // counts the commands given
    double given_at = 0;                     // when a client gave it
    double taken_at = -1;                    // when the service last took it (-1: not yet)
    shutter_follow follow{state_unknown};    // its following (client/)
    bool to_send = false;                    // the sender is to send it (again)
    bool sending = false;                    // the sender is sending it
    bool said_late = false, said_silent = false;
    // The service asked for connecting: one probe at a time.
    bool probing = false;                      // a probe is under way
    double probe_end = -1;                     // when the last one ended (-1: none yet)
    shutter_state probed = state_unreachable;  // what it found
};

static struct {
    std::mutex lock;
    std::condition_variable changed;  // the watcher and the sender wait on it
    std::condition_variable probed;   // connect calls wait on it for a probe's end
    dome_state state;                 // under lock
} dome;

// The state under the lock: every access to it goes through here.
template <class F>
static auto with_dome(F f) {
    std::lock_guard<std::mutex> hold(dome.lock);
    return f(dome.state);
}

static const char *word(shutter_state s) { return s == state_opened ? "open" : "close"; }

static shutter_facts facts(const dome_state &d, double now) {
    shutter_facts f;
    f.seen = d.seen;
    f.answering = d.answered_at >= 0 && now - d.answered_at <= silence_limit;
    f.asked = d.asked;
    f.late = d.asked != state_unknown && now - d.given_at > config.time_limit;
    f.last_end = d.last_end;
    return f;
}

// One status (of a poll started at start), taken in.
static void take_answer(dome_state &d, shutter_state s, double start) {
    if (s == state_unreachable) return;
    d.foreign = s == state_foreign;
    if (d.foreign) return;
    d.seen = s;
    d.seen_at = start;
    d.answered_at = dtime();
    if (s == state_opened || s == state_closed) d.last_end = s;
}

static void end_command(dome_state &d, const char *how) {
    journal_say("shutterd-alpaca: %s: shutters %s", how, state_word(d.seen));
    d.asked = state_unknown;
    d.to_send = false;
}

// The watcher's look after one poll (started at start, seen s): follows the
// command in progress, and says when something happened.
static void review(dome_state &d, shutter_state s, double start) {
    shutter_facts f = facts(d, dtime());
    if (d.asked != state_unknown && !d.sending) {
        if (d.taken_at < 0) {
            d.to_send = true;  // not taken yet: once a poll
        } else if (start >= d.taken_at) {
            switch (follow_status(&d.follow, s, start)) {
            case follow_reached: end_command(d, "done"); break;
            case follow_overtaken: end_command(d, "overtaken by another client's open"); break;
            case follow_unconfirmed:
                end_command(d, (std::string("open not confirmed; ") + unconfirmed_words).c_str());
                break;
            case follow_resend: d.to_send = true; break;
            default: break;
            }
        }
    }
    if (d.asked != state_unknown && f.late && !d.said_late) {
        bool unheeded = follow_unheeded(d.follow);
        journal_say("shutterd-alpaca: shutters not %s within %.0f s%s%s", state_word(d.asked), config.time_limit,
                    unheeded ? "; " : "", unheeded ? unheeded_words : "");
        d.said_late = true;
    }
    // A late command is followed on for connected clients; without one it ends.
    if (d.asked != state_unknown && f.late && !d.connected) end_command(d, "not followed further");
    if (!f.answering && !d.said_silent)
        journal_say("shutterd-alpaca: shutterd at %s does not answer", config.address.c_str());
    if (f.answering && d.said_silent)
        journal_say("shutterd-alpaca: shutterd at %s answers again", config.address.c_str());
    d.said_silent = !f.answering;
}

// Asks the service once a second while the dome is connected or a command
// is in progress.
static void watch() {
    double next = dtime();
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(dome.lock);
            dome.changed.wait(hold, [] { return dome.state.connected || dome.state.asked != state_unknown; });
        }
        double start = dtime();
        shutter_state s = client_checked_status(config.host.c_str(), config.port.c_str(), alpaca_request_limit);
        bool send = with_dome([&](dome_state &d) {
            take_answer(d, s, start);
            review(d, s, start);
            return d.to_send;
        });
        if (send) dome.changed.notify_all();
        // One request a second, counted from the start of the last; a
        // connect or a command in between does not bring the next one on.
        next = std::max(next + 1.0, start);
        pause_for(std::max(0.0, next - dtime()));
    }
}

// Sends the command in progress whenever it is to be sent: at once when a
// client gives it, and again when the watcher asks. One at a time, always
// the newest: a command given while another is on its way is sent next.
static void send_commands() {
    for (;;) {
        shutter_state s;
        unsigned number;
        {
            std::unique_lock<std::mutex> hold(dome.lock);
            dome.changed.wait(hold, [] { return dome.state.to_send && dome.state.asked != state_unknown; });
            dome_state &d = dome.state;
            s = d.asked;
            number = d.number;
            d.to_send = false;
            d.sending = true;
        }
        int r = client_command(config.host.c_str(), config.port.c_str(), word(s), alpaca_request_limit);
        double taken = dtime();
        with_dome([&](dome_state &d) {
            d.sending = false;
            if (number == d.number && r < 0 && d.taken_at >= 0) d.follow.lost = true;  // a resend not taken
            if (number != d.number || r != 0) return;  // replaced meanwhile, or not taken: the watcher decides
            bool first = d.taken_at < 0;
            d.taken_at = taken;
            d.follow.taken = taken;  // the rule counts its cycles from here
            if (first)
                journal_say("shutterd-alpaca: %s sent to shutterd at %s", word(s), config.address.c_str());
        });
    }
}

void dome_setup(const char *h, const char *p, double limit) {
    config.host = h;
    config.port = p;
    config.address = config.host + ":" + config.port;
    config.time_limit = limit;
}

void dome_start() {
    std::thread(watch).detach();
    std::thread(send_commands).detach();
}

const std::string &dome_address() { return config.address; }

static dome_result unreachable() { return {error_unreachable, "shutterd at " + config.address + " does not answer"}; }

static dome_result foreign() {
    return {error_foreign, config.address + " answers, but it is not a shutterd service"};
}

// The outcome of the probe that ended after asked: the one under way, or
// else a new one, which the caller makes; a probe found answering connects
// the dome before any caller hears of it.
static shutter_state probe(double asked) {
    std::unique_lock<std::mutex> hold(dome.lock);
    dome.probed.wait(hold, [] { return !dome.state.probing; });
    if (dome.state.probe_end >= asked) return dome.state.probed;
    dome.state.probing = true;
    hold.unlock();
    double start = dtime();
    shutter_state s = client_checked_status(config.host.c_str(), config.port.c_str(), alpaca_request_limit);
    hold.lock();
    dome_state &d = dome.state;
    d.probing = false;
    d.probe_end = dtime();
    d.probed = s;
    if (s != state_unreachable && s != state_foreign) {
        take_answer(d, s, start);
        d.said_silent = false;
        if (!d.connected)
            journal_say("shutterd-alpaca: connected to shutterd at %s: shutters %s", config.address.c_str(),
                        state_word(d.seen));
        d.connected = true;
        dome.changed.notify_all();
    }
    dome.probed.notify_all();
    return s;
}

dome_result dome_connect(double asked) {
    shutter_state s = probe(asked);
    if (s == state_unreachable) return unreachable();
    if (s == state_foreign) return foreign();
    return {};
}

void dome_disconnect() {
    with_dome([](dome_state &d) {
        if (d.connected) journal_say("shutterd-alpaca: disconnected from shutterd at %s", config.address.c_str());
        d.connected = false;
    });
}

bool dome_connected() {
    return with_dome([](dome_state &d) { return d.connected; });
}

dome_result dome_command(shutter_state s) {
    dome_result r = with_dome([&](dome_state &d) -> dome_result {
        if (d.foreign) return foreign();
        if (!facts(d, dtime()).answering) return unreachable();
        d.asked = s;
        d.number++;
        d.given_at = dtime();
        d.taken_at = -1;
        d.follow = {s};
        d.to_send = true;
        d.said_late = false;
        return {};
    });
    if (!r.error) dome.changed.notify_all();
    return r;
}

alpaca_shutter dome_shutter_status() {
    return with_dome([](dome_state &d) { return shutter_status_of(facts(d, dtime())); });
}

dome_snapshot dome_view() {
    return with_dome([](dome_state &d) {
        double now = dtime();
        shutter_facts f = facts(d, now);
        return dome_snapshot{d.connected,          f.answering, d.seen, d.seen_at < 0 ? -1 : now - d.seen_at,
                             shutter_status_of(f), d.asked};
    });
}
