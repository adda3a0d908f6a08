// parseargs: a table-driven command-line parser with typed values, for any
// program of the project (table.h describes the table).
//
// parseargs() runs getopt_long over the table (usual rules: options and
// other arguments may mix, "--" ends the options, a long name may be an
// unambiguous prefix, an optional value must be attached) and stores each
// value, converted by its entry's kind, where the entry points. A repeated
// option keeps its last value; a multiple_argument one collects all of them
// (get_aptr()); an option given without a value converts the text "1".
//
// Main thread only, once, before anything else is set up: it keeps no state
// between calls but the help header (help.h), and uses getopt's optind
// without resetting it.
//
// Failure ends the process; nothing is retried:
//   - unknown option: getopt's complaint and the full help listing, 255;
//   - missing or bad value: getopt's complaint (if any) and the option's
//     one-line help, 255 (an arg_int outside 32 bits first warns "Integer
//     out of range");
//   - multiple_argument of a kind that cannot be collected: "Can't use
//     multiple args with arg_none!", exit 9 through signals();
//   - a faulty table (null, empty, a valued arg_none entry, a null argptr
//     where one is needed): an assertion failure.
#pragma once
#include "parseargs/table.h"

// Scans *argc/*argv with the table; on return they describe the arguments
// that are not options (without the program name).
void parseargs(int *argc, char ***argv, cmdln_option *opts);

// Adds a slot to the null-terminated value array whose variable is at
// paptr (the variable starts null) and returns where the next value goes:
// a new 4-byte cell (arg_int, arg_float), a new 8-byte cell (arg_int64,
// arg_double) or, for arg_string, the slot itself. The array and cells are
// never released. Other kinds end the process (warning, exit 9).
void *get_aptr(void *paptr, argtype type);
