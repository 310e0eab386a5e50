// Decimal digits for texts built piecewise.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace nimbrel {

// The decimal digits of v appended to out: the one writer of decimal
// digits for texts built piecewise.
inline void append_decimal(std::string& out, uint64_t v) {
    char digits[20];
    const auto r = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, static_cast<size_t>(r.ptr - digits));
}
// The same for a signed value, with a minus sign when negative.
inline void append_signed_decimal(std::string& out, int64_t v) {
    if (v < 0) out += '-';
    append_decimal(out, v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v));
}
// How many decimal digits v has.
inline int decimal_width(uint64_t v) {
    int n = 1;
    for (; v >= 10; v /= 10) ++n;
    return n;
}

}  // namespace nimbrel
