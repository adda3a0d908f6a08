// Help output of parseargs: the full listing and the one-option line.
//
// Principles of operation
//   Both outputs go to standard output and end the process with status 255
//   directly (not through signals()): they are reached only while parsing,
//   before any console, serial or log state exists.
//
//   Full listing (showhelp(-1, opts)): "\n", the header, "\n", one line per
//   entry, "\n\n". The header is the text given to change_helpstring()
//   ("%s\n" until then); when it contains "%s" it is used as a format with
//   the program's short name, else written as it is. Entries are sorted in
//   place: those with a short option (flag null, val nonzero) first, by the
//   character code, then the others by name. Each line is the left column
//   ("  ", "-c, " when there is a short option, "--name", "=arg" for a
//   required value, "[=arg]" for an optional one) filled with blanks to the
//   longest name + 15 characters, then the help text.
//
//   One-option help (showhelp(i, opts), i >= 0): "  ", "-c, " only when the
//   short option is a letter, "--name", "=arg"/"[=arg]", "  ", help text.
//
// Failure: a header with a conversion other than a single "%s" is refused
// by change_helpstring(): warning "Wrong helpstring!", exit 9 through
// signals(). A null or empty table, or a left column as long as the width
// (the longest name with a short option and an optional value), is an
// assertion failure in showhelp of module parseargs.
#pragma once
#include "parseargs/table.h"

// Validates str and makes it the listing's header; str is not copied and
// must stay valid for the life of the process.
void change_helpstring(const char *str);

// Never returns: the listing (index < 0) or the entry's line (index >= 0).
[[noreturn]] void showhelp(int oindex, cmdln_option *opts);
