// The table checks below are part of the module's contract: keep them in
// every build type.
#undef NDEBUG
#include "parseargs/help.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/console.h"
#include "diag/exit.h"

// Keeps one process-wide header text and turns an option table into help output, then ends the
// process. The header is checked when it is set, because the listing later hands it to printf as a
// format with a single string argument. The listing measures the names, sorts the table, then
// builds each left column in a bounded buffer before padding it.
extern "C" char *__progname;  // the C library's short program name

static const char *helpstring = "%s\n";

void change_helpstring(const char *str) {
    int conversions = 0, string_conversions = 0;
    // Counts conversions: "50%% %s" gives 1 and 1 and passes, "%d" gives 1 and 0 and is refused,
    // as is "%5s".
    for (const char *p = strchr(str, '%'); p; p = strchr(p, '%')) {
        if (p[1] == '%') {  // an escaped percent sign
            p += 2;
            continue;
        }
        conversions++;
        if (p[1] == 's') string_conversions++;
        // A lone percent sign at the end must stop here, since stepping by two would pass the
        // terminator.
        if (p[1] == '\0' || conversions >= 2) break;
        p += 2;
    }
    if (conversions >= 2 || conversions != string_conversions) {
        WARNX("Wrong helpstring!");
        signals(9);
    }
    helpstring = str;
}

static bool has_short(const cmdln_option *o) { return !o->flag && o->val; }

// Listing order: entries with a short option by character code, then the
// others by name.
static int argsort(const void *a1, const void *a2) {
    const cmdln_option *a = static_cast<const cmdln_option *>(a1);
    const cmdln_option *b = static_cast<const cmdln_option *>(a2);
    if (has_short(a) && has_short(b)) return a->val - b->val;
    if (has_short(a)) return -1;
    if (has_short(b)) return 1;
    return strcmp(a->name, b->name);
}

static const char *value_suffix(int has_arg) {
    if (has_arg == required_argument) return "=arg";
    if (has_arg == optional_argument) return "[=arg]";
    return "";
}

// Appends to a bounded buffer; returns the piece's full length even when
// it was cut.
static int append(char *buf, size_t size, int used, const char *fmt, ...) {
    // Once the text has overflowed, writing stays on the last byte: used 300 with size 255 gives
    // 254, leaving room for the terminator only.
    size_t at = static_cast<size_t>(used) < size ? static_cast<size_t>(used) : size - 1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + at, size - at, fmt, ap);
    va_end(ap);
    return n;
}

[[noreturn]] static void show_one(const cmdln_option &o) {
    printf("  ");
    // The range test comes first because isalpha is defined only for unsigned char values and EOF.
    if (!o.flag && o.val > 0 && o.val < 256 && isalpha(o.val)) printf("-%c, ", o.val);
    printf("--%s%s  %s\n", o.name, value_suffix(o.has_arg), o.help_text);
    exit(255);
}

void showhelp(int oindex, cmdln_option *opts) {
    assert(opts);
    assert(opts[0].name);
    // Must precede the sort, which would make the caller's index name another entry.
    if (oindex >= 0) show_one(opts[oindex]);

    printf("\n");
    if (strstr(helpstring, "%s"))
        printf(helpstring, __progname);
    else
        printf("%s", helpstring);
    printf("\n");

    size_t n = 0, longest = 0;
    for (; opts[n].name; n++) longest = std::max(longest, strlen(opts[n].name));
    // 14 is 2 for the indent, 4 for "-c, ", 2 for "--" and 6 for "[=arg]".
    int max_opt_len = static_cast<int>(longest) + 14;
    // The terminator is not counted in n, so it stays last.
    qsort(opts, n, sizeof *opts, argsort);
    for (size_t i = 0; i < n; i++) {
        const cmdln_option *o = &opts[i];
        char buf[255];
        int p = append(buf, sizeof buf, 0, "  ");
        if (has_short(o)) p += append(buf, sizeof buf, p, "-%c, ", o->val);
        p += append(buf, sizeof buf, p, "--%s", o->name);
        p += append(buf, sizeof buf, p, "%s", value_suffix(o->has_arg));
        // With a longest name of 7 the limit is 21: short option and "=arg" give 19 and pass,
        // "[=arg]" gives 21 and fails.
        assert(p < max_opt_len);
        printf("%-*s%s\n", max_opt_len + 1, buf, o->help_text);
    }
    printf("\n\n");
    exit(255);
}
