// dome: connection, watcher thread and commands of the Alpaca Dome.
#include "alpaca/dome.h"

#include "diag/dtime.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

static std::string host, port, address;
static double time_limit = 120;

// Everything below is under lock; wake tells the watcher to look again.
static std::mutex lock;
static std::condition_variable wake;
static bool connected = false;
static shutter_state seen = state_unknown;      // the last answer of a shutterd
static double seen_at = -1;                     // when the poll that gave it started (-1: none)
static double answered_at = -1;                 // when the service last answered
static shutter_state last_end = state_unknown;  // the last opened or closed seen
static shutter_state asked = state_unknown;     // the command in progress
static shutter_follow follow{state_unknown};    // and its following (client/)
static double asked_at = 0;                     // when the service took it
static unsigned commands = 0;                   // counts the commands given, so a resend knows its own
static bool said_late = false, said_silent = false;

// Held while a command goes to the service (given or sent again), so that
// a resend never follows a newer command; never while waiting for lock.
static std::mutex sending;

static const char *word(shutter_state s) { return s == state_opened ? "open" : "close"; }

static shutter_facts facts(double now) {
    shutter_facts f;
    f.seen = seen;
    f.answering = answered_at >= 0 && now - answered_at <= silence_limit;
    f.asked = asked;
    f.late = now - asked_at > time_limit;
    f.last_end = last_end;
    return f;
}

static bool answered(shutter_state s) { return s != state_unreachable && s != state_foreign; }

// One status (of a poll started at start), taken in.
static void take_answer(shutter_state s, double start) {
    if (!answered(s)) return;
    seen = s;
    seen_at = start;
    answered_at = dtime();
    if (s == state_opened || s == state_closed) last_end = s;
}

static void end_command(const char *how) {
    fprintf(stderr, "shutterd-alpaca: %s: shutters %s\n", how, state_word(seen));
    asked = state_unknown;
}

// The watcher's look after one poll (started at start, seen s): follows
// the command in progress, and says when something happened. True when
// the command is to be sent again.
static bool review(shutter_state s, double start) {
    double now = dtime();
    shutter_facts f = facts(now);
    bool resend = false;
    if (asked != state_unknown && start >= asked_at) {
        switch (follow_status(&follow, s)) {
        case follow_reached: end_command("done"); break;
        case follow_overtaken: end_command("overtaken by another client's command"); break;
        case follow_resend: resend = true; break;
        default: break;
        }
    }
    if (asked != state_unknown && f.late && !said_late) {
        fprintf(stderr, "shutterd-alpaca: shutters not %s within %.0f s\n", state_word(asked), time_limit);
        said_late = true;
    }
    // A late command is followed on for connected clients; without one it ends.
    if (asked != state_unknown && f.late && !connected) end_command("not followed further");
    if (!f.answering && !said_silent)
        fprintf(stderr, "shutterd-alpaca: shutterd at %s does not answer\n", address.c_str());
    if (f.answering && said_silent) fprintf(stderr, "shutterd-alpaca: shutterd at %s answers again\n", address.c_str());
    said_silent = !f.answering;
    return resend && asked != state_unknown;
}

// Sends the command in progress again, unless a newer one has come
// meanwhile (the count tells); its result needs no care: the next poll
// decides again.
static void resend(unsigned which) {
    std::lock_guard<std::mutex> one_at_a_time(sending);
    shutter_state s;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (which != commands || asked == state_unknown) return;
        s = asked;
    }
    client_command(host.c_str(), port.c_str(), word(s), alpaca_request_limit);
}

static void watch() {
    double next = dtime();
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(lock);
            wake.wait(hold, [] { return connected || asked != state_unknown; });
        }
        double start = dtime();
        shutter_state s = client_checked_status(host.c_str(), port.c_str(), alpaca_request_limit);
        bool again;
        unsigned which;
        {
            std::lock_guard<std::mutex> hold(lock);
            take_answer(s, start);
            again = review(s, start);
            which = commands;
        }
        if (again) resend(which);
        // One request a second, counted from the start of the last; a
        // connect or a command in between does not bring the next one on.
        next = std::max(next + 1.0, start);
        pause_for(std::max(0.0, next - dtime()));
    }
}

void dome_setup(const char *h, const char *p, double limit) {
    host = h;
    port = p;
    address = host + ":" + port;
    time_limit = limit;
}

void dome_start() { std::thread(watch).detach(); }

const std::string &dome_address() { return address; }

static dome_result unreachable() { return {error_unreachable, "shutterd at " + address + " does not answer"}; }

static dome_result foreign() { return {error_foreign, address + " answers, but it is not a shutterd service"}; }

dome_result dome_connect() {
    double start = dtime();
    shutter_state s = client_checked_status(host.c_str(), port.c_str(), alpaca_request_limit);
    if (s == state_unreachable) return unreachable();
    if (s == state_foreign) return foreign();
    std::lock_guard<std::mutex> hold(lock);
    take_answer(s, start);
    said_silent = false;
    if (!connected)
        fprintf(stderr, "shutterd-alpaca: connected to shutterd at %s: shutters %s\n", address.c_str(),
                state_word(seen));
    connected = true;
    wake.notify_all();
    return {};
}

void dome_disconnect() {
    std::lock_guard<std::mutex> hold(lock);
    if (connected) fprintf(stderr, "shutterd-alpaca: disconnected from shutterd at %s\n", address.c_str());
    connected = false;
}

bool dome_connected() {
    std::lock_guard<std::mutex> hold(lock);
    return connected;
}

dome_result dome_command(shutter_state s) {
    std::lock_guard<std::mutex> one_at_a_time(sending);
    int r = client_command(host.c_str(), port.c_str(), word(s), alpaca_request_limit);
    if (r < 0) return unreachable();
    if (r > 0) return {error_foreign, address + " did not take the command: it is not a shutterd service"};
    std::lock_guard<std::mutex> hold(lock);
    asked = s;
    follow = {s};
    asked_at = dtime();
    commands++;
    said_late = false;
    fprintf(stderr, "shutterd-alpaca: %s sent to shutterd at %s\n", word(s), address.c_str());
    wake.notify_all();
    return {};
}

alpaca_shutter dome_shutter_status() {
    std::lock_guard<std::mutex> hold(lock);
    return shutter_status_of(facts(dtime()));
}

dome_snapshot dome_view() {
    std::lock_guard<std::mutex> hold(lock);
    double now = dtime();
    shutter_facts f = facts(now);
    return {connected, f.answering, seen, seen_at < 0 ? -1 : now - seen_at, shutter_status_of(f), asked};
}
