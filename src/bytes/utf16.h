// UTF-16LE text of the log to UTF-8.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "bytes/span.h"

namespace nimbrel {

// UTF-16LE units to UTF-8, stopping at the first zero unit. Unpaired
// surrogates are written as their own three-byte sequences. The caller
// guarantees 2 * char_count readable bytes at data.
inline void append_utf16le_as_utf8(std::string& out, const uint8_t* data, int char_count) {
    if (char_count <= 0) return;
    const size_t start = out.size();
    out.resize(start + 3 * static_cast<size_t>(char_count));  // a unit yields at most 3 bytes, a pair 4
    size_t k = start;
    int i = 0;
    // Runs of four ASCII units (none of them zero) are copied four at a time:
    // paths are mostly ASCII and this is on the filter's hot path.
    while (i + 4 <= char_count) {
        const uint64_t v = rd_u64(data + 2 * static_cast<int64_t>(i));
        if ((v & 0xFF80FF80FF80FF80ull) != 0 || (v & 0xFFFFull) == 0 || (v & 0xFFFF0000ull) == 0 ||
            (v & 0xFFFF00000000ull) == 0 || (v & 0xFFFF000000000000ull) == 0)
            break;
        out[k] = static_cast<char>(v);
        out[k + 1] = static_cast<char>(v >> 16);
        out[k + 2] = static_cast<char>(v >> 32);
        out[k + 3] = static_cast<char>(v >> 48);
        k += 4;
        i += 4;
    }
    for (; i < char_count; ++i) {
        const uint32_t c = rd_u16(data + 2 * static_cast<int64_t>(i));
        if (c == 0) break;
        if (c < 0x80) {
            out[k++] = static_cast<char>(c);
        } else if (c < 0x800) {
            out[k++] = static_cast<char>(0xC0 | (c >> 6));
            out[k++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < char_count &&
                   rd_u16(data + 2 * static_cast<int64_t>(i + 1)) >= 0xDC00 &&
                   rd_u16(data + 2 * static_cast<int64_t>(i + 1)) <= 0xDFFF) {
            const uint32_t c2 = rd_u16(data + 2 * static_cast<int64_t>(i + 1));
            const uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (c2 - 0xDC00);
            out[k++] = static_cast<char>(0xF0 | (cp >> 18));
            out[k++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out[k++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out[k++] = static_cast<char>(0x80 | (cp & 0x3F));
            ++i;
        } else {
            out[k++] = static_cast<char>(0xE0 | (c >> 12));
            out[k++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[k++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out.resize(k);
}

inline std::string utf16le_to_utf8(const uint8_t* data, int char_count) {
    std::string out;
    append_utf16le_as_utf8(out, data, char_count);
    return out;
}

// Index of the first zero unit among the first max_chars units, or max_chars.
inline int utf16le_length(const uint8_t* data, int max_chars) {
    int len = 0;
    while (len < max_chars && rd_u16(data + 2 * static_cast<int64_t>(len)) != 0) ++len;
    return len;
}

inline std::string read_utf16le_fixed(const uint8_t* data, int max_bytes) {
    if (max_bytes < 2) return {};
    return utf16le_to_utf8(data, utf16le_length(data, max_bytes / 2));
}

inline std::string read_utf16le_bounded(const uint8_t* data, int byte_count) {
    if (byte_count < 1) return {};
    return utf16le_to_utf8(data, utf16le_length(data, byte_count / 2));
}

// Span-checked forms used by the table parsers: text of the n bytes at off,
// empty when they do not lie inside the span.
inline std::string read_utf16le_bounded(const ByteSpan& s, int64_t off, int64_t byte_count) {
    if (byte_count < 1 || byte_count > INT32_MAX || !s.fits(off, byte_count)) return {};
    return read_utf16le_bounded(s.data + off, static_cast<int>(byte_count));
}

}  // namespace nimbrel
