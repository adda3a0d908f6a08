// The result tables: the general figures, the status requests against the
// reference servers, and the cost breakdowns. Rows are added in the order the
// phases measure them and printed as Markdown tables, each under its title.
// A row without a measurement is kept (with the reason) and makes
// all_measured() false, which becomes the exit status.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

enum class Tab {
    figures,  // Figure | Measured | Reference | Ratio | Target | Met
    status,   // Figure | shutterd | ceiling | bound | client capacity | × ceiling | × bound | Target | Met
    ending,   // shutterd beside the bound and the bound that ends connections as shutterd does
    steps_throughput,  // the cost breakdown at many clients
    steps_latency,     // the cost breakdown at one client
};

// Cells in the table's column order; missing trailing cells stay empty.
void add_row(Tab tab, const std::vector<std::string>& cells);
// Adds a row for a figure that could not be measured, with its target (in
// the table's Target column, if it has one) and the reason.
void add_missing(Tab tab, const std::string& figure, const std::string& target, const std::string& why);
// A note printed under the table.
void add_note(Tab tab, const std::string& text);
bool all_measured();
// Prints every table that has rows.
void print_tables(FILE* out);

// "yes"/"no" for a target check.
std::string verdict(bool met);
// A number with the given decimals and thousands separators for the integer
// part ("12,345.6"); "n/a" for NaN.
std::string num(double value, int decimals);
