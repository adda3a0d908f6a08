// Console messages: the three printers every part of shutterd prints through.
//
// Principles of operation
//   initial_setup() runs first in main(), before anything prints. It looks
//   at standard output and standard error once and picks, for each stream,
//   the terminal variant (ANSI colours) or the redirected variant (framed by
//   lines of 40 asterisks). The choice never changes afterwards, not even
//   when the service detaches and the streams lead to /dev/null; children
//   inherit it. It also takes the locale from the environment but keeps
//   numbers in the "C" locale.
//
//   green   notices, standard output   (g_pr_ on a terminal, printf otherwise)
//   red     alerts, standard output    (r_pr_ on a terminal, r_pr_notty otherwise)
//   _WARN   warnings, standard error   (r_WARN on a terminal, s_WARN otherwise)
//
//   A warning carries the system's text for the error number in globErr when
//   it is nonzero (written through vwarn: "shutterd: message: error text").
//   globErr is per thread, so two threads warning at once each report their
//   own error. Callers do not set it by hand; they use the two macros:
//     WARN(fmt, ...)   system warning: globErr = errno, then _WARN
//     WARNX(fmt, ...)  plain warning:  globErr = 0,     then _WARN
//
//   copy_warnings_to() hands every later warning's text to a second
//   recipient as well (in service mode the log, whose entries outlive the
//   console that the detach leaves behind): the text the console shows,
//   without colour, frame or final line feed. A plain warning gives the
//   message; a system warning "shutterd: message: error text", as vwarn
//   writes it. A message's own final line feed is left out; vwarn puts that
//   one before ": error text", so "Can't use port %s\n" gives the one line
//   "shutterd: Can't use port /dev/ttyUSB0: Permission denied".
//
// Threads: a printer holds its stream's stdio lock for the whole message, so
// messages of two threads printed at once never interleave (the C library's
// vwarn alone writes its line in pieces); the copy is handed over after
// that lock is released. Printers are not async-signal-safe and are never
// used from a signal handler.
// Failure: output errors are ignored; nothing here fails.
#pragma once
#include <cerrno>

typedef int (*printer_fn)(const char *fmt, ...);

// Error number that the calling thread's next warning reports; 0 = none.
extern thread_local int globErr;

extern printer_fn green;
extern printer_fn red;
extern printer_fn _WARN;

// Chooses the printers for the current streams and sets the locale.
void initial_setup();

// From now on every warning's text (above) also goes to sink, on the
// warning's own thread; null: nowhere (the start). Set before threads start.
void copy_warnings_to(void (*sink)(const char *text));

// The five variants, exposed for tests; code prints through the selections.
int r_pr_(const char *fmt, ...);
int g_pr_(const char *fmt, ...);
int r_pr_notty(const char *fmt, ...);
int r_WARN(const char *fmt, ...);
int s_WARN(const char *fmt, ...);

#define WARN(...)                \
    do {                         \
        globErr = errno;         \
        _WARN(__VA_ARGS__);      \
    } while (0)
#define WARNX(...)               \
    do {                         \
        globErr = 0;             \
        _WARN(__VA_ARGS__);      \
    } while (0)
