#include "diag/ctime.h"

#include <cstring>

namespace {

// A time's calendar fields on the proleptic Gregorian calendar.
struct civil {
    long long year;
    int mon, mday, wday;  // mon 1..12, wday 0 = Sunday
    int hh, mm, ss;
};

civil civil_of(long long secs) {
    civil c;
    long long day = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long sod = secs - day * 86400;
    c.wday = static_cast<int>(((day % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // Civil date from the day count.
    long long z = day + 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    c.mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.mon = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = yoe + era * 400 + (c.mon <= 2 ? 1 : 0);
    c.hh = static_cast<int>(sod / 3600);
    c.mm = static_cast<int>(sod / 60 % 60);
    c.ss = static_cast<int>(sod % 60);
    return c;
}

// value as width decimal digits, leading zeros kept, at p.
void digits(char *p, long long value, int width) {
    for (int i = width - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// "HH:MM:SS" at p.
void clock_digits(char *p, const civil &c) {
    digits(p, c.hh, 2);
    p[2] = ':';
    digits(p + 3, c.mm, 2);
    p[5] = ':';
    digits(p + 6, c.ss, 2);
}

}  // namespace

void format_ctime(time_t t, char out[26]) {
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    civil c = civil_of(t);
    char *p = out;
    memcpy(p, days + 3 * c.wday, 3);
    p[3] = ' ';
    memcpy(p + 4, months + 3 * (c.mon - 1), 3);
    p[7] = ' ';
    digits(p + 8, c.mday, 2);
    if (c.mday < 10) p[8] = ' ';
    p[10] = ' ';
    clock_digits(p + 11, c);
    p[19] = ' ';
    digits(p + 20, c.year, 4);
    p[24] = '\n';
    p[25] = '\0';
}

void format_utc_stamp(long long utc_ms, char out[25]) {
    long long secs = utc_ms >= 0 ? utc_ms / 1000 : -((-utc_ms + 999) / 1000);
    civil c = civil_of(secs);
    char *p = out;
    digits(p, c.year, 4);
    p[4] = '-';
    digits(p + 5, c.mon, 2);
    p[7] = '-';
    digits(p + 8, c.mday, 2);
    p[10] = 'T';
    clock_digits(p + 11, c);
    p[19] = '.';
    digits(p + 20, utc_ms - secs * 1000, 3);
    p[23] = 'Z';
    p[24] = '\0';
}
