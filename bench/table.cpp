/*
 * Collects the report in memory and prints it as Markdown at the end. Rows and notes are appended
 * to tables held for the whole program, so results may arrive in any order across tables, while
 * within a table they keep the order of the calls. A figure that could not be measured still gets
 * a row and makes all_measured() false from then on.
 */
#include "table.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace {

struct Table {
    const char* title;
    std::vector<const char*> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> notes;
};

// The map sorts by Tab, so the tables print in the order of the Tab values, not in the order
// written here.
std::map<Tab, Table> tables = {
    {Tab::figures, {"Figures", {"Figure", "Measured", "Reference", "Ratio", "Target", "Met"}, {}, {}}},
    {Tab::status,
     {"Status requests",
      {"Figure", "shutterd", "epoll ceiling", "design bound", "client capacity", "× ceiling", "× bound", "Target",
       "Met"},
      {},
      {}}},
    {Tab::ending,
     {"What shutterd's end of a connection costs (shutdown, then the client's bytes dropped until it closes)",
      {"Figure", "shutterd", "design bound", "bound ending as shutterd", "× bound", "× bound ending as shutterd"},
      {},
      {}}},
    {Tab::steps_throughput,
     {"Where a connection's time goes, many clients (per connection, µs)",
      {"Step", "shutterd wall", "shutterd CPU", "bound wall", "bound CPU"},
      {},
      {}}},
    {Tab::steps_latency,
     {"Where a connection's time goes, one client (per connection, µs; share of steps over 1 ms)",
      {"Step", "shutterd wall", "shutterd over 1 ms", "bound wall", "bound over 1 ms"},
      {},
      {}}},
};
bool missing = false;

}  // namespace

void add_row(Tab tab, const std::vector<std::string>& cells) {
    Table& t = tables.at(tab);
    std::vector<std::string> row = cells;
    // Fits the row to the header: missing cells become empty and surplus ones are dropped.
    row.resize(t.columns.size());
    t.rows.push_back(row);
}

void add_missing(Tab tab, const std::string& figure, const std::string& target, const std::string& why) {
    const Table& t = tables.at(tab);
    std::vector<std::string> row(t.columns.size());
    row[0] = figure;
    row[1] = "not measured: " + why;
    // The target's position differs between tables (column 4 in Figures, 7 in Status requests), so
    // it is found by its heading. In a table without that heading the target is not shown.
    for (size_t i = 2; i < t.columns.size(); i++)
        if (std::string(t.columns[i]) == "Target") row[i] = target;
    add_row(tab, row);
    missing = true;
}

void add_note(Tab tab, const std::string& text) { tables.at(tab).notes.push_back(text); }

bool all_measured() { return !missing; }

std::string verdict(bool met) { return met ? "yes" : "**no**"; }

// Groups the whole part in threes: 1234567.891 with one decimal is rounded to "1234567.9" and
// returned as "1,234,567.9". The sign is added separately so that it does not count as a digit.
std::string num(double value, int decimals) {
    if (std::isnan(value)) return "n/a";
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(value));
    const std::string digits = buf;
    // With no decimals there is no point to find, and min() turns npos into the full length.
    const size_t whole = std::min(digits.find('.'), digits.size());
    std::string text = value < 0 ? "-" : "";
    for (size_t i = 0; i < whole; i++) {
        if (i > 0 && (whole - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text + digits.substr(whole);
}

void print_tables(FILE* out) {
    for (const auto& [tab, t] : tables) {
        // A table without rows is left out together with its notes.
        if (t.rows.empty()) continue;
        fprintf(out, "### %s\n\n|", t.title);
        for (const char* c : t.columns) fprintf(out, " %s |", c);
        fprintf(out, "\n|");
        for (size_t i = 0; i < t.columns.size(); i++) fprintf(out, "---|");
        fprintf(out, "\n");
        for (const auto& row : t.rows) {
            fprintf(out, "|");
            for (const std::string& cell : row) fprintf(out, " %s |", cell.c_str());
            fprintf(out, "\n");
        }
        // The blank line ahead of each note ends the Markdown table; without it the note would be
        // read as another row.
        for (const std::string& n : t.notes) fprintf(out, "\n%s\n", n.c_str());
        fprintf(out, "\n");
    }
}
