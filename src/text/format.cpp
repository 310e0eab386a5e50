/*
 * Turns raw event fields into the texts that rows show: timestamps shifted by a zone offset with
 * seven fractional digits, event class names, operation names from the name tables (with a
 * protocol prefix and file-system sub-operations), results as names or hex codes, durations in
 * seconds, and auth ids as two hex halves. Each append_ function writes onto the caller's string,
 * and its format_ twin wraps it in a fresh one. One err_lut entry decides both how a result reads
 * and whether its duration is shown.
 */
#include "text/format.h"

#include <cstdio>
#include <ctime>

namespace nimbrel {

namespace pml_fmt {

namespace {

// Writes exactly width digits, filled from the right and zero-padded, and drops any higher digits:
// v = 7 with width 2 gives "07".
inline char* put_digits(char* p, uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

}  // namespace

std::string format_timestamp(uint64_t ticks, int tz_offset_seconds) {
    // Ticks at or before FILETIME_UNIX_EPOCH come back as their bare decimal count.
    if (ticks <= FILETIME_UNIX_EPOCH) return std::to_string(ticks);
    const uint64_t since = ticks - FILETIME_UNIX_EPOCH;
    const int64_t seconds = static_cast<int64_t>(since / TICKS_PER_SECOND) + static_cast<int64_t>(tz_offset_seconds);
    // The fraction needs no offset, since the offset is whole seconds.
    const uint64_t fraction = ticks % TICKS_PER_SECOND;
    // Digits by hand for four-digit years (every real log); the C library
    // formats the rest. Both give the same text.
    const int64_t days = floor_div(seconds, 86400);
    const int64_t sod = seconds - days * 86400;
    int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);
    if (year >= 0 && year <= 9999) {
        // 4+1+2+1+2+1+2+1+2+1+2+1+7 = 27 characters; no terminator is needed because the length is
        // passed to the string.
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
    // seconds already include the offset, so a UTC breakdown gives the shifted local time.
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(fraction));
    return buf;
}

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

void append_operation(std::string& out, const EventView& ev, const ByteSpan& file, TextStyle style,
                      const NameLut& op_lut, const NameLut& sub_op_lut) {
    const bool matched = style == TextStyle::Matched;
    // A payload counts only when its first byte lies inside the file, because the sub-operation
    // byte is read from there.
    const bool has_payload = ev.details_size != 0 && file.fits(ev.details_offset, 1);
    auto op = op_lut.find(lut_key(ev.event_class, ev.operation));
    const bool named = op != op_lut.end() && !op->second.empty();

    // A protocol goes before network operations whose payload holds the flags.
    if (ev.event_class == pml_evt::CLASS_NETWORK && ev.details_size > 1 && file.fits(ev.details_offset, 2) &&
        (named || !matched))
        out += (file.u8(ev.details_offset) & 4) ? "TCP " : "UDP ";

    // A named sub-operation replaces the operation name. In Matched style, sub 0 falls through to
    // the operation name. An unnamed non-zero sub shows "<Unknown>".
    if (ev.event_class == pml_evt::CLASS_FILESYSTEM && fs_has_sub_op(ev.operation) && has_payload) {
        const uint8_t sub = file.u8(ev.details_offset);
        if (sub != 0 || !matched) {
            auto it = sub_op_lut.find(lut_key(ev.operation, sub));
            if (it != sub_op_lut.end() && !it->second.empty()) {
                out += it->second;
                return;
            }
            if (sub != 0) {
                out += "<Unknown>";
                return;
            }
        }
    }
    if (named) {
        out += op->second;
    } else {
        // An operation without a name reads, for example, "<Unknown: 7>".
        out += "<Unknown: ";
        append_decimal(out, ev.operation);
        out += '>';
    }
}

std::string format_operation(const EventView& ev, const ByteSpan& file, TextStyle style, const NameLut& op_lut,
                             const NameLut& sub_op_lut) {
    std::string out;
    append_operation(out, ev, file, style, op_lut, sub_op_lut);
    return out;
}

void append_result(std::string& out, uint32_t result, const NameLut& err_lut) {
    auto it = err_lut.find(result);
    if (it != err_lut.end()) {
        out += it->second;
        return;
    }
    char buf[16];
    // Codes missing from err_lut print as uppercase hex: 3221225524 gives "0xC0000034".
    const int n = std::snprintf(buf, sizeof buf, "0x%X", result);
    out.append(buf, static_cast<size_t>(n));
}

std::string format_result(uint32_t result, const NameLut& err_lut) {
    std::string out;
    append_result(out, result, err_lut);
    return out;
}

bool duration_is_shown(uint32_t result, const NameLut& err_lut) {
    auto it = err_lut.find(result);
    // An empty name in err_lut hides the duration, while codes that are absent from the table
    // still show it.
    return it == err_lut.end() || !it->second.empty();
}

std::string format_duration(uint64_t duration, uint32_t result, const NameLut& err_lut) {
    if (!duration_is_shown(result, err_lut)) return {};
    // Below about twelve years the quotient of the double division is close
    // enough to the exact decimal that "%.7f" prints exactly its seven digits,
    // so integer arithmetic gives the same text without the C library.
    if (duration < 4000000000000000ULL) {
        std::string out;
        append_ticks_as_seconds(out, duration);
        return out;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7f", static_cast<double>(duration) / static_cast<double>(TICKS_PER_SECOND));
    return buf;
}

std::string format_auth_id(uint64_t auth_id) {
    char buf[24];
    // The high and low 32 bits become eight lowercase hex digits each: 0x3E7 gives
    // "00000000:000003e7".
    std::snprintf(buf, sizeof buf, "%08x:%08x", static_cast<unsigned>(auth_id >> 32),
                  static_cast<unsigned>(auth_id & 0xFFFFFFFFu));
    return buf;
}

}  // namespace pml_fmt

}  // namespace nimbrel
