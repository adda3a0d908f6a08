#include "table.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

std::vector<Row> rows;
bool missing = false;

}  // namespace

void add_row(const Row& row) { rows.push_back(row); }

void add_missing(const std::string& figure, const std::string& target, const std::string& why) {
    rows.push_back({figure, "not measured: " + why, "", "", target, ""});
    missing = true;
}

bool all_measured() { return !missing; }

std::string verdict(bool met) { return met ? "yes" : "**no**"; }

std::string num(double value, int decimals) {
    if (std::isnan(value)) return "n/a";
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(value));
    const std::string digits = buf;
    const size_t whole = std::min(digits.find('.'), digits.size());
    std::string text = value < 0 ? "-" : "";
    for (size_t i = 0; i < whole; i++) {
        if (i > 0 && (whole - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text + digits.substr(whole);
}

void print_table(FILE* out) {
    fprintf(out, "| Figure | Measured | Reference | Ratio | Target | Met |\n");
    fprintf(out, "|---|---|---|---|---|---|\n");
    for (const Row& r : rows)
        fprintf(out, "| %s | %s | %s | %s | %s | %s |\n", r.figure.c_str(), r.measured.c_str(), r.reference.c_str(),
                r.ratio.c_str(), r.target.c_str(), r.met.c_str());
}
