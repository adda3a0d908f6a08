// The serial line's descriptor leaves the exit sequence's reach before it
// is closed: once close() has run, the number may be reused by another
// thread, and a signal whose exit sequence still found it would close that
// thread's descriptor. This binary interposes close() to see, at the very
// call, whether the line's variable still names the descriptor.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "controller/serial.h"
#include "diag/console.h"
#include "support/process.h"
#include "support/pty.h"

extern "C" int close(int fd) {
    if (fd >= 0 && fd == tty_fd.load()) _exit(99);  // closed while the exit sequence could still reach it
    return static_cast<int>(syscall(SYS_close, fd));
}

namespace {

// /dev/null opens, but cannot be taken for exclusive use: tty_init closes
// it and ends with status 2.
TEST(LineClose, RefusedExclusiveOpenLetsGoOfTheDescriptorBeforeClosingIt) {
    t::Child child = t::spawn_fn([] {
        initial_setup();
        tty_init("/dev/null");
        return 0;
    });
    ASSERT_TRUE(t::wait_exit(child, 5.0));
    EXPECT_EQ(t::exit_code(child), 2) << "99: closed while still reachable";
}

TEST(LineClose, RestoreLetsGoOfTheDescriptorBeforeClosingIt) {
    t::Child child = t::spawn_fn([] {
        t::Pty line = t::open_pty(true);
        tty_init(line.path.c_str());
        restore_tty();
        return tty_fd == -1 ? 0 : 1;
    });
    ASSERT_TRUE(t::wait_exit(child, 5.0));
    EXPECT_EQ(t::exit_code(child), 0) << "99: closed while still reachable";
}

}  // namespace
