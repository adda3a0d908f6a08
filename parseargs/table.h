// The option table of parseargs: the entry a program describes each of its
// options with, the has_arg values and the value kinds. Types only; the
// parser (parseargs.h) and the help output (help.h) both read such tables.
#pragma once
#include <getopt.h>

// has_arg values: getopt.h's no_argument (0), required_argument (1),
// optional_argument (2), and:
enum { multiple_argument = 3 };  // repeatable; each value appended to an array

// Value kinds.
enum argtype {
    arg_none = 0,      // counter (int) or nothing; the text is ignored
    arg_int = 1,       // int, 32-bit range checked
    arg_int64 = 2,     // long long
    arg_double = 3,    // double
    arg_float = 4,     // float
    arg_string = 5,    // char *: a new copy of the text
    arg_callback = 6,  // argfn: called with the text, false = bad value
};

typedef bool (*argfn)(const char *value);

struct cmdln_option {
    const char *name;       // long name without "--"; null only in the terminator
    int has_arg;            // no_argument ... multiple_argument
    int *flag;              // as struct option: non-null = long only, val stored there
    int val;                // short option character (when flag is null), lookup key
    argtype type;           // value kind
    void *argptr;           // destination; the array variable; or the argfn
    const char *help_text;  // text of the help output
};
