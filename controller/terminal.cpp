/*
 * Joins keyboard and serial device in one endless loop: device bytes go to standard output, while
 * keys collect in a shared line buffer until a line feed sends them. Setup and restore share the
 * saved console settings and a changed flag, so restore does nothing unless setup came first.
 */
#include "controller/terminal.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "controller/serial.h"
#include "diag/console.h"
#include "diag/exit.h"

static char term_cmd[256];  // the line being typed (at most 254 characters)
static int term_len = 0;

static struct termios console_saved;
static struct termios console_new;
static std::atomic<int> console_changed{0};

static const int KEY_WAIT_MS = 10;
static const int MAX_LINE = 254;
static const int DEL = 127;

void setup_con() {
    // A second call would otherwise save the already altered settings as the ones to restore.
    if (console_changed) return;
    tcgetattr(STDIN_FILENO, &console_saved);
    console_new = console_saved;
    console_new.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // Marked changed before the change: a signal in between still puts the
    // saved settings back.
    on_exit_restore(restore_console_slot, restore_console);
    console_changed = 1;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &console_new) != 0) {
        WARN("Can't setup console");
        signals(0);
    }
}

void restore_console() {
    if (console_changed) tcsetattr(STDIN_FILENO, TCSANOW, &console_saved);
    console_changed = 0;
}

int read_console() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, KEY_WAIT_MS) == 0) return 0;
    return getchar();  // also after a failed wait
}

// Handles one key of the line being typed.
static void take_key(int key) {
    if (key == '\n') {
        // term_len is at most 254 between keys, so the carriage return lands at index 254 at the
        // latest and the terminator at 255, the last byte.
        term_cmd[term_len++] = '\r';
        term_cmd[term_len] = '\0';
        printf("\n\t\tSend %s\n", term_cmd);
        write_tty(term_cmd, static_cast<size_t>(term_len));
        term_len = 0;
    } else if (key == DEL && term_len > 0) {
        printf("\b \b");
        term_len--;
    } else {
        putchar(key);
        term_cmd[term_len++] = static_cast<char>(key);
        if (term_len > MAX_LINE) {
            puts("\nbuffer overrun!");
            term_len = 0;
        }
    }
}

void run_terminal() {
    green("Work in terminal mode without echo\n");
    setup_con();
    setvbuf(stdin, nullptr, _IONBF, 0);
    char buf[1024];
    for (;;) {
        // One byte stays free for the terminator stored at buf[got].
        ssize_t got = read_tty(buf, sizeof buf - 1);
        if (got > 0) {
            buf[got] = '\0';
            printf("%s", buf);
        }
        int key = read_console();
        // Zero (no key) and negative EOF are both skipped, so end of input does not end the loop.
        if (key > 0) take_key(key);
        if (got > 0 || key > 0) fflush(stdout);
    }
}
