// journal_testing: the rate limit of alpaca/journal.h as a pure decision,
// for its unit test (defined in alpaca/journal.cpp).
#pragma once
#include <string>
#include <vector>

// The texts said lately, at most said_kept of them, each with its window.
struct said_text {
    std::string text;
    double since;         // the start of its window
    double last;          // when it was last said
    unsigned count;       // said within the window
    unsigned left_out;    // left out within it
};
constexpr size_t said_kept = 16;
using said_record = std::vector<said_text>;

// What becomes of text said at now: the lines to write (none when it is left
// out; the text, with the count of those left out before it when its window
// has passed; a line for a forgotten text's count first).
std::vector<std::string> journal_gate(said_record &said, const std::string &text, double now);
