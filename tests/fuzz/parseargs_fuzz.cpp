// Fuzz target: the option parser's number conversions and the check of the
// help header.
//
// Input: one mode byte, then the text (it ends at its first zero byte, as
// a command-line argument does).
//   'i' myatoll into an int      'l' myatoll into a long long
//   'd' myatod into a double     'f' myatod into a float
//   'h' change_helpstring        any other byte: its value modulo 5
//
// Each conversion is compared with a model written here: integers by a
// parser of strtoll's base-0 syntax of its own (blanks, sign, 0x/0 prefix,
// every digit consumed, exact value before clamping), floating point by
// std::from_chars after the blanks, sign and 0x prefix that strtod also
// takes. A refused text must leave the destination untouched.
//
// change_helpstring() ends the process on a refused header through
// signals(); this target links its own signals() that throws instead (a
// link seam: the parser's sources are built unchanged), so a refusal is
// seen without a fork. An accepted header with a "%s" is then used as a
// printf format with one string, the way the help listing uses it, and
// must expand as the header rules say.
#include <cctype>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "diag/console.h"
#include "parseargs/convert.h"
#include "parseargs/help.h"
#include "diag/exit.h"

namespace {

struct refused_header {
    int status;
};

int quiet(const char *, ...) { return 0; }

[[noreturn]] void fail(const char *what, const std::string &text) {
    fprintf(stderr, "parseargs fuzz: %s: \"%s\"\n", what, text.c_str());
    abort();
}

bool c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// strtoll(text, &end, 0) that must consume everything: the exact value
// (saturated far beyond 64 bits), or nothing when the text is refused.
std::optional<__int128> model_integer(const std::string &s) {
    size_t i = 0;
    while (i < s.size() && c_space(s[i])) i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int base = 10;
    if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        base = 16;
        i += 2;
    } else if (i < s.size() && s[i] == '0') {
        base = 8;
    }
    const __int128 cap = static_cast<__int128>(1) << 100;
    __int128 v = 0;
    size_t digits = 0;
    for (; i < s.size(); i++, digits++) {
        int d = isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0'
                : isxdigit(static_cast<unsigned char>(s[i])) ? tolower(s[i]) - 'a' + 10
                                                             : 99;
        if (d >= base) break;
        v = v * base + d;
        if (v > cap) v = cap;
    }
    if (digits == 0 || i != s.size()) return std::nullopt;
    return negative ? -v : v;
}

// strtod(text, &end) that must consume everything, or nothing when refused.
// out_of_range: the value lies beyond double's range (strtod then gives an
// infinity or a value at the bottom of the range, and the text is taken).
struct Real {
    double value = 0;
    bool out_of_range = false;
};
std::optional<Real> model_real(const std::string &s) {
    size_t i = 0;
    while (i < s.size() && c_space(s[i])) i++;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    auto fmt = std::chars_format::general;
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        size_t h = i + 2;  // "0x" counts only before a hex digit or a point and one
        bool digit_follows = h < s.size() && (isxdigit(static_cast<unsigned char>(s[h])) ||
                                              (s[h] == '.' && h + 1 < s.size() && isxdigit(static_cast<unsigned char>(s[h + 1]))));
        if (digit_follows) {
            fmt = std::chars_format::hex;
            i = h;
        }
    }
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) return std::nullopt;  // from_chars would take a second sign
    Real r;
    const char *first = s.data() + i, *last = s.data() + s.size();
    auto [end, ec] = std::from_chars(first, last, r.value, fmt);
    if (end != last || first == last) return std::nullopt;
    if (ec == std::errc::result_out_of_range) r.out_of_range = true;
    else if (ec != std::errc()) return std::nullopt;
    if (negative) r.value = -r.value;
    return r;
}

void check_integer(const std::string &text, bool wide) {
    const long long SENTINEL = 0x5a5a5a5a5a5a5a5aLL;
    long long dest = SENTINEL;
    int ok = myatoll(&dest, text.c_str(), wide ? arg_int64 : arg_int);
    auto model = model_integer(text);
    if (!wide && model && (*model < INT_MIN || *model > INT_MAX)) model.reset();
    if (ok != (model ? 1 : 0)) fail(ok ? "myatoll took a bad integer" : "myatoll refused a good integer", text);
    if (!ok) {
        if (dest != SENTINEL) fail("myatoll stored a refused integer", text);
        return;
    }
    if (wide) {
        __int128 clamped = *model > LLONG_MAX ? LLONG_MAX : *model < LLONG_MIN ? LLONG_MIN : *model;
        if (dest != static_cast<long long>(clamped)) fail("myatoll stored another long long", text);
    } else {
        int cell;
        memcpy(&cell, &dest, sizeof cell);
        if (cell != static_cast<int>(*model)) fail("myatoll stored another int", text);
        if (memcmp(reinterpret_cast<char *>(&dest) + sizeof cell, reinterpret_cast<const char *>(&SENTINEL) + sizeof cell,
                   sizeof dest - sizeof cell) != 0)
            fail("myatoll wrote beyond an int", text);
    }
}

bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b)); }

void check_real(const std::string &text, bool wide) {
    unsigned char dest[sizeof(double)];
    memset(dest, 0x5a, sizeof dest);
    int ok = myatod(dest, text.c_str(), wide ? arg_double : arg_float);
    auto model = model_real(text);
    if (ok != (model ? 1 : 0)) fail(ok ? "myatod took a bad number" : "myatod refused a good number", text);
    if (!ok) {
        for (unsigned char b : dest)
            if (b != 0x5a) fail("myatod stored a refused number", text);
        return;
    }
    double got;
    if (wide) {
        memcpy(&got, dest, sizeof got);
    } else {
        float f;
        memcpy(&f, dest, sizeof f);
        for (size_t i = sizeof f; i < sizeof dest; i++)
            if (dest[i] != 0x5a) fail("myatod wrote beyond a float", text);
        got = f;
    }
    if (model->out_of_range) {
        if (!std::isinf(got) && std::fabs(got) > DBL_MIN) fail("myatod stored an in-range value for an out-of-range text", text);
        return;
    }
    double want = wide ? model->value : static_cast<double>(static_cast<float>(model->value));
    if (!same(got, want)) fail("myatod stored another value", text);
}

// The header rules: conversions are what follows an unescaped '%'; valid is
// none at all, or exactly one and it is "%s". The expansion with one name
// turns "%%" into "%" and "%s" into the name.
bool model_header_valid(const std::string &s) {
    std::string conversions;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '%') continue;
        if (i + 1 < s.size() && s[i + 1] == '%') {
            i++;
            continue;
        }
        conversions += i + 1 < s.size() ? s[i + 1] : '\0';
        i++;
    }
    return conversions.empty() || conversions == "s";
}

std::string model_expansion(const std::string &s, const std::string &name) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '%' && i + 1 < s.size()) {
            out += s[i + 1] == 's' ? name : "%";
            i++;
        } else {
            out += s[i];
        }
    }
    return out;
}

void check_header(const std::string &text) {
    static std::string kept;  // the parser keeps the caller's text, not a copy
    kept = text;
    bool accepted = true;
    try {
        change_helpstring(kept.c_str());
    } catch (const refused_header &r) {
        accepted = false;
        if (r.status != 9) fail("a refused header ends with another status", text);
    }
    if (accepted != model_header_valid(text)) fail(accepted ? "a bad header was taken" : "a good header was refused", text);
    if (accepted && kept.find("%s") != std::string::npos) {
        char out[512];
        int n = snprintf(out, sizeof out, kept.c_str(), "prog");
        std::string want = model_expansion(kept, "prog");
        if (n != static_cast<int>(want.size()) || (want.size() < sizeof out && want != out)) fail("the header expands otherwise", text);
    }
    change_helpstring("%s\n");
}

}  // namespace

// The exit sequence as this target sees it: a refusal, thrown back to the
// caller instead of ending the process.
[[noreturn]] void signals(int status) { throw refused_header{status}; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    _WARN = quiet;
    green = quiet;
    red = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const char *raw = reinterpret_cast<const char *>(data + 1);
    std::string text(raw, strnlen(raw, size - 1));
    int mode;
    switch (data[0]) {
        case 'i': mode = 0; break;
        case 'l': mode = 1; break;
        case 'd': mode = 2; break;
        case 'f': mode = 3; break;
        case 'h': mode = 4; break;
        default: mode = data[0] % 5;
    }
    switch (mode) {
        case 0: check_integer(text, false); break;
        case 1: check_integer(text, true); break;
        case 2: check_real(text, true); break;
        case 3: check_real(text, false); break;
        default: check_header(text);
    }
    return 0;
}
