#include "detail/common.h"

#include <climits>
#include <cstdio>

namespace nimbrel {

void append_pml_string(std::string& out, const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                       int64_t char_count) {
    // Counts and offsets come from the log, so reject anything that could not
    // describe bytes inside the range before doing arithmetic on it.
    if (!data || offset < 0 || char_count <= 0 || max_bytes <= 0 || offset > max_bytes) return;
    if (char_count > INT_MAX) return;
    const int64_t needed = is_ascii ? char_count : 2 * char_count;
    if (needed > max_bytes - offset) return;

    const ByteSpan chars(data + offset, needed);
    if (is_ascii) {
        int64_t n = char_count;
        while (n > 0 && chars.u8(n - 1) == 0) --n;  // trailing NULs are dropped
        out.append(reinterpret_cast<const char*>(chars.data), static_cast<size_t>(n));
        return;
    }
    // The conversion stops at the first zero unit, so it leaves no trailing NUL.
    append_utf16le_as_utf8(out, chars.data, static_cast<int>(char_count));
}

std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii, int64_t char_count) {
    std::string out;
    append_pml_string(out, data, offset, max_bytes, is_ascii, char_count);
    return out;
}

void JsonBuilder::add_hex(std::string_view key, uint64_t value) {
    key_prefix(key);
    char tmp[24];
    const int n = std::snprintf(tmp, sizeof tmp, "\"0x%llx\"", static_cast<unsigned long long>(value));
    buf.append(tmp, static_cast<size_t>(n));
}

// The text grows once and is refilled from the back, so a value can be
// written piecewise into the buffer and escaped when it is complete.
void JsonBuilder::escape_tail(std::string& s, size_t start) {
    auto width = [](unsigned char c) -> size_t {
        if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t') return 2;
        return c < 0x20 ? 6 : 1;
    };
    size_t grow = 0;
    for (size_t i = start; i < s.size(); ++i) grow += width(static_cast<unsigned char>(s[i])) - 1;
    if (grow == 0) return;
    static constexpr char hex[] = "0123456789abcdef";
    size_t r = s.size();
    s.resize(r + grow);
    size_t w = s.size();
    auto put2 = [&](char a, char b) {
        s[--w] = b;
        s[--w] = a;
    };
    while (r > start) {
        const unsigned char c = static_cast<unsigned char>(s[--r]);
        switch (c) {
            case '"': put2('\\', '"'); break;
            case '\\': put2('\\', '\\'); break;
            case '\n': put2('\\', 'n'); break;
            case '\r': put2('\\', 'r'); break;
            case '\t': put2('\\', 't'); break;
            default:
                if (c < 0x20) {
                    put2(hex[c >> 4], hex[c & 0xF]);
                    put2('0', '0');
                    put2('\\', 'u');
                } else {
                    s[--w] = static_cast<char>(c);
                }
        }
    }
}

std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch) {
    if (ft == 0 && !allow_epoch) return "n/a";

    // Subtract as unsigned and reinterpret, so that every input, even one past
    // the signed range, wraps instead of overflowing.
    const int64_t unix_100ns = static_cast<int64_t>(ft - FILETIME_UNIX_EPOCH);
    const int64_t unix_secs = floor_div(unix_100ns, static_cast<int64_t>(TICKS_PER_SECOND));
    const int64_t local_secs = unix_secs + tz_offset_seconds;
    const int64_t days = floor_div(local_secs, 86400);
    const int64_t sod = local_secs - 86400 * days;

    int64_t year;
    unsigned m, d;
    civil_from_days(days, year, m, d);

    const int64_t hour = sod / 3600;
    const int64_t minute = (sod % 3600) / 60;
    const int64_t second = sod % 60;
    const char* ampm = sod < 43200 ? "AM" : "PM";
    int64_t hour12 = hour % 12;
    if (hour12 == 0) hour12 = 12;

    char buf[64];
    std::snprintf(buf, sizeof buf, "%u/%u/%lld %lld:%02lld:%02lld %s", m, d, static_cast<long long>(year),
                  static_cast<long long>(hour12), static_cast<long long>(minute), static_cast<long long>(second), ampm);
    return buf;
}

std::string format_cpu_ticks(uint64_t ticks) {
    std::string out;
    append_ticks_as_seconds(out, ticks);
    return out;
}

std::string format_profiling_ticks(uint64_t ticks) {
    std::string out = format_cpu_ticks(ticks);
    out += " seconds";
    return out;
}

}  // namespace nimbrel
