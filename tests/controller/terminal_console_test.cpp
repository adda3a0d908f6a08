// The console functions of the terminal mode, called in a fork of the test
// whose standard input is a pseudo-terminal the test holds (or /dev/null).
// The child checks the settings itself and reports on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "controller/terminal.h"
#include "line_fixture.h"
#include "support/pty.h"

namespace {

bool same(const termios& a, const termios& b) {
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag || a.c_lflag != b.c_lflag)
        return false;
    for (int i = 0; i < NCCS; i++)
        if (a.c_cc[i] != b.c_cc[i]) return false;
    return true;
}

void apply(const termios& tio) { tcsetattr(STDIN_FILENO, TCSANOW, &tio); }

TEST(Console, SetupClearsEditingAndEchoOnceRestorePutsBackOnce) {
    t::Pty console = t::open_pty(false);
    ASSERT_GE(console.master, 0);
    t::SpawnOptions opt;
    opt.stdin_fd = console.slave;
    Forked f = run_forked([] {
        termios before = t::term_settings(STDIN_FILENO);
        termios want = before;
        want.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);

        setup_con();
        termios set = t::term_settings(STDIN_FILENO);
        termios echo_again = set;
        echo_again.c_lflag |= ECHO;
        apply(echo_again);
        setup_con();  // already set up: leaves the console alone
        termios second = t::term_settings(STDIN_FILENO);

        restore_console();
        termios restored = t::term_settings(STDIN_FILENO);
        apply(want);
        restore_console();  // nothing to put back any more
        termios again = t::term_settings(STDIN_FILENO);

        printf("setup %d second %d restore %d again %d\n", same(set, want), same(second, echo_again),
               same(restored, before), same(again, want));
        fflush(stdout);
        return 0;
    }, opt);
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_EQ(f.out, "setup 1 second 1 restore 1 again 1\n");
}

TEST(Console, ReadConsoleTakesOneKeyOrReportsNone) {
    t::Pty console = t::open_pty(true);
    ASSERT_GE(console.master, 0);
    t::SpawnOptions opt;
    opt.stdin_fd = console.slave;
    t::Child child = t::spawn_fn([] {
        setvbuf(stdin, nullptr, _IONBF, 0);  // as the terminal loop reads it
        double start = t::now();
        int none = read_console();
        double took = t::now() - start;
        printf("none %d %s\n", none, took >= 0.009 && took < 0.2 ? "in 10 ms" : "wrong wait");
        fflush(stdout);
        for (int keys = 0; keys < 2;) {
            int key = read_console();
            if (key == 0) continue;
            printf("key %d\n", key);
            fflush(stdout);
            keys++;
        }
        return 0;
    }, opt);
    std::string out;
    ASSERT_TRUE(t::read_until(child.out, out, "none", 5.0));
    ASSERT_TRUE(t::write_all(console.master, "k\xe4"));
    t::read_until(child.out, out, "key 228\n", 5.0);
    EXPECT_EQ(out, "none 0 in 10 ms\nkey 107\nkey 228\n");
    EXPECT_TRUE(t::wait_exit(child, 5.0));
}

TEST(Console, ReadConsoleAtEndOfInputIsNegative) {
    Forked f = run_forked([] {
        printf("%s\n", read_console() < 0 ? "end" : "no end");
        fflush(stdout);
        return 0;
    });  // standard input: /dev/null
    EXPECT_EQ(f.out, "end\n");
}

}  // namespace
