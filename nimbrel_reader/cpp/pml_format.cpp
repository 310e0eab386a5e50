/*
 * Turns raw event values into display text: FILETIME timestamps as ISO dates with seven fraction
 * digits, class numbers as names, operations and results through name tables, durations as seconds
 * and authentication ids as two hex halves. Timestamps and durations each have a hand-written
 * digit path for the usual range and a C-library path for the rest. The result's table entry
 * decides both the result text and whether a duration is printed.
 */
#include "pml_format.h"

#include <cstdio>
#include <ctime>

namespace pml_fmt {

namespace {

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
    // Counting years from March 1 puts the leap day last; an era is a 400-year cycle of 146097
    // days. Days 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence
    // 1970-01-01.
    const int64_t z = days + 719468;
    // Rounds toward minus infinity, so negative day counts land in the right era.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

// Writes exactly width digits, zero-padded; higher digits are dropped.
inline char* put_digits(char* p, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

}  // namespace

std::string format_timestamp(uint64_t ticks, int tz_offset_seconds) {
    // Ticks at or before the Unix epoch are printed as a plain number.
    if (ticks <= FILETIME_UNIX_EPOCH) return std::to_string(ticks);
    const uint64_t since = ticks - FILETIME_UNIX_EPOCH;
    const int64_t seconds = static_cast<int64_t>(since / 10000000ULL) + static_cast<int64_t>(tz_offset_seconds);
    // The epoch is a whole number of seconds, so ticks and since share the same fraction.
    const uint64_t fraction = ticks % 10000000ULL;
    // Digits by hand for four-digit years (every real log); the C library
    // formats the rest. Both give the same text.
    const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    // days is floored, so sod always lies in 0..86399.
    const int64_t sod = seconds - days * 86400;
    int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    if (year >= 0 && year <= 9999) {
        // The date, time, separators and seven fraction digits fill exactly 27 bytes. One day plus
        // 5 ticks past the epoch gives 1970-01-02T00:00:00.0000005.
        char buf[27];
        char* p = put_digits(buf, static_cast<uint64_t>(year), 4);
        *p++ = '-';
        p = put_digits(p, month, 2);
        *p++ = '-';
        p = put_digits(p, day, 2);
        *p++ = 'T';
        p = put_digits(p, static_cast<uint64_t>(sod / 3600), 2);
        *p++ = ':';
        p = put_digits(p, static_cast<uint64_t>(sod / 60 % 60), 2);
        *p++ = ':';
        p = put_digits(p, static_cast<uint64_t>(sod % 60), 2);
        *p++ = '.';
        p = put_digits(p, fraction, 7);
        return std::string(buf, static_cast<size_t>(p - buf));
    }
    // Years outside 0..9999 go through gmtime_r and snprintf.
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(fraction));
    return buf;
}

// Classes other than 0 to 5 print as their number.
std::string format_event_class(uint32_t event_class) {
    switch (event_class) {
        case 0: return "Unknown";
        case 1: return "Process";
        case 2: return "Registry";
        case 3: return "File System";
        case 4: return "Profiling";
        case 5: return "Network";
        default: return std::to_string(event_class);
    }
}

std::string format_operation(uint32_t event_class, uint16_t operation, int sub_operation, bool op_has_sub_ops,
                             const std::string* protocol, const NameLut& op_lut, const NameLut& sub_op_lut) {
    // Order of choice: the sub-operation's name; then <Unknown> for a nonzero unnamed
    // sub-operation of an operation that has them; then the operation's name; then <Unknown: N>. A
    // non-empty protocol is prefixed with a space.
    const std::string* name = nullptr;
    bool unknown_sub = false;
    if (sub_operation >= 0) {
        // Sub-operation names are keyed by operation and sub-operation, operation names by class
        // and operation.
        auto it = sub_op_lut.find(lut_key(operation, static_cast<uint32_t>(sub_operation)));
        if (it != sub_op_lut.end() && !it->second.empty())
            name = &it->second;
        else if (sub_operation != 0 && op_has_sub_ops)
            unknown_sub = true;
    }
    std::string out;
    if (protocol && !protocol->empty()) {
        out.reserve(protocol->size() + 24);
        out += *protocol;
        out += ' ';
    }
    if (name) {
        out += *name;
    } else if (unknown_sub) {
        out += "<Unknown>";
    } else {
        auto it = op_lut.find(lut_key(event_class, operation));
        if (it != op_lut.end() && !it->second.empty()) {
            out += it->second;
        } else {
            out += "<Unknown: ";
            out += std::to_string(operation);
            out += '>';
        }
    }
    return out;
}

std::string format_result(uint32_t result, const NameLut& err_lut) {
    auto it = err_lut.find(result);
    if (it != err_lut.end()) return it->second;
    char buf[16];
    // Unnamed results print as uppercase hex, so 31 becomes 0x1F.
    std::snprintf(buf, sizeof buf, "0x%X", result);
    return buf;
}

bool duration_is_shown(uint32_t result, const NameLut& err_lut) {
    auto it = err_lut.find(result);
    // A result missing from the table still shows its duration; only a present, empty name hides
    // it.
    return it == err_lut.end() || !it->second.empty();
}

std::string format_duration(uint64_t duration, uint32_t result, const NameLut& err_lut) {
    if (!duration_is_shown(result, err_lut)) return {};
    // Below about twelve years the quotient of the double division is close
    // enough to the exact decimal that "%.7f" prints exactly its seven digits,
    // so integer arithmetic gives the same text without the C library.
    if (duration < 4000000000000000ULL) {
        char buf[32];
        char* end = buf + sizeof buf;
        char* p = end;
        // Splits into whole seconds and seven fraction digits written backwards: 12345678 gives
        // 1.2345678.
        uint64_t frac = duration % 10000000ULL, whole = duration / 10000000ULL;
        for (int i = 0; i < 7; ++i, frac /= 10) *--p = static_cast<char>('0' + frac % 10);
        *--p = '.';
        do {
            *--p = static_cast<char>('0' + whole % 10);
            whole /= 10;
        } while (whole);
        return std::string(p, static_cast<size_t>(end - p));
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7f", static_cast<double>(duration) / 10000000.0);
    return buf;
}

std::string format_auth_id(uint64_t auth_id) {
    char buf[24];
    // High and low 32 bits as eight lowercase hex digits each: 0x1234 prints as 00000000:00001234.
    std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<unsigned>(auth_id >> 32),
                  static_cast<unsigned>(auth_id & 0xFFFFFFFFu));
    return buf;
}

}  // namespace pml_fmt
