// setup_page: the page for /setup and the dome's setup.
#include "alpaca/setup_page.h"

#include <cstdio>

// text with the characters that HTML gives a meaning replaced.
static std::string escaped(const std::string &text) {
    std::string out;
    // A single pass over the input, so the ampersands that the replacements bring in are not
    // replaced again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Indexed by the alpaca_shutter number, so the order must follow that enum: 2 gives opening, 4
// gives error.
static const char *const status_words[] = {"open", "closed", "opening", "closing", "error"};

// Inserts both texts as they are, because the Device row passes ready-made entities; escaping is
// left to the caller.
static std::string row(const std::string &what, const std::string &value) {
    return "<tr><th>" + what + "</th><td>" + value + "</td></tr>\n";
}

std::string setup_page(const std::string &name, const std::string &address, int alpaca_port, const dome_snapshot &v) {
    std::string state;
    // The order of the tests matters: without a connection the page says just that, whether or not
    // the service answers, and the status and its age are shown only when both tests pass.
    if (!v.connected) {
        state = "not connected (a client connects the dome)";
    } else if (!v.answering) {
        state = "error: shutterd does not answer";
    } else {
        char age[32];
        // One decimal is kept: an age of 2.34 shows as 2.3.
        snprintf(age, sizeof age, "%.1f", v.seen_age);
        state = std::string(status_words[v.status]) + " (shutterd says " + state_word(v.seen) + ", " + age + " s ago)";
    }
    // state_unknown stands for no command in progress; anything else that is not state_opened
    // reads as close.
    std::string command = v.asked == state_unknown ? "none" : v.asked == state_opened ? "open" : "close";
    std::string title = "shutterd-alpaca: " + escaped(name);
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                       "<meta http-equiv=\"refresh\" content=\"5\">\n";
    page += "<title>" + title + "</title>\n";
    page += "<style>body{font-family:sans-serif;margin:2em}th{text-align:left;padding-right:1em}</style>\n";
    page += "</head><body>\n<h1>" + title + "</h1>\n";
    page += "<p>An ASCOM Alpaca Dome with a shutter only: no rotation, no altitude, no park, no home.</p>\n<table>\n";
    page += row("Device", "Dome 0, &ldquo;" + escaped(name) + "&rdquo;");
    page += row("Alpaca port", std::to_string(alpaca_port));
    page += row("shutterd service", escaped(address));
    page += row("Shutter", escaped(state));
    page += row("Command in progress", command);
    page += "</table>\n<p>The settings are the command line of shutterd-alpaca (see <code>man shutterd-alpaca</code>); "
            "there is nothing to set here.</p>\n</body></html>\n";
    return page;
}
