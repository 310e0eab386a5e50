// FILETIME ticks and the calendar arithmetic behind every date this module
// prints.
#pragma once

#include <cstdint>
#include <string>

#include "text/numbers.h"

namespace nimbrel {

// FILETIME, the time of every value in a log: 100-ns ticks since
// 1601-01-01 00:00:00 UTC. This is the tick count of 1970-01-01 00:00:00.
inline constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

// FILETIME ticks are 100 ns: this many make a second.
inline constexpr uint64_t TICKS_PER_SECOND = 10000000;

// ticks as seconds with seven decimals ("1.2345678"), exact for any count.
inline void append_ticks_as_seconds(std::string& out, uint64_t ticks) {
    append_decimal(out, ticks / TICKS_PER_SECOND);
    char frac[8] = {'.'};
    uint64_t f = ticks % TICKS_PER_SECOND;
    for (int i = 7; i >= 1; --i, f /= 10) frac[i] = static_cast<char>('0' + f % 10);
    out.append(frac, sizeof frac);
}

// Quotient rounded toward minus infinity (b > 0).
inline int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Year, month (1-12) and day (1-31) of a count of days since 1970-01-01, in
// the proleptic Gregorian calendar, for any count (negative ones too).
inline void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    const int64_t z = days + 719468;  // days since 0000-03-01
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace nimbrel
