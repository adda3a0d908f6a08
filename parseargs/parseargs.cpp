// The table checks below are part of the module's contract: keep them in
// every build type.
#undef NDEBUG
#include "parseargs/parseargs.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/console.h"
#include "parseargs/convert.h"
#include "parseargs/help.h"
#include "diag/exit.h"

// Text refused by both conversions: empty, no digits, or trailing bytes.
static bool refused(const char *str, const char *end) {
    return *str == '\0' || end == str || *end != '\0';
}

int myatoll(void *num, const char *str, argtype t) {
    assert(str);
    assert(num);
    char *end;
    long long v = strtoll(str, &end, 0);
    if (refused(str, end)) return 0;
    if (t == arg_int64) {
        *static_cast<long long *>(num) = v;
        return 1;
    }
    if (v < INT_MIN || v > INT_MAX) {
        WARNX("Integer out of range");
        return 0;
    }
    *static_cast<int *>(num) = static_cast<int>(v);
    return 1;
}

int myatod(void *num, const char *str, argtype t) {
    assert(str);
    char *end;
    double v = strtod(str, &end);
    if (refused(str, end)) return 0;
    if (t == arg_double)
        *static_cast<double *>(num) = v;
    else
        *static_cast<float *>(num) = static_cast<float>(v);
    return 1;
}

static bool collectable(argtype type) {
    return type != arg_none && type >= arg_int && type <= arg_string;
}

void *get_aptr(void *paptr, argtype type) {
    // before the array is touched: for arg_callback paptr is the function
    if (!collectable(type)) {
        WARNX("Can't use multiple args with arg_none!");
        signals(9);
    }
    void ***aptr = static_cast<void ***>(paptr);
    size_t n = 0;
    if (*aptr)
        while ((*aptr)[n]) n++;
    void **array = static_cast<void **>(realloc(*aptr, (n + 2) * sizeof(void *)));
    if (!array) abort();  // out of memory while parsing the command line
    *aptr = array;
    array[n] = nullptr;
    array[n + 1] = nullptr;
    if (type == arg_string) return &array[n];
    size_t cell = (type == arg_int || type == arg_float) ? 4 : 8;
    array[n] = calloc(1, cell);
    if (!array[n]) abort();
    return array[n];
}

// getopt_long reports a long option of entry i as LONG_CODE + i, in its
// result and in optopt: the entries' own val is 0 for every entry without
// a short option, and is stored through flag by parseargs itself, so it
// could not tell the entries apart.
static const int LONG_CODE = 256;

static bool has_short(const cmdln_option &o) { return !o.flag && o.val; }

// Index of the entry that getopt's code names; the full listing when none
// does (0: an unknown or ambiguous long option; a character that is no
// entry's short option).
static int entry_of(int code, cmdln_option *opts) {
    assert(opts);
    if (code >= LONG_CODE) return code - LONG_CODE;
    for (int i = 0; opts[i].name; i++)
        if (has_short(opts[i]) && opts[i].val == code) return i;
    showhelp(-1, opts);
}

static bool needs_value(const cmdln_option &o) {
    return o.has_arg == required_argument || o.has_arg == multiple_argument;
}

// Converts text into dest by the entry's kind; false on a bad value.
static bool convert(const cmdln_option &o, void *dest, const char *text) {
    switch (o.type) {
        case arg_int:
        case arg_int64:
            return myatoll(dest, text, o.type);
        case arg_double:
        case arg_float:
            return myatod(dest, text, o.type);
        case arg_string: {
            char *copy = strdup(text);
            if (!copy) return false;
            *static_cast<char **>(dest) = copy;
            return true;
        }
        case arg_callback:
            return reinterpret_cast<argfn>(o.argptr)(text);
        default:  // arg_none and unknown kinds count occurrences
            if (o.argptr) ++*static_cast<int *>(dest);
            return true;
    }
}

void parseargs(int *argc, char ***argv, cmdln_option *opts) {
    assert(opts);
    assert(opts[0].name);
    cmdln_option *const table = opts;
    size_t n = 0;
    while (table[n].name) n++;
    std::vector<char> shortopts(3 * n + 1, '\0');
    std::vector<option> longopts(n + 1, option{});
    char *s = shortopts.data();
    for (size_t i = 0; i < n; i++) {
        const cmdln_option *opts = &table[i];
        if (opts->has_arg != no_argument) {
            assert(opts->type != arg_none);
            assert(opts->argptr);
        } else if (opts->type != arg_none) {
            assert(opts->argptr);
        }
        longopts[i].name = opts->name;
        longopts[i].has_arg = opts->has_arg == multiple_argument ? required_argument : opts->has_arg;
        longopts[i].flag = nullptr;
        longopts[i].val = LONG_CODE + static_cast<int>(i);
        if (has_short(*opts)) {
            *s++ = static_cast<char>(opts->val);
            if (opts->has_arg == required_argument || opts->has_arg == multiple_argument)
                *s++ = ':';
            else if (opts->has_arg == optional_argument) {
                *s++ = ':';
                *s++ = ':';
            }
        }
    }

    for (;;) {
        int r = getopt_long(*argc, *argv, shortopts.data(), longopts.data(), nullptr);
        if (r == -1) break;
        int idx;
        const char *value = optarg;
        if (r == '?') {  // getopt has complained already
            idx = entry_of(optopt, table);
            if (needs_value(table[idx])) showhelp(idx, table);
            value = nullptr;  // a value given to a flag is dropped
        } else {
            idx = entry_of(r, table);
            if (needs_value(table[idx]) && !optarg) showhelp(idx, table);
        }
        const cmdln_option &o = table[idx];
        if (o.flag) *o.flag = o.val;
        void *dest = o.has_arg == multiple_argument ? get_aptr(o.argptr, o.type) : o.argptr;
        if (!convert(o, dest, value ? value : "1")) showhelp(idx, table);
    }
    *argc -= optind;
    *argv += optind;
}
