// Number conversions of parseargs, exposed for its tests only.
//   myatoll: integer text (strtoll base 0: 0x.. hex, 0.. octal, blanks and a
//     sign in front) into an int (any kind but arg_int64) or a long long
//     (arg_int64, clamped to the 64-bit limits). Returns 1 on success, 0 when
//     the text is empty, has no digits or has anything after the number, or
//     (32-bit only, after the warning "Integer out of range") lies outside
//     the int range; nothing is stored then.
//   myatod: floating-point text (strtod, "C" numeric locale) into a double
//     (arg_double) or a float (other kinds; beyond the float range: inf).
//     Same refusals and result as myatoll, no range check.
// A null str (or num, for myatoll) is an assertion failure.
#pragma once
#include "parseargs/table.h"

int myatoll(void *num, const char *str, argtype t);
int myatod(void *num, const char *str, argtype t);
