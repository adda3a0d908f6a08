// The option parser on tables of the tests' own: every value kind, value
// arrays, the arguments left over, refused command lines (in a fork: they
// end the process) and faulty tables.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "diag/console.h"
#include "parse_helpers.h"
#include "parseargs/convert.h"
#include "parseargs/help.h"
#include "parseargs/parseargs.h"
#include "support/console_bytes.h"
#include "support/forked.h"

namespace {

using unit::parse;
using Args = std::vector<std::string>;

// Where the table below stores its values.
struct Values {
    // count goes up by one per occurrence, flag becomes 1 however often it is given, and longflag
    // receives its entry's short-option character, 'L'.
    int count, flag, num, opt, longflag;
    long long big;
    double dbl;
    float flt;
    // Heap copies owned by v; release_values() frees them.
    char *str, *lonely;
    // Null until a first value arrives, then a null-terminated array whose cells are allocated one
    // by one.
    int** ints;
    char** strs;
    std::string called;
};
// The tables hold addresses of its members, so it has to be reset in place.
Values v;

// Records the text before judging it, and refuses only "bad". A false result makes the parser
// print the option's help line and exit with 255, as the "-c bad" row expects.
bool check_value(const char* text) {
    v.called = text;
    return strcmp(text, "bad") != 0;
}

// "other" (no short option) stands before "lonely" (none either) on purpose:
// entries without a short option must not be mistaken for one another.
cmdln_option kinds[] = {
    {"verbose", no_argument, nullptr, 'v', arg_none, &v.count, "counts"},
    {"flag", no_argument, nullptr, 'f', arg_int, &v.flag, "a flag"},
    {"num", required_argument, nullptr, 'n', arg_int, &v.num, "an int"},
    {"big", required_argument, nullptr, 'b', arg_int64, &v.big, "a long long"},
    {"dbl", required_argument, nullptr, 'D', arg_double, &v.dbl, "a double"},
    {"flt", required_argument, nullptr, 'F', arg_float, &v.flt, "a float"},
    {"str", required_argument, nullptr, 's', arg_string, &v.str, "a string"},
    {"call", required_argument, nullptr, 'c', arg_callback, reinterpret_cast<void*>(check_value), "checked"},
    {"ints", multiple_argument, nullptr, 'I', arg_int, &v.ints, "ints"},
    {"strs", multiple_argument, nullptr, 'S', arg_string, &v.strs, "strings"},
    {"opt", optional_argument, nullptr, 'o', arg_int, &v.opt, "optional"},
    {"longflag", no_argument, &v.longflag, 'L', arg_none, nullptr, "long only"},
    {"other", no_argument, nullptr, 0, arg_none, nullptr, "no short option"},
    {"lonely", required_argument, nullptr, 0, arg_string, &v.lonely, "no short option either"},
    {nullptr, 0, nullptr, 0, arg_none, nullptr, nullptr},
};

// Walks each array up to its null terminator, freeing the cells before the array itself. An array
// that was never started is null and is skipped.
void release_values() {
    free(v.str);
    free(v.lonely);
    for (int** p = v.ints; p && *p; p++) free(*p);
    free(v.ints);
    for (char** p = v.strs; p && *p; p++) free(*p);
    free(v.strs);
    // Without this reset the next row would start from old counts, and its -I or -S would append
    // to an array already freed.
    v = Values{};
}

struct Accepted {
    Args args;
    Args rest;  // arguments left over
    // Runs after parse() has overwritten the command line, so the string comparisons also show
    // that the values were copied.
    std::function<void()> check;
};

// Integers follow the C prefixes: "010" is octal 8, "0x10" is 16. An arg_int64 beyond its range is
// clamped to LLONG_MAX or LLONG_MIN, and 1e39, above the float maximum of about 3.4e38, becomes
// infinity. "--verb" works as an unambiguous abbreviation. An optional value must be attached:
// "-o5" stores 5, but "-o 9" stores 1 and leaves "9" over. After "--" nothing is an option, so the
// second -v of that row is not counted.
const Accepted accepted[] = {
    {{"-v", "-v", "-v"}, {}, [] { EXPECT_EQ(v.count, 3); }},
    {{"-vvv"}, {}, [] { EXPECT_EQ(v.count, 3); }},
    {{"--verbose", "-v", "--verb"}, {}, [] { EXPECT_EQ(v.count, 3); }},
    {{"-f", "-f"}, {}, [] { EXPECT_EQ(v.flag, 1); }},
    {{"-n", "0x10"}, {}, [] { EXPECT_EQ(v.num, 16); }},
    {{"-n", "010"}, {}, [] { EXPECT_EQ(v.num, 8); }},
    {{"-n", " 42"}, {}, [] { EXPECT_EQ(v.num, 42); }},
    {{"-n", "-7"}, {}, [] { EXPECT_EQ(v.num, -7); }},
    {{"-n2147483647"}, {}, [] { EXPECT_EQ(v.num, INT_MAX); }},
    {{"--num=-2147483648"}, {}, [] { EXPECT_EQ(v.num, INT_MIN); }},
    {{"-n", "1", "--num", "2"}, {}, [] { EXPECT_EQ(v.num, 2); }},
    {{"-b", "0x7fffffffffff"}, {}, [] { EXPECT_EQ(v.big, 0x7fffffffffffLL); }},
    {{"-b", "99999999999999999999"}, {}, [] { EXPECT_EQ(v.big, LLONG_MAX); }},
    {{"-b", "-99999999999999999999"}, {}, [] { EXPECT_EQ(v.big, LLONG_MIN); }},
    {{"-D", "2.5e-3"}, {}, [] { EXPECT_DOUBLE_EQ(v.dbl, 0.0025); }},
    {{"-D", "1e300"}, {}, [] { EXPECT_DOUBLE_EQ(v.dbl, 1e300); }},
    {{"-F", "0.5"}, {}, [] { EXPECT_EQ(v.flt, 0.5f); }},
    {{"-F", "1e39"}, {}, [] { EXPECT_TRUE(std::isinf(v.flt) && v.flt > 0); }},
    {{"--flt=-1e39"}, {}, [] { EXPECT_TRUE(std::isinf(v.flt) && v.flt < 0); }},
    {{"-s", "hello"}, {}, [] { EXPECT_STREQ(v.str, "hello"); }},
    {{"-c", "good"}, {}, [] { EXPECT_EQ(v.called, "good"); }},
    {{"-I", "1", "-I", "2"}, {}, [] {
         // Guards the dereferences below. A failed ASSERT returns from this lambda only, so the
         // loop still reaches release_values().
         ASSERT_TRUE(v.ints && v.ints[0] && v.ints[1]);
         EXPECT_EQ(*v.ints[0], 1);
         EXPECT_EQ(*v.ints[1], 2);
         // The terminator that release_values() relies on to stop.
         EXPECT_EQ(v.ints[2], nullptr);
     }},
    {{"-S", "a", "--strs=b"}, {}, [] {
         ASSERT_TRUE(v.strs && v.strs[0] && v.strs[1]);
         EXPECT_STREQ(v.strs[0], "a");
         EXPECT_STREQ(v.strs[1], "b");
         EXPECT_EQ(v.strs[2], nullptr);
     }},
    {{"-o"}, {}, [] { EXPECT_EQ(v.opt, 1); }},
    {{"-o5"}, {}, [] { EXPECT_EQ(v.opt, 5); }},
    {{"--opt=7"}, {}, [] { EXPECT_EQ(v.opt, 7); }},
    {{"-o", "9"}, {"9"}, [] { EXPECT_EQ(v.opt, 1); }},
    {{"--longflag"}, {}, [] { EXPECT_EQ(v.longflag, 'L'); }},
    {{"--lonely", "x", "--other"}, {}, [] { EXPECT_STREQ(v.lonely, "x"); }},
    {{"a", "-v", "b", "--", "-v", "c"}, {"a", "b", "-v", "c"}, [] { EXPECT_EQ(v.count, 1); }},
    {{"--", "--num=1"}, {"--num=1"}, [] { EXPECT_EQ(v.num, 0); }},
};

// Rows run in this very process, one after the other on the same table and storage. A row the
// parser refused would therefore end the whole test program, not just fail.
TEST(Parser, AcceptedCommandLines) {
    for (const auto& c : accepted) {
        std::string line;
        for (auto& a : c.args) line += " '" + a + "'";
        SCOPED_TRACE(line);
        EXPECT_EQ(parse(c.args, kinds), c.rest);
        c.check();
        // Comes last because the check reads the storage released here.
        release_values();
    }
}

// The full listing of a table, as showhelp writes it.
std::string listing_of(cmdln_option* table) {
    // The child's captured standard output is the result. The lambda has no return statement, so
    // it depends on showhelp() not returning.
    return t::run_fn([&]() -> int { showhelp(-1, table); }).out_text;
}

struct Refused {
    Args args;
    std::string out, err;  // standard output and error, exactly
    int status;
};

const std::string num_line = "  -n, --num=arg  an int\n";
// A marker, not expected output: the test replaces it with the text captured by listing_of().
const std::string LISTING = "(the full listing)";

// A bad or missing value prints one option's help line, while an unknown or ambiguous option
// prints the full listing. For arg_int, 2147483648 is INT_MAX + 1 and is refused with a warning,
// where arg_int64 would clamp. A trailing blank is refused although a leading one is accepted.
// "--st" is a prefix of both --str and --strs. -L is unknown despite the 'L' in the table, since
// that entry has a flag pointer and works by its long name only.
const Refused refused[] = {
    // values that are no numbers of their kind: the option's line only
    {{"-n", "42 "}, num_line, "", 255},
    {{"-n", "12abc"}, num_line, "", 255},
    {{"-n", ""}, num_line, "", 255},
    {{"-n", "2147483648"}, num_line, t::warn_notty("Integer out of range"), 255},
    {{"--num=-2147483649"}, num_line, t::warn_notty("Integer out of range"), 255},
    {{"-b", "12x"}, "  -b, --big=arg  a long long\n", "", 255},
    {{"-D", "1.5x"}, "  -D, --dbl=arg  a double\n", "", 255},
    {{"-F", ""}, "  -F, --flt=arg  a float\n", "", 255},
    {{"-c", "bad"}, "  -c, --call=arg  checked\n", "", 255},
    // missing values
    {{"-n"}, num_line, "prog: option requires an argument -- 'n'\n", 255},
    {{"-v", "--num"}, num_line, "prog: option '--num' requires an argument\n", 255},
    {{"--lonely"}, "  --lonely=arg  no short option either\n", "prog: option '--lonely' requires an argument\n", 255},
    {{"-I"}, "  -I, --ints  ints\n", "prog: option requires an argument -- 'I'\n", 255},
    // unknown options
    {{"-x"}, LISTING, "prog: invalid option -- 'x'\n", 255},
    {{"-?"}, LISTING, "prog: invalid option -- '?'\n", 255},
    {{"-vx"}, LISTING, "prog: invalid option -- 'x'\n", 255},
    {{"--bogus"}, LISTING, "prog: unrecognized option '--bogus'\n", 255},
    {{"--st"}, LISTING, "prog: option '--st' is ambiguous; possibilities: '--str' '--strs'\n", 255},
    {{"-L"}, LISTING, "prog: invalid option -- 'L'\n", 255},
};

TEST(Parser, RefusedCommandLines) {
    const std::string listing = listing_of(kinds);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It is an ASSERT because the LISTING rows would otherwise be compared with a wrong text.
    ASSERT_EQ(listing.rfind("\n" + std::string(program_invocation_short_name) + "\n\n", 0), 0u) << listing;
    for (const auto& c : refused) {
        std::string line;
        for (auto& a : c.args) line += " '" + a + "'";
        SCOPED_TRACE(line);
        t::Forked f = t::run_fn([&] {
            initial_setup();
            parse(c.args, kinds);
            // Reached only if the line was accepted; the child then exits with 0 and the status
            // check fails.
            return 0;
        });
        EXPECT_EQ(t::describe_status(f.status), "exit " + std::to_string(c.status));
        EXPECT_EQ(f.out_text, c.out == LISTING ? listing : c.out);
        EXPECT_EQ(f.err_text, c.err);
    }
}

// A value given to an option that takes none: getopt complains, and the
// option counts as given bare.
TEST(Parser, ValueOnAnOptionWithoutOneIsDropped) {
    struct Case {
        Args args;
        std::string complaint;
        std::string state;  // count, flag and longflag afterwards
    };
    // "--verbose=3" followed by -v gives 2, not 4, because the 3 is dropped and each occurrence
    // counts once. 76 is the character code of 'L'.
    const Case cases[] = {
        {{"--verbose=3", "-v"}, "prog: option '--verbose' doesn't allow an argument\n", "2 0 0"},
        {{"--flag=5"}, "prog: option '--flag' doesn't allow an argument\n", "0 1 0"},
        {{"--longflag=2"}, "prog: option '--longflag' doesn't allow an argument\n", "0 0 76"},
        {{"--other=1", "--verbose"}, "prog: option '--other' doesn't allow an argument\n", "1 0 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        t::Forked f = t::run_fn([&] {
            initial_setup();
            parse(c.args, kinds);
            // The parse changes only the child's copy of v, so the state travels back to the
            // parent as text.
            printf("%d %d %d", v.count, v.flag, v.longflag);
            return 0;
        });
        EXPECT_EQ(t::describe_status(f.status), "exit 0");
        EXPECT_EQ(f.err_text, c.complaint);
        EXPECT_EQ(f.out_text, c.state);
    }
}

// The text names arg_none, but the same message is expected for arg_callback.
const std::string cant_collect = t::warn_notty("Can't use multiple args with arg_none!");

TEST(Parser, KindsThatCannotBeCollected) {
    static int** cells = nullptr;
    cmdln_option callbacks[] = {
        {"many", multiple_argument, nullptr, 'm', arg_callback, reinterpret_cast<void*>(check_value), "values"},
        {nullptr, 0, nullptr, 0, arg_none, nullptr, nullptr},
    };
    // The first body gets there through the parser, the other two call get_aptr() directly.
    const std::function<int()> bodies[] = {
        [&] { parse({"-m", "x"}, callbacks); return 0; },
        [&] { get_aptr(&cells, arg_none); return 0; },
        [&] { get_aptr(&cells, arg_callback); return 0; },
    };
    for (const auto& body : bodies) {
        t::Forked f = t::run_fn([&] {
            initial_setup();
            return body();
        });
        // A refused command line exits with 255; collecting an unsupported kind has its own
        // status, and the bodies' return 0 is not reached.
        EXPECT_EQ(t::describe_status(f.status), "exit 9");
        EXPECT_EQ(f.out_text, "");
        EXPECT_EQ(f.err_text, cant_collect);
    }
}

// get_aptr() on its own: cells of the kind's size, the array kept
// null-terminated.
TEST(Parser, ValueArraysGrowByOneCell) {
    double** doubles = nullptr;
    // Takes the address of the array pointer, so the array may move as it grows. Three rounds
    // leave cells 0.5, 1.5 and 2.5, then a null.
    for (int i = 0; i < 3; i++) *static_cast<double*>(get_aptr(&doubles, arg_double)) = i + 0.5;
    // For strings the returned address is the array slot itself, so texts[0] is the string, with
    // no cell in between. For doubles it is a separate cell that the slot points to.
    char** texts = nullptr;
    *static_cast<char**>(get_aptr(&texts, arg_string)) = strdup("one");
    ASSERT_NE(doubles, nullptr);
    for (int i = 0; i < 3; i++) EXPECT_EQ(*doubles[i], i + 0.5);
    EXPECT_EQ(doubles[3], nullptr);
    ASSERT_NE(texts, nullptr);
    EXPECT_STREQ(texts[0], "one");
    EXPECT_EQ(texts[1], nullptr);
    // Each double has an allocation of its own, which must go before the array that leads to it.
    for (int i = 0; i < 3; i++) free(doubles[i]);
    free(doubles);
    free(texts[0]);
    free(texts);
}

TEST(Parser, Conversions) {
    struct Case {
        const char* text;
        argtype type;
        int ok;
        // In refused rows 0, the value both destinations start with.
        long long as_int;
    };
    // 4294967296 is 2^32: too large for arg_int, fine for arg_int64. "0x" is refused because no
    // digit follows the prefix, and -0x80000000 is exactly INT_MIN.
    const Case ints[] = {
        {"0x10", arg_int, 1, 16},   {"010", arg_int, 1, 8},          {" +42", arg_int, 1, 42},
        {"42 ", arg_int, 0, 0},     {"", arg_int, 0, 0},             {"-", arg_int, 0, 0},
        {"0x", arg_int, 0, 0},      {"4294967296", arg_int, 0, 0},   {"4294967296", arg_int64, 1, 4294967296LL},
        {"-0x80000000", arg_int, 1, INT_MIN},
    };
    for (const auto& c : ints) {
        SCOPED_TRACE(c.text);
        long long big = 0;
        int small = 0;
        t::Forked f = t::run_fn([&] {
            initial_setup();
            // The comparison has to happen in the child, as the parent's big and small stay 0;
            // only the verdict comes back, as exit status. myatoll() stands first in the && so
            // that the destination is read after it was written.
            return myatoll(c.type == arg_int64 ? static_cast<void*>(&big) : &small, c.text, c.type) == c.ok &&
                           (c.type == arg_int64 ? big : small) == c.as_int
                       ? 0
                       : 1;
        });
        EXPECT_EQ(t::describe_status(f.status), "exit 0");
    }
    double d = 0;
    EXPECT_EQ(myatod(&d, " -1.25e2", arg_double), 1);
    EXPECT_EQ(d, -125.0);
    // As with integers, a leading blank is accepted and a trailing one refused.
    EXPECT_EQ(myatod(&d, "1.5 ", arg_double), 0);
    EXPECT_EQ(myatod(&d, "", arg_double), 0);
    EXPECT_EQ(d, -125.0);  // nothing stored when refused
}

struct FaultyTable {
    const char* name;
    std::function<void()> call;
    // The asserted expression exactly as written in parseargs.cpp; rewording it there means
    // changing it here.
    std::string condition;
};

// A valid destination, so the arg_none tables can fail only on their kind.
int slot;
cmdln_option valued_none[] = {{"x", required_argument, nullptr, 'x', arg_none, &slot, "h"}, {}};
cmdln_option multiple_none[] = {{"x", multiple_argument, nullptr, 'x', arg_none, &slot, "h"}, {}};
cmdln_option valued_null[] = {{"x", required_argument, nullptr, 'x', arg_int, nullptr, "h"}, {}};
// The first entry is legal: an arg_none flag may lack a destination, like "other" in kinds. The
// arg_int flag after it needs a place for its 1, so the check must get past the first entry to
// find the fault.
cmdln_option flag_null[] = {{"y", no_argument, nullptr, 'y', arg_none, nullptr, "h"},
                            {"x", no_argument, nullptr, 'x', arg_int, nullptr, "h"}, {}};
// Nothing but the terminator, so already the first name is null.
cmdln_option no_entries[] = {{}};

// The calls pass no arguments, so the table is rejected even when no option is used.
const FaultyTable faulty[] = {
    {"null table", [] { parse({}, nullptr); }, "opts"},
    {"first entry without a name", [] { parse({}, no_entries); }, "opts[0].name"},
    {"valued entry of kind arg_none", [] { parse({}, valued_none); }, "opts->type != arg_none"},
    {"multiple entry of kind arg_none", [] { parse({}, multiple_none); }, "opts->type != arg_none"},
    {"valued entry without a destination", [] { parse({}, valued_null); }, "opts->argptr"},
    {"arg_int flag without a destination", [] { parse({}, flag_null); }, "opts->argptr"},
};

// Relies on glibc's assertion message and on parseargs.cpp being built without NDEBUG; otherwise
// the child would not abort with these texts.
TEST(Parser, FaultyTablesFailAnAssertion) {
    for (const auto& c : faulty) {
        SCOPED_TRACE(c.name);
        t::Forked f = t::run_fn([&] {
            c.call();
            return 0;
        });
        EXPECT_EQ(t::describe_status(f.status), "signal " + std::to_string(SIGABRT));
        // Stops at the colon before the line number, so moving the assertion within its file does
        // not break the test.
        EXPECT_NE(f.err_text.find("parseargs/parseargs.cpp:"), std::string::npos) << f.err_text;
        // Pins the signature as the compiler spells it; changing a parameter type of parseargs()
        // means changing this text.
        EXPECT_NE(f.err_text.find("void parseargs(int*, char***, cmdln_option*)"), std::string::npos) << f.err_text;
        EXPECT_NE(f.err_text.find("Assertion `" + c.condition + "' failed."), std::string::npos) << f.err_text;
    }
}

}  // namespace
