// The console printers: which variant initial_setup() picks for a pipe and
// for a terminal, the exact bytes of each, the error text of warnings and
// the numeric locale.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/console.h"
#include "diag/console_testing.h"
#include "parseargs/convert.h"
#include "support/console_bytes.h"
#include "support/forked.h"
#include "support/process.h"

namespace {

using t::Stream;

const std::string prog = program_invocation_short_name;

struct StreamCase {
    const char* name;
    Stream out, err;
};

// All four pairings are run, so a choice made from one stream and applied to both would fail in
// the two mixed rows.
const StreamCase stream_cases[] = {
    {"both pipes", Stream::pipe, Stream::pipe},
    {"both terminals", Stream::tty, Stream::tty},
    {"stdout terminal, stderr pipe", Stream::tty, Stream::pipe},
    {"stdout pipe, stderr terminal", Stream::pipe, Stream::tty},
};

// Every printer once, then the error state the warnings left behind.
int print_everything() {
    initial_setup();
    red("R %d", 1);
    green("G %s", "x");
    WARNX("plain %d", 2);
    // Saved here because the WARN below overwrites globErr; the expected 0 shows that WARNX leaves
    // no error number behind.
    int after_plain = globErr;
    errno = ENOENT;
    WARN("sys %s", "y");
    // Read before printf, which may itself change errno.
    int errno_after = errno;
    printf("plain:%d errno:%d globErr:%d\n", after_plain, errno_after, globErr);
    return 0;
}

TEST(Printers, EachStreamGetsTheVariantForWhatItIs) {
    const std::string enoent = strerror(ENOENT);
    for (const auto& c : stream_cases) {
        SCOPED_TRACE(c.name);
        t::Forked f = t::run_fn(print_everything, c.out, c.err);
        ASSERT_EQ(t::describe_status(f.status), "exit 0");
        bool out_tty = c.out == Stream::tty, err_tty = c.err == Stream::tty;
        // On a pipe the green text comes bare, without even a newline, so the "plain:" line
        // printed next follows directly on "G x".
        std::string out = out_tty ? t::red_tty("R 1") + t::green_tty("G x") : t::red_notty("R 1") + "G x";
        out += "plain:0 errno:0 globErr:" + std::to_string(ENOENT) + "\n";
        auto warn = err_tty ? t::warn_tty : t::warn_notty;
        // Only the WARN text goes through sys_body with the program name and the ENOENT text;
        // WARNX's body is the message alone.
        std::string err = warn("plain 2") + warn(t::sys_body(prog, "sys y", enoent));
        EXPECT_EQ(f.out_text, out);
        EXPECT_EQ(f.err_text, err);
    }
}

// The variants themselves write the same bytes whatever the stream is.
TEST(Printers, VariantsCalledDirectly) {
    struct Case {
        const char* name;
        int (*print)();
        std::string out, err;
    };
    // The warning rows set globErr themselves because s_WARN's output depends on it: with 0 the
    // body is just "a-3", with EACCES it becomes the sys_body form with that error's text.
    const Case cases[] = {
        {"r_pr_", [] { return r_pr_("%s-%d", "a", 3); }, t::red_tty("a-3"), ""},
        {"g_pr_", [] { return g_pr_("%s-%d", "a", 3); }, t::green_tty("a-3"), ""},
        {"r_pr_notty", [] { return r_pr_notty("%s-%d", "a", 3); }, t::red_notty("a-3"), ""},
        {"r_WARN", [] { globErr = 0; return r_WARN("%s-%d", "a", 3); }, "", t::warn_tty("a-3")},
        {"s_WARN", [] { globErr = 0; return s_WARN("%s-%d", "a", 3); }, "", t::warn_notty("a-3")},
        {"s_WARN with an error", [] { globErr = EACCES; return s_WARN("%s", "b"); }, "",
         t::warn_notty(t::sys_body(prog, "b", strerror(EACCES)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t::Forked f = t::run_fn([&] { c.print(); return 0; });
        EXPECT_EQ(f.out_text, c.out);
        EXPECT_EQ(f.err_text, c.err);
    }
}

// A decimal-comma locale generated into a fresh directory, or an empty
// string when this machine cannot make one.
std::string make_german_locale() {
    std::string dir = t::make_temp_dir();
    t::SpawnOptions quiet;
    quiet.pipe_stdout = quiet.pipe_stderr = false;
    t::Child c = t::spawn({"/usr/bin/localedef", "-c", "-i", "de_DE", "-f", "UTF-8", dir + "/de_DE.UTF-8"}, quiet);
    // With -c, localedef writes its output even after warnings, so the test is whether a readable
    // LC_NUMERIC exists, not the exit status.
    if (!t::wait_exit(c, 60) || access((dir + "/de_DE.UTF-8/LC_NUMERIC").c_str(), R_OK) != 0) {
        t::remove_tree(dir);
        return "";
    }
    // The caller now owns the directory and must remove it; on failure it is already gone.
    return dir;
}

TEST(Printers, NumbersStayInTheCLocale) {
    std::string dir = make_german_locale();
    if (dir.empty()) GTEST_SKIP() << "no de_DE locale can be made here (package locales)";
    t::Forked f = t::run_fn([&] {
        // Both variables must be in place before initial_setup() for it to pick up the generated
        // locale.
        setenv("LOCPATH", dir.c_str(), 1);
        setenv("LC_ALL", "de_DE.UTF-8", 1);
        initial_setup();
        double parsed = 0;
        // "2,5" must be refused, giving the 0 in the expected output, although the comma is the
        // decimal sign in the environment's locale.
        int comma = myatod(&parsed, "2,5", arg_double);
        myatod(&parsed, "2.5", arg_double);
        // LC_TIME is printed as proof that the German locale really loaded; without it, "1.50" and
        // a numeric locale of C could merely mean that setting the locale had failed.
        printf("%.2f %g %d %s %s\n", 1.5, parsed, comma, setlocale(LC_NUMERIC, nullptr),
               setlocale(LC_TIME, nullptr));
        return 0;
    });
    t::remove_tree(dir);
    EXPECT_EQ(f.out_text, "1.50 2.5 0 C de_DE.UTF-8\n") << f.err_text;
}

}  // namespace
