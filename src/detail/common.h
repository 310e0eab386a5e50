// Tools shared by the detail decoders: the bounds-checked payload cursor, the
// flat JSON object builder, counted-string reading and time formatting.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "text/ascii.h"
#include "text/time.h"
#include "bytes/span.h"
#include "bytes/utf16.h"
#include "text/numbers.h"

namespace nimbrel {

// A cursor over [data, data + size). A read that does not fit yields 0 and
// leaves the cursor where it was, so a later, narrower read at the same place
// can still succeed.
struct DetailReader {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    int32_t pos = 0;

    DetailReader() = default;
    DetailReader(const uint8_t* d, int32_t s) : data(d), size(d && s > 0 ? s : 0), pos(0) {}
    explicit DetailReader(const ByteSpan& s)
        : data(s.data), size(s.size > 0 && s.size <= INT32_MAX ? static_cast<int32_t>(s.size) : 0), pos(0) {}

    bool has(int64_t n) const { return n >= 0 && n <= static_cast<int64_t>(size) - pos; }
    int32_t remaining() const { return size - pos; }
    void skip(int64_t n) {
        if (n <= 0) return;
        pos = n >= static_cast<int64_t>(size) - pos ? size : static_cast<int32_t>(pos + n);
    }
    // Moves the cursor to an absolute position, clamped to [0, size].
    void seek(int64_t p) { pos = p <= 0 ? 0 : (p >= size ? size : static_cast<int32_t>(p)); }

    uint8_t u8() { return has(1) ? data[pos++] : 0; }
    uint16_t u16() { return take<uint16_t>(); }
    uint32_t u32() { return take<uint32_t>(); }
    uint64_t u64() { return take<uint64_t>(); }
    int64_t i64() { return static_cast<int64_t>(take<uint64_t>()); }
    void read_path_info(uint16_t& out_info) { out_info = u16(); }

    // The bytes [pos, pos + n) as a span without moving, empty if they do not fit.
    ByteSpan peek(int64_t n) const { return has(n) ? ByteSpan(data + pos, n) : ByteSpan(); }
    ByteSpan span() const { return ByteSpan(data, size); }

private:
    template <typename T>
    T take() {
        if (!has(sizeof(T))) return 0;
        T v;
        std::memcpy(&v, data + pos, sizeof v);
        pos += static_cast<int32_t>(sizeof v);
        return v;
    }
};

// A counted string: ASCII (one byte per character) or UTF-16LE, read only when
// all of its bytes lie inside [data, data + max_bytes); trailing NULs dropped.
std::string read_pml_string(const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii, int64_t char_count);
// The same text appended to out (nothing when it does not fit).
void append_pml_string(std::string& out, const uint8_t* data, int64_t offset, int64_t max_bytes, bool is_ascii,
                       int64_t char_count);

// PML string info word: bit 15 = single-byte characters, bits 0-14 = count.
inline bool pml_string_is_ascii(uint16_t info) { return (info & 0x8000) != 0; }
inline int pml_string_count(uint16_t info) { return info & 0x7FFF; }
inline int pml_string_bytes(uint16_t info) {
    return pml_string_is_ascii(info) ? pml_string_count(info) : 2 * pml_string_count(info);
}

// Builds one flat JSON object text. Literal keys are written as they are;
// keys taken from a log go through add_str_escaped_key.
class JsonBuilder {
public:
    std::string buf;
    int32_t count = 0;

    void add_str(std::string_view key, std::string_view value) {
        key_prefix(key);
        buf += '"';
        append_escaped(buf, value);
        buf += '"';
    }
    void add_uint(std::string_view key, uint64_t value) {
        key_prefix(key);
        append_decimal(buf, value);
    }
    // A count or size written as the text of its decimal digits.
    void add_dec_text(std::string_view key, uint64_t value) {
        key_prefix(key);
        buf += '"';
        append_decimal(buf, value);
        buf += '"';
    }
    void add_signed_dec_text(std::string_view key, int64_t value) {
        key_prefix(key);
        buf += '"';
        append_signed_decimal(buf, value);
        buf += '"';
    }
    void add_hex(std::string_view key, uint64_t value);
    void add_bool_str(std::string_view key, bool value) {
        key_prefix(key);
        buf += value ? "\"True\"" : "\"False\"";
    }
    // A member whose key comes from the log: escaped exactly like values.
    void add_str_escaped_key(std::string_view key, std::string_view value) {
        escaped_key_prefix(key);
        buf += '"';
        append_escaped(buf, value);
        buf += '"';
    }
    void add_uint_escaped_key(std::string_view key, uint64_t value) {
        escaped_key_prefix(key);
        append_decimal(buf, value);
    }
    std::string build() const {
        std::string out;
        out.reserve(buf.size() + 2);
        out += '{';
        out += buf;
        out += '}';
        return out;
    }

    // Appends s escaped as a JSON string body: `"` and `\\` get a backslash,
    // LF/CR/TAB become \n \r \t, other bytes below 0x20 become \u00xx, the
    // rest (UTF-8 included) is copied.
    static void append_escaped(std::string& out, std::string_view s) {
        const size_t start = out.size();
        out.append(s);
        escape_tail(out, start);
    }
    // Escapes, in place, the bytes of out from start on.
    static void escape_tail(std::string& out, size_t start);

private:
    void _sep() {
        if (count > 0) buf += ", ";
        ++count;
    }
    void key_prefix(std::string_view key) {
        _sep();
        buf += '"';
        buf += key;
        buf += "\": ";
    }
    void escaped_key_prefix(std::string_view key) {
        _sep();
        buf += '"';
        append_escaped(buf, key);
        buf += "\": ";
    }
};

// Local date and time of a FILETIME in the form "M/D/YYYY h:mm:ss AM"; "n/a"
// for 0 unless allow_epoch.
std::string format_filetime_local(uint64_t ft, int tz_offset_seconds, bool allow_epoch);
// 100-ns ticks as seconds with seven decimals ("1.2345678").
std::string format_cpu_ticks(uint64_t ticks);
// format_cpu_ticks followed by " seconds".
std::string format_profiling_ticks(uint64_t ticks);

}  // namespace nimbrel
