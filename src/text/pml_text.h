// Small text and time helpers shared by the decoders, the formatters and the
// filter: ASCII case folding, trimming of blanks, and the calendar arithmetic
// behind every date this module prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pml_utils.h"

// ASCII-only case folding, independent of the process locale. Written
// without branches so that the compiler can fold many bytes at once.
inline char ascii_lower(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return static_cast<char>(u + (static_cast<unsigned char>(u - 'A') < 26 ? 32 : 0));
}
inline char ascii_upper(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return static_cast<char>(u - (static_cast<unsigned char>(u - 'a') < 26 ? 32 : 0));
}
// folded becomes text with its ASCII letters in lower case; its memory is
// reused from call to call.
inline void ascii_lower_into(std::string& folded, std::string_view text) {
    folded.resize(text.size());
    const char* __restrict src = text.data();
    char* __restrict dst = folded.data();
    for (size_t i = 0; i < text.size(); ++i) dst[i] = ascii_lower(src[i]);
}

// Blanks, tabs, CR and LF: what trimming removes.
inline constexpr std::string_view kBlanks = " \t\r\n";

// s without leading and trailing blanks (a view into s).
inline std::string_view trim_blanks(std::string_view s) {
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}
// s without trailing blanks (a view into s).
inline std::string_view trim_trailing_blanks(std::string_view s) {
    const size_t last = s.find_last_not_of(kBlanks);
    return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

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
