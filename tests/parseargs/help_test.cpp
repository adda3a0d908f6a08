// Help output on small tables: the header, the order and the columns of
// the full listing, the one-option line, and the header's validation. Each
// output ends the process, so every case runs in a fork.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "diag/console.h"
#include "parseargs/help.h"
#include "support/console_bytes.h"
#include "support/forked.h"

namespace {

// Taken from the running binary, so the expected texts hold whatever the test program is called.
// The forked child inherits the same name.
const std::string prog = program_invocation_short_name;
// The null name marks the end of a table. help_of appends this entry itself, while tables passed
// straight to showhelp must carry it.
const cmdln_option END = {nullptr, 0, nullptr, 0, arg_none, nullptr, nullptr};

// The tables need only the addresses of these variables; no case here parses arguments into them.
// A non-null flag pointer such as &flag_value also changes how an entry is listed: its long form
// alone is shown.
int value;
int flag_value;
int** values;

// What showhelp writes for the table (listing: index -1) and how it ended.
t::Forked help_of(std::vector<cmdln_option> table, int index = -1, const char* header = nullptr) {
    // The table is a by-value copy, so adding the terminator leaves shared tables such as
    // one_entry unchanged.
    table.push_back(END);
    return t::run_fn([&]() -> int {
        initial_setup();
        // Null keeps the default header, whereas an empty string would still be passed on.
        if (header) change_helpstring(header);
        showhelp(index, table.data());
    });
}

// Frames the full listing: a blank line, the header, one more newline, the option lines and two
// newlines. A header that ends in a newline is therefore followed by an empty line, and one
// without is merely ended.
std::string listing(const std::string& header_text, const std::string& lines) {
    return "\n" + header_text + "\n" + lines + "\n\n";
}

const std::vector<cmdln_option> one_entry = {{"alpha", no_argument, nullptr, 'a', arg_none, nullptr, "first"}};
const std::string alpha_line = "  -a, --alpha       first\n";  // name 5 -> column 20

TEST(Help, DefaultHeaderIsTheShortProgramName) {
    t::Forked f = help_of(one_entry);
    EXPECT_EQ(t::describe_status(f.status), "exit 255");
    // Spelled out instead of using listing(), so the default header is pinned here as the program
    // name plus a newline. Later cases rely on that when they pass prog + "\n".
    EXPECT_EQ(f.out_text, "\n" + prog + "\n\n" + alpha_line + "\n\n");
    EXPECT_EQ(f.err_text, "");
}

TEST(Help, Headers) {
    struct Case {
        const char* header;
        std::string shown;
    };
    // Percent pairs shrink only when the header contains a real %s: "100%% plain" keeps both
    // signs, while "%s: 100%%" ends in a single one. In "%%%s" the first two signs form a pair and
    // the rest is the name.
    const Case cases[] = {
        {"Usage: %s [args]\n\n\tWhere args are:\n", "Usage: " + prog + " [args]\n\n\tWhere args are:\n"},
        {"100%% plain\n", "100%% plain\n"},  // no %s: written as it is
        {"%s: 100%%\n", prog + ": 100%\n"},
        {"%%%s\n", "%" + prog + "\n"},
        {"%%d, then %s", "%d, then " + prog},
        {"no newline", "no newline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        t::Forked f = help_of(one_entry, -1, c.header);
        EXPECT_EQ(t::describe_status(f.status), "exit 255");
        EXPECT_EQ(f.out_text, listing(c.shown, alpha_line));
        EXPECT_EQ(f.err_text, "");
    }
}

TEST(Help, HeaderValidation) {
    struct Case {
        const char* header;
        bool valid;
    };
    // Signs pair up from the left, and after that at most one plain %s may remain. "%%%%%s %%" is
    // two pairs, the name and a pair, so it passes; "%%%d" is a pair followed by %d, so it fails.
    // A width as in "%5s" or a lone sign at the end is refused too.
    const Case cases[] = {
        {"Usage: %s [args]\n\n\tWhere args are:\n", true},
        {"only 100%% escaped %%", true},
        {"%%%s", true},
        {"%%d", true},
        {"%%%%%s %%", true},
        {"", true},
        {"%s and %s", false},
        {"%d", false},
        {"%5s", false},
        {"trailing %", false},
        {"%s%", false},
        {"%%%d", false},
        {"%s %%%d", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // showhelp is not called, so the child reaches return 0 when the header is accepted, and
        // exit 9 can only come from the steps before it.
        t::Forked f = t::run_fn([&] {
            initial_setup();
            change_helpstring(c.header);
            return 0;
        });
        EXPECT_EQ(t::describe_status(f.status), c.valid ? "exit 0" : "exit 9");
        EXPECT_EQ(f.err_text, c.valid ? "" : t::warn_notty("Wrong helpstring!"));
        EXPECT_EQ(f.out_text, "");
    }
}

TEST(Help, Order) {
    struct Case {
        const char* name;
        std::vector<cmdln_option> table;
        std::string lines;
    };
    // Entries with a short option come first, by character code: '1' (49), 'B' (66), 'a' (97). The
    // rest follow by name. The entry "flagged" has the letter 'q', but its flag pointer puts it
    // among the long-only ones.
    const Case cases[] = {
        {"short options first, then by name",
         {{"zeta", no_argument, nullptr, 'a', arg_none, nullptr, "z"},
          {"beta", no_argument, nullptr, 'b', arg_none, nullptr, "b"},
          {"alpha", no_argument, nullptr, 0, arg_none, nullptr, "a"}},
         "  -a, --zeta        z\n"
         "  -b, --beta        b\n"
         "  --alpha           a\n"},
        {"by character code",
         {{"lower", no_argument, nullptr, 'a', arg_none, nullptr, "l"},
          {"upper", no_argument, nullptr, 'B', arg_none, nullptr, "u"}},
         "  -B, --upper       u\n"
         "  -a, --lower       l\n"},
        {"long only by name, flag entries among them",
         {{"mid", no_argument, nullptr, 0, arg_none, nullptr, "m"},
          {"zzz", no_argument, nullptr, 0, arg_none, nullptr, "z"},
          {"flagged", no_argument, &flag_value, 'q', arg_none, nullptr, "f"},
          {"aaa", no_argument, nullptr, 0, arg_none, nullptr, "a"},
          {"one", no_argument, nullptr, '1', arg_none, nullptr, "digit"}},
         "  -1, --one           digit\n"
         "  --aaa               a\n"
         "  --flagged           f\n"
         "  --mid               m\n"
         "  --zzz               z\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t::Forked f = help_of(c.table);
        EXPECT_EQ(t::describe_status(f.status), "exit 255");
        EXPECT_EQ(f.out_text, listing(prog + "\n", c.lines));
    }
}

// The longest name is "terminal" with 8 letters, so descriptions start at column 23. "  -d,
// --device=arg" takes 18 characters and gets 5 spaces. Only names set the width, not the =arg
// suffixes.
TEST(Help, ColumnIsLongestNamePlus15) {
    std::vector<cmdln_option> table = {
        {"terminal", no_argument, nullptr, 't', arg_int, &value, "run as terminal"},
        {"device", required_argument, nullptr, 'd', arg_string, &value, "serial device name"},
        {"opt", optional_argument, nullptr, 'o', arg_int, &value, "optional"},
        {"many", multiple_argument, nullptr, 'm', arg_int, &values, "repeatable"},
        {"lonely", required_argument, nullptr, 0, arg_int, &value, "long only"},
    };
    t::Forked f = help_of(table);
    EXPECT_EQ(t::describe_status(f.status), "exit 255");
    EXPECT_EQ(f.out_text, listing(prog + "\n",
                                  "  -d, --device=arg     serial device name\n"
                                  "  -m, --many           repeatable\n"
                                  "  -o, --opt[=arg]      optional\n"
                                  "  -t, --terminal       run as terminal\n"
                                  "  --lonely=arg         long only\n"));
}

TEST(Help, LeftColumnIsCutAt254Characters) {
    // The table stores name.c_str(), so this string has to outlive the call and stay unmodified.
    std::string name(300, 'n');
    std::vector<cmdln_option> table = {{name.c_str(), required_argument, nullptr, 0, arg_int, &value, "long"}};
    t::Forked f = help_of(table);
    EXPECT_EQ(t::describe_status(f.status), "exit 255");
    // The cut keeps the 4 leading characters and 250 of the 300 letters, so =arg disappears. The
    // column is still computed from the full name, 300 + 15 = 315, which leaves 61 spaces of
    // padding.
    std::string left = ("  --" + name + "=arg").substr(0, 254);
    EXPECT_EQ(f.out_text, listing(prog + "\n", left + std::string(300 + 15 - 254, ' ') + "long\n"));
}

TEST(Help, OneOptionLine) {
    struct Case {
        const char* name;
        cmdln_option entry;
        std::string line;
    };
    // A single option is printed without header or blank lines, with two spaces before the
    // description instead of a column. Digits differ from the full listing, which does show "-1,
    // --one".
    const Case cases[] = {
        {"required", {"device", required_argument, nullptr, 'd', arg_string, &value, "serial"}, "  -d, --device=arg  serial\n"},
        {"optional", {"opt", optional_argument, nullptr, 'o', arg_int, &value, "maybe"}, "  -o, --opt[=arg]  maybe\n"},
        {"none", {"echo", no_argument, nullptr, 'e', arg_int, &value, "echo"}, "  -e, --echo  echo\n"},
        {"multiple: no =arg", {"many", multiple_argument, nullptr, 'm', arg_int, &values, "more"}, "  -m, --many  more\n"},
        {"digit: not shown", {"one", no_argument, nullptr, '1', arg_none, nullptr, "digit"}, "  --one  digit\n"},
        {"flag: long form only", {"flagged", no_argument, &flag_value, 'q', arg_none, nullptr, "set"}, "  --flagged  set\n"},
        {"long only", {"lonely", required_argument, nullptr, 0, arg_int, &value, "alone"}, "  --lonely=arg  alone\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // the entry second, so that the line is not just the first entry's
        t::Forked f = help_of({one_entry[0], c.entry}, 1);
        EXPECT_EQ(t::describe_status(f.status), "exit 255");
        EXPECT_EQ(f.out_text, c.line);
        EXPECT_EQ(f.err_text, "");
    }
}

TEST(Help, FaultyTablesFailAnAssertion) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string condition;
    };
    // Static storage lets the captureless lambdas below name these tables.
    static cmdln_option empty[] = {END};
    // The left part "  -x, --longest[=arg]" is 21 characters long, against a description column of
    // 7 + 15 = 22. That is enough to fail the length assertion. With the shorter =arg it would be
    // 19.
    static cmdln_option too_long[] = {
        {"longest", optional_argument, nullptr, 'x', arg_int, &value, "h"},
        {"ab", no_argument, nullptr, 'a', arg_none, nullptr, "h"},
        END,
    };
    const Case cases[] = {
        {"null table", [] { showhelp(-1, nullptr); }, "opts"},
        {"empty table", [] { showhelp(-1, empty); }, "opts[0].name"},
        {"longest name with a short option and an optional value", [] { showhelp(-1, too_long); },
         "p < max_opt_len"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // showhelp is called directly because help_of can pass neither a null table nor one
        // without its own terminator. Should the call return, the child exits with 0 and the
        // signal check fails.
        t::Forked f = t::run_fn([&] {
            c.call();
            return 0;
        });
        EXPECT_EQ(t::describe_status(f.status), "signal " + std::to_string(SIGABRT));
        // Only parts of the message are matched, as the full text also holds the program name and
        // a line number. Renaming the source file, changing the signature of showhelp or rewording
        // an asserted condition means updating these strings.
        EXPECT_NE(f.err_text.find("parseargs/help.cpp:"), std::string::npos) << f.err_text;
        EXPECT_NE(f.err_text.find("void showhelp(int, cmdln_option*)"), std::string::npos) << f.err_text;
        EXPECT_NE(f.err_text.find("Assertion `" + c.condition + "' failed."), std::string::npos) << f.err_text;
    }
}

}  // namespace
