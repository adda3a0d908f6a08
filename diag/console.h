// Console messages: the three printers every part of shutterd prints through.
//
// Owns the choice of printers, made once by initial_setup() first in main()
// and inherited by children: for each stream, on a terminal ANSI colours,
// otherwise the message framed by lines of 40 asterisks. The choice stays
// when the detach leaves the streams on /dev/null. It also takes the locale
// from the environment but keeps numbers in the "C" locale.
//
//   green   notices, standard output
//   red     alerts, standard output
//   _WARN   warnings, standard error, through the two macros below:
//     WARN(fmt, ...)   with the system's text for errno: "shutterd: message: error text",
//                      one line: a message's own final line feed goes before
//                      ": error text", so WARN("Can't use port %s\n", ...) is
//                      "shutterd: Can't use port /dev/ttyUSB0: Permission denied"
//     WARNX(fmt, ...)  the message alone
//   (globErr, per thread, carries the error number from the macro to _WARN.)
//
// copy_warnings_to() hands every later warning to a second recipient too (the
// log, in service mode): the text the console shows, without colour, frame or
// final line feed.
//
// Threads: any thread; a message is printed whole under its stream's lock,
// so two threads' messages never interleave; the copy is handed over after.
// Not async-signal-safe: never from a signal handler.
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
