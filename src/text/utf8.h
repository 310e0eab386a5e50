// How a text that may not be valid UTF-8 is read: strict sequences, and the
// two kinds of fault a log can hold (a UTF-16 surrogate written as its own
// three-byte sequence, and bytes that are no sequence at all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbrel {

// Length of the valid UTF-8 sequence at p (strict: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
inline size_t utf8_sequence(const uint8_t* p, size_t left) {
    const uint8_t c = p[0];
    if (c < 0x80) return 1;
    auto cont = [&](size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;
        if (c == 0xED && p[1] > 0x9F) return 0;  // a surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;
        if (c == 0xF4 && p[1] > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// The code point of the valid sequence of length n at p.
inline uint32_t utf8_code_point(const uint8_t* p, size_t n) {
    switch (n) {
        case 1: return p[0];
        case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
        case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
        default: return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    }
}

inline bool is_surrogate_sequence(const uint8_t* p, size_t left) {
    return left >= 3 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xBF && (p[2] & 0xC0) == 0x80;
}

// The code point of the surrogate sequence at p (see is_surrogate_sequence).
inline uint32_t surrogate_code_point(const uint8_t* p) { return 0xD000u | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu); }

// What is wrong with a text as a whole, which decides how each fault is
// shown: valid; surrogate sequences only (each stands for its code point);
// or other faults (then every byte outside a valid sequence stands for
// itself, U+DC80 + byte, surrogate sequences included).
enum class Utf8Faults { NONE, SURROGATES, BYTES };

inline Utf8Faults utf8_faults(const char* data, size_t size) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    Utf8Faults faults = Utf8Faults::NONE;
    for (size_t k = 0; k < size;) {
        if (p[k] < 0x80) {
            ++k;
            continue;
        }
        const size_t n = utf8_sequence(p + k, size - k);
        if (n) {
            k += n;
        } else if (is_surrogate_sequence(p + k, size - k)) {
            faults = Utf8Faults::SURROGATES;
            k += 3;
        } else {
            return Utf8Faults::BYTES;
        }
    }
    return faults;
}

// The UTF-8 bytes of a code point.
inline void append_code_point_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// "\u" and at least four lower-case hex digits of code.
inline void append_u_escape(std::string& out, uint32_t code) {
    static constexpr char hex[] = "0123456789abcdef";
    char esc[10];
    int n = 0;
    for (int shift = code > 0xFFFFF ? 20 : code > 0xFFFF ? 16 : 12; shift >= 0; shift -= 4)
        esc[n++] = hex[(code >> shift) & 15];
    out += "\\u";
    out.append(esc, static_cast<size_t>(n));
}

}  // namespace nimbrel
