// The result table: one row per figure, in the order the phases add them,
// printed as one Markdown table. A row without a measurement is kept (with
// the reason) and makes all_measured() false, which becomes the exit status.
#pragma once
#include <cstdio>
#include <string>

struct Row {
    std::string figure;
    std::string measured;
    std::string reference;  // the same figure of the reference program, where there is one
    std::string ratio;      // measured / reference
    std::string target;
    std::string met;      // "yes", "no" or "" (no target)
};

void add_row(const Row& row);
// Adds a row for a figure that could not be measured, with the reason.
void add_missing(const std::string& figure, const std::string& target, const std::string& why);
bool all_measured();
void print_table(FILE* out);

// "yes"/"no" for a target check.
std::string verdict(bool met);
// A number with the given decimals and thousands separators for the integer
// part ("12,345.6"); "n/a" for NaN.
std::string num(double value, int decimals);
