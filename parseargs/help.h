// Help output of parseargs: the full listing of an option table and the
// one-option line, both on standard output.
//
// Both end the process with status 255 directly, not through signals():
// they are reached only while parsing, before any console, serial or log
// state exists. Main thread only.
//
// The listing is "\n", the header, "\n", one line per entry, "\n\n". Each
// line is the left column ("-c, " when there is a short option, "--name",
// "=arg" or "[=arg]"), padded to the longest name + 15, then the help text.
// Entries are sorted in place: those with a short option first, by its
// character, then the others by name. The one-option line is "  ", "-c, "
// for a letter, "--name", "=arg"/"[=arg]", "  ", the help text.
//
// Failure: a null or empty table, or a left column as long as the width
// (the longest name with a short option and an optional value), is an
// assertion failure.
#pragma once
#include "parseargs/table.h"

// Makes str the listing's header ("%s\n" until then); a "%s" in it is
// replaced by the program's short name. str is not copied and must stay
// valid for the life of the process. A header with any other conversion is
// refused: warning "Wrong helpstring!", exit 9 through signals().
void change_helpstring(const char *str);

// Never returns: the listing (index < 0) or the entry's line (index >= 0).
[[noreturn]] void showhelp(int oindex, cmdln_option *opts);
