/*
 * Converts seconds to fixed-width date text by integer arithmetic: first a day number and the
 * second of that day, then weekday and civil date, then characters placed at fixed offsets.
 */
#include "diag/ctime.h"

#include <cstring>

void format_ctime(time_t t, char out[26]) {
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    long long secs = t;
    // Rounds down before 1970 too, keeping sod in 0..86399: -1 second gives day -1 and sod 86399.
    long long day = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    long long sod = secs - day * 86400;
    int wday = static_cast<int>(((day % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    // Civil date from the day count (proleptic Gregorian calendar).
    long long z = day + 719468;
    // Years here start on 1 March, so a leap day comes last. Day 0 gives z 719468, era 4, doe
    // 135080, yoe 369, doy 306 and mp 10: 1 January, which moves the year up to 1970.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    int mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    int mon = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);  // 1..12
    long long year = yoe + era * 400 + (mon <= 2 ? 1 : 0);
    int hh = static_cast<int>(sod / 3600), mm = static_cast<int>(sod / 60 % 60), ss = static_cast<int>(sod % 60);

    char *p = out;
    memcpy(p, days + 3 * wday, 3);
    p[3] = ' ';
    memcpy(p + 4, months + 3 * (mon - 1), 3);
    p[7] = ' ';
    p[8] = mday >= 10 ? static_cast<char>('0' + mday / 10) : ' ';
    p[9] = static_cast<char>('0' + mday % 10);
    p[10] = ' ';
    int fields[3] = {hh, mm, ss};
    for (int i = 0; i < 3; i++) {
        p[11 + 3 * i] = static_cast<char>('0' + fields[i] / 10);
        p[12 + 3 * i] = static_cast<char>('0' + fields[i] % 10);
        p[13 + 3 * i] = i < 2 ? ':' : ' ';
    }
    // Filled from the right, so a year below 1000 gets leading zeros.
    for (int i = 3; i >= 0; i--) {
        p[20 + i] = static_cast<char>('0' + year % 10);
        year /= 10;
    }
    p[24] = '\n';
    p[25] = '\0';
}
