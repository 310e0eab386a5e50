// What the file-system handlers share: bit-name lists, a text member written
// piecewise, and the positions of the payload's parts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bytes/span.h"
#include "bytes/utf16.h"
#include "detail/filesystem/filesystem.h"
#include "names/flag_texts.h"

namespace nimbrel::fs_detail {

template <size_t N>
inline bool any_bit_named(const NameRow (&rows)[N], uint32_t bits) {
    for (const NameRow& r : rows)
        if (bits & r.value) return true;
    return false;
}

// Appends the name of every row sharing a bit with `bits`, joined by ", "
// (a separator is written when `out` has grown past `start`). Returns the
// union of the matched rows' values.
template <size_t N>
inline uint32_t append_bit_names(std::string& out, size_t start, const NameRow (&rows)[N], uint32_t bits) {
    uint32_t handled = 0;
    for (const NameRow& r : rows) {
        if (!(bits & r.value)) continue;
        if (out.size() > start) out += ", ";
        out += r.name;
        handled |= r.value;
    }
    return handled;
}

// A text member whose value is written piecewise into the builder's buffer
// and escaped when the member closes, so no temporary text is built.
class TextMember {
public:
    TextMember(JsonBuilder& jb, std::string_view key) : out_(jb.buf) {
        jb.add_str(key, {});  // "key": "" ...
        out_.pop_back();      // ... reopened before its closing quote
        start_ = out_.size();
    }
    ~TextMember() {
        JsonBuilder::escape_tail(out_, start_);
        out_ += '"';
    }
    TextMember(const TextMember&) = delete;
    TextMember& operator=(const TextMember&) = delete;

    std::string& out() { return out_; }
    size_t start() const { return start_; }
    bool empty() const { return out_.size() == start_; }
    void append(std::string_view s) { out_ += s; }
    void append(const ByteSpan& bytes) {
        if (!bytes.empty()) out_.append(reinterpret_cast<const char*>(bytes.data), static_cast<size_t>(bytes.size));
    }
    // The UTF-16LE units of `bytes` (an odd last byte ignored), up to the first zero unit.
    void append_utf16(const ByteSpan& bytes) {
        if (bytes.size >= 2) append_utf16le_as_utf8(out_, bytes.data, static_cast<int>(bytes.size / 2));
    }

private:
    std::string& out_;
    size_t start_;
};

inline bool is_wide(const FsDetailCtx& c) { return c.pvoid_size == 8; }

inline ByteSpan payload(const FsDetailCtx& c) { return ByteSpan(c.detail_data, c.detail_size); }
inline ByteSpan extra(const FsDetailCtx& c) { return ByteSpan(c.extra_data, c.extra_size); }

// The I/O parameter block, cut to the bytes the payload actually holds.
inline ByteSpan io_block(const FsDetailCtx& c) {
    const ByteSpan rest = payload(c).from(c.details_io_offset);
    return rest.sub(0, std::min<int64_t>(rest.size, c.details_io_size));
}

inline DetailReader after_path(const FsDetailCtx& c) {
    DetailReader r(c.detail_data, c.detail_size);
    r.seek(c.after_path_pos);
    return r;
}

inline void add_time(JsonBuilder& jb, std::string_view key, uint64_t ft, int tz, bool allow_epoch) {
    jb.add_str(key, format_filetime_local(ft, tz, allow_epoch));
}

// Network-open information, shared by QueryOpen and the network-open query.
inline void emit_network_open_info(const ByteSpan& x, JsonBuilder& jb, int tz) {
    add_time(jb, "CreationTime", x.u64(0), tz, false);
    add_time(jb, "LastAccessTime", x.u64(8), tz, false);
    add_time(jb, "LastWriteTime", x.u64(16), tz, false);
    add_time(jb, "ChangeTime", x.u64(24), tz, false);
    jb.add_dec_text("AllocationSize", x.u64(32));
    jb.add_dec_text("EndOfFile", x.u64(40));
    jb.add_str("FileAttributes", format_file_attributes(x.u32(48)));
}

inline constexpr int32_t kNetworkOpenInfoSize = 52;

// The directory part of the event's own path, up to and including its last
// backslash; nothing when the path holds none or does not fit.
inline void append_source_dir(TextMember& m, const FsDetailCtx& c) {
    if (c.path_count <= 0) return;
    const ByteSpan p = payload(c);
    if (c.path_is_ascii) {
        const ByteSpan path = p.sub(c.path_start_pos, c.path_count);
        for (int64_t i = path.size - 1; i >= 0; --i) {
            if (path.u8(i) == '\\') {
                m.append(path.sub(0, i + 1));
                break;
            }
        }
        return;
    }
    // The UTF-16 text ends at its first zero unit; a backslash unit maps to
    // the one backslash byte of the UTF-8 text.
    const ByteSpan path = p.sub(c.path_start_pos, 2 * static_cast<int64_t>(c.path_count));
    int64_t last = -1;
    for (int64_t i = 0; i < c.path_count; ++i) {
        const uint16_t unit = path.u16(2 * i);
        if (unit == 0) break;
        if (unit == '\\') last = i;
    }
    if (last >= 0) m.append_utf16(path.sub(0, 2 * (last + 1)));
}

}  // namespace nimbrel::fs_detail
