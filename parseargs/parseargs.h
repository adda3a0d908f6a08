// parseargs: a generic, table-driven command-line parser with typed values.
//
// Principles of operation
//   The caller describes its options in a writable table of cmdln_option
//   entries ending with an entry whose name is null, and calls parseargs()
//   once, on the main thread, before anything else is set up. parseargs()
//   builds getopt_long's short-option string and long-option table from it,
//   runs the scan, converts each value by the entry's kind and stores it
//   where the entry's argptr points. A repeated single-valued option keeps
//   its last value; a multiple_argument option collects every value into a
//   null-terminated array (see get_aptr()). An option given without a value
//   converts the text "1" (so an arg_int flag becomes 1).
//
//   The usual getopt_long rules hold: options and other arguments may mix
//   (the others end up behind the options), "--" ends the options, long
//   names may be shortened to an unambiguous prefix, a required value may be
//   attached or follow, an optional one must be attached.
//
// Failure (the process ends; nothing is retried)
//   - unknown option: getopt's complaint, then the full help listing, 255;
//   - missing or bad value: getopt's complaint (if any) and the option's
//     one-line help, 255; an arg_int outside 32 bits first warns "Integer
//     out of range";
//   - multiple_argument of a kind that cannot be collected: warning "Can't
//     use multiple args with arg_none!", exit 9 through signals();
//   - a faulty table (null, empty, a valued entry of kind arg_none, a null
//     argptr where one is needed): assertion failure in module parseargs.
// The module keeps no state between calls (but the help header, help.h)
// and uses getopt's process-wide optind without resetting it.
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
