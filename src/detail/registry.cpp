// Registry details: request fields of the payload and the result the
// registry returned in the extra block (value data, key information).
#include <algorithm>
#include <charconv>
#include <climits>

#include "detail/decoders.h"
#include "detail/common.h"
#include "names/flag_texts.h"
#include "names/name_tables.h"

namespace nimbrel {

namespace {

// Registry value types.
enum : uint32_t {
    // Only these types have a case in read_reg_data. Other named types reach its default case and
    // show no Data.
    T_NONE = 0,
    T_SZ = 1,
    T_EXPAND_SZ = 2,
    T_BINARY = 3,
    T_DWORD = 4,
    T_MULTI_SZ = 7,
    T_QWORD = 11,
};

// Only a request for exactly this mask leads to a differing granted mask being shown.
constexpr uint32_t MAXIMUM_ALLOWED = 0x2000000;
// With this entry limit, no REG_MULTI_SZ entry is too long. Enumerated full value info uses 48
// instead.
constexpr int32_t NO_ENTRY_LIMIT = INT32_MAX;

// The context shares one payload reader plus the extra block. When there is no extra block,
// extra_data is null, extra_size is 0 and extra_buf_avail is -1. Otherwise extra_buf_avail holds
// the bytes readable from extra_data onward.
struct RegDetailCtx {
    DetailReader& dr;
    const uint8_t* extra_data;
    int32_t extra_size;
    int64_t extra_buf_avail;
    bool path_is_ascii;
    int32_t path_count;
    uint16_t operation;

    ByteSpan payload() const { return dr.span(); }
    ByteSpan extra() const { return ByteSpan(extra_data, extra_size); }
    // For example, a UTF-16 path of 10 characters takes 20 bytes, and an ASCII path of 10
    // characters takes 10.
    int64_t path_bytes() const { return path_is_ascii ? path_count : 2 * static_cast<int64_t>(path_count); }
};

// The "Type" member: the type's name, or its number for a type without one.
void add_reg_type(JsonBuilder& jb, const char* tn, uint32_t rtype) {
    if (tn)
        jb.add_str("Type", tn);
    else
        jb.add_dec_text("Type", rtype);
}

// Length of the text add_reg_type writes.
int64_t reg_type_width(const char* tn, uint32_t rtype) {
    return tn ? static_cast<int64_t>(std::char_traits<char>::length(tn)) : decimal_width(rtype);
}

// Appends the UTF-16LE units of a NUL-free entry, checked against the span.
void append_units(std::string& out, const ByteSpan& s) {
    // A size above INT32_MAX is refused so the unit count fits the int parameter. An odd last byte
    // is dropped by the halving.
    if (s.empty() || s.size > INT32_MAX) return;
    append_utf16le_as_utf8(out, s.data, static_cast<int>(s.size / 2));
}

void add_multi_sz(const ByteSpan& bytes, JsonBuilder& jb, int32_t entry_limit) {
    std::string text;
    const int64_t units = bytes.size / 2;
    int64_t start = 0;
    // i runs one past the last unit so an unterminated final entry is still closed. An empty or
    // too-long entry keeps its separator so later entries stay apart. For example, "x", an entry
    // that is too long, and "y" give "x, , y"; "a", NUL, NUL gives "a".
    for (int64_t i = 0; i <= units; ++i) {
        if (i < units && bytes.u16(2 * i) != 0) continue;
        const int64_t len = i - start;
        const bool at_end = i == units;
        if (len > 0 && len <= entry_limit) {
            if (!text.empty()) text += ", ";
            append_units(text, bytes.sub(2 * start, 2 * len));
        } else if (!text.empty() && !(at_end && len == 0)) {
            text += ", ";
        }
        start = i + 1;
    }
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
    jb.add_str("Data", text);
}

// Renders `length` bytes of value data from the reader's position as "Data".
void read_reg_data(DetailReader& dr, JsonBuilder& jb, uint32_t reg_type, int64_t length, int32_t multi_sz_entry_limit) {
    // A type without a name shows an empty Data. Named types with no case below show no Data at
    // all.
    if (!reg_type_name(reg_type)) {
        jb.add_str("Data", "");
        return;
    }
    switch (reg_type) {
        case T_SZ:
        case T_EXPAND_SZ: {
            // Strings need all `length` bytes present, or no Data is written. The odd byte is
            // dropped, and trailing NUL characters are trimmed.
            if (!dr.has(length)) return;
            std::string text;
            append_units(text, dr.peek(length & ~int64_t{1}));
            while (!text.empty() && text.back() == '\0') text.pop_back();
            jb.add_str("Data", text);
            dr.skip(length);
            return;
        }
        case T_BINARY: {
            // Binary data, unlike strings, is clipped to what remains.
            const int64_t n = std::min<int64_t>(length, dr.remaining());
            if (n < 1) return;
            static constexpr char hex[] = "0123456789abcdef";
            // Hex digits need no escaping: reopen the empty text and fill it in place.
            jb.add_str("Data", "");
            // The closing quote of the empty text is removed so the hex digits land inside it,
            // then appended again after the loop. For example, bytes 0x1f 0xa0 give "1fa0".
            jb.buf.pop_back();
            const ByteSpan b = dr.peek(n);
            jb.buf.reserve(jb.buf.size() + 2 * static_cast<size_t>(n) + 1);
            for (int64_t i = 0; i < n; ++i) {
                const uint8_t c = b.u8(i);
                jb.buf += hex[c >> 4];
                jb.buf += hex[c & 0xF];
            }
            jb.buf += '"';
            dr.skip(n);
            return;
        }
        case T_DWORD:
            // Bytes beyond the first four are ignored.
            if (length >= 4) jb.add_uint("Data", dr.u32());
            return;
        case T_MULTI_SZ:
            if (!dr.has(length)) return;
            add_multi_sz(dr.peek(length), jb, multi_sz_entry_limit);
            dr.skip(length);
            return;
        case T_QWORD:
            if (length >= 8) jb.add_uint("Data", dr.u64());
            return;
        default: return;  // REG_NONE, big-endian DWORD, links and resource lists show no data
    }
}

void handle_reg_open_create(const RegDetailCtx& c, JsonBuilder& jb) {
    // The desired access is at payload offset 4. An extra block of 8 or more bytes holds the
    // granted mask at 0 and the disposition at 4; a block of 4 to 7 bytes holds only the
    // disposition, at 0.
    const uint32_t desired_access = c.payload().u32(4);
    jb.add_str("Desired Access", get_reg_access_mask_string(desired_access));
    const ByteSpan x = c.extra();
    if (c.extra_size >= 8) {
        const uint32_t granted = x.u32(0);
        if (desired_access == MAXIMUM_ALLOWED && granted != desired_access)
            jb.add_str("Granted Access", get_reg_access_mask_string(granted));
        if (const char* d = reg_disposition_name(x.u32(4))) jb.add_str("Disposition", d);
    } else if (c.extra_size >= 4) {
        if (const char* d = reg_disposition_name(x.u32(0))) jb.add_str("Disposition", d);
    }
}

// "Name" from a key information record: L bytes of UTF-16LE at name_off, L
// read at len_off.
void read_name(const RegDetailCtx& c, JsonBuilder& jb, int64_t len_off, int64_t name_off) {
    const ByteSpan x = c.extra();
    const uint32_t len = x.u32(len_off);
    // The name is read only when the block reaches both name_off and name_off + len. An odd byte
    // of len is dropped.
    if (c.extra_size < name_off || len == 0 || c.extra_size < len + name_off) return;
    std::string name;
    append_units(name, x.sub(name_off, len & ~uint32_t{1}));
    jb.add_str("Name", name);
}

void handle_reg_query_enum_key(const RegDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan p = c.payload();
    const ByteSpan x = c.extra();
    const uint32_t length = p.u32(4);
    // Length is at 4. For a key query the class is at 8; for a key enumeration the index is at 8
    // and the class at 12. A class without a name ends the query with no members.
    if (c.operation == REG_QUERY_KEY) {
        const uint32_t info_class = p.u32(8);
        const char* qn = reg_key_info_class_name(info_class);
        if (!qn) return;
        jb.add_str("Query", qn);
        if (c.extra_size <= 0) {
            // With no extra block, Length is shown only for classes 0 to 7.
            if (info_class <= 7) jb.add_dec_text("Length", length);
            return;
        }
        switch (info_class) {
            case 0: read_name(c, jb, 12, 16); break;
            case 1: read_name(c, jb, 20, 24); break;
            case 2:
                if (c.extra_size >= 28) {
                    jb.add_uint("SubKeys", x.u32(20));
                    jb.add_uint("Values", x.u32(32));
                }
                break;
            case 4:
                if (c.extra_size >= 20) {
                    jb.add_uint("SubKeys", x.u32(12));
                    jb.add_uint("Values", x.u32(20));
                }
                break;
            case 5: jb.add_hex("UserFlags", x.u32(0)); break;
            case 7: jb.add_hex("HandleTags", x.u32(0)); break;
            default: break;
        }
        return;
    }
    // Index is always written. Class 3 keeps its name length at 0 and the name at 4. Other
    // classes, and calls without an extra block, show Length.
    const uint32_t index_val = p.u32(8);
    const uint32_t info_class = p.u32(12);
    jb.add_dec_text("Index", index_val);
    if (c.extra_size > 0) {
        switch (info_class) {
            case 0: read_name(c, jb, 12, 16); break;
            case 1: read_name(c, jb, 20, 24); break;
            case 3: read_name(c, jb, 0, 4); break;
            default: jb.add_dec_text("Length", length); break;
        }
    } else {
        jb.add_dec_text("Length", length);
    }
}

void handle_reg_set_value(const RegDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan p = c.payload();
    // The type is at 4, length at 8, a 16-bit data length at 12, and the path from 16. The smaller
    // length is read, so length 300 with data length 256 reads 256 bytes. The data comes from the
    // extra block when present, otherwise from after the path.
    const uint32_t reg_type_val = p.u32(4);
    const uint32_t length = p.u32(8);
    const uint16_t data_length = p.u16(12);
    const char* tn = reg_type_name(reg_type_val);
    add_reg_type(jb, tn, reg_type_val);
    jb.add_dec_text("Length", length);
    // A type without a name shows only its number and Length.
    if (!tn) return;
    const int64_t read_len = std::min<int64_t>(length, data_length);
    if (c.extra_size > 0) {
        if (read_len != 0) {
            DetailReader xr(c.extra());
            read_reg_data(xr, jb, reg_type_val, read_len, NO_ENTRY_LIMIT);
        }
        return;
    }
    DetailReader dr(p);
    dr.seek(16 + c.path_bytes());
    if (dr.remaining() >= 1 && read_len != 0) {
        read_reg_data(dr, jb, reg_type_val, read_len, NO_ENTRY_LIMIT);
        return;
    }
    // When no data could be read but a nonzero length was set, an empty Data still marks it.
    if (length != 0) jb.add_str("Data", "");
}

// Whether the value's path names the per-user default hive (".default" in
// any letter case); the path lies at path_off.
bool path_is_hku_default(const RegDetailCtx& c, int64_t path_off) {
    const ByteSpan p = c.payload();
    std::string path = read_pml_string(p.data, path_off, p.size, c.path_is_ascii, c.path_count);
    // Only ASCII letters are folded.
    for (char& ch : path) ch = ascii_lower(ch);
    return path.find(".default") != std::string::npos;
}

// Display width of a value's data, by type. An enumerated value's name is
// shown only when it fits, beside its type, index, length and data, in a
// line of 200 characters; this is the data's share of that line.
int64_t data_estimate(uint32_t rtype, int64_t dl) {
    // Binary counts 3 per byte, so 16 bytes count 48. Strings count UTF-16 units minus the
    // terminator, so dl 20 counts 9. REG_MULTI_SZ counts minus two units, so 20 counts 8.
    switch (rtype) {
        case T_BINARY: return 3 * dl;
        case T_DWORD: return 10;
        case T_QWORD: return 0;
        case T_MULTI_SZ: return dl > 4 ? dl / 2 - 2 : 0;
        default: return dl > 2 ? dl / 2 - 1 : 0;
    }
}

void handle_full_value_info(const RegDetailCtx& c, JsonBuilder& jb, uint32_t rtype, const char* tn,
                            uint32_t index_val) {
    const ByteSpan x = c.extra();
    const int64_t xs = c.extra_size;
    if (xs < 20) return;
    const bool is_enum = c.operation == REG_ENUM_VALUE;
    // The record holds the type at 4, data offset at 8, data length at 12, name length at 16, and
    // the name from 20. has_exact_fit means the block ends exactly where the data ends.
    const int64_t data_offset = x.u32(8);
    const int64_t dl = x.u32(12);
    const int64_t name_len_bytes = x.u32(16);
    const bool has_exact_fit = xs == data_offset + dl;

    bool show_data;
    // A REG_SZ query with dl 200 at offset 40 is shown in a 240-byte block because it fits
    // exactly. In a 260-byte block it is withheld, since 200 exceeds 128.
    if (dl == 0 || data_offset >= xs) {
        show_data = false;
    } else if (is_enum && rtype == T_MULTI_SZ) {
        show_data = true;
    } else if (is_enum && rtype == T_EXPAND_SZ) {
        // The value's path is read at payload offset 16.
        const int64_t threshold = (has_exact_fit || path_is_hku_default(c, 16)) ? 80 : 128;
        show_data = dl <= threshold;
    } else {
        show_data = dl <= 128 || has_exact_fit;
    }
    // A REG_EXPAND_SZ followed by exactly two 0xFF filler bytes is withheld.
    if (show_data && rtype == T_EXPAND_SZ && xs - (data_offset + dl) == 2 && x.u8(data_offset + dl) == 0xFF &&
        x.u8(data_offset + dl + 1) == 0xFF)
        show_data = false;
    const int64_t data_est = show_data ? data_estimate(rtype, dl) : 0;

    if (is_enum) {
        std::string name;
        // The name is kept only when the block holds all of its bytes after the 20-byte head. For
        // example, with a 6-character type name, index 3 and dl 20, the overhead is 50 and the
        // data estimate 9, so a name of up to 141 characters is kept.
        if (name_len_bytes != 0 && xs >= name_len_bytes + 20) {
            append_units(name, x.sub(20, name_len_bytes & ~int64_t{1}));
            const int64_t name_len = static_cast<int64_t>(name.size());
            if (rtype == T_MULTI_SZ) {
                if (name_len > 80) name.clear();
            } else {
                const int64_t overhead = 41 + reg_type_width(tn, rtype) + decimal_width(index_val) +
                                         decimal_width(static_cast<uint64_t>(dl));
                if (200 - (data_est + overhead) < name_len) name.clear();
            }
        }
        // Enumerations always get a Name, which is empty when the name is withheld.
        jb.add_str("Name", name);
    }
    add_reg_type(jb, tn, rtype);
    jb.add_dec_text("Length", static_cast<uint64_t>(dl));
    if (!show_data) {
        jb.add_str("Data", "");
        return;
    }
    // The data may run past the extra block into the following bytes of the
    // file, never past its end. A block shorter than its 24-byte head allows
    // no data: taken unsigned, the difference would allow four gigabytes.
    const int64_t read_cap = xs < 24 ? 0 : std::min<int64_t>(xs - 24, dl);
    // When the file buffer's extent is known, the data may be read up to it rather than only to
    // the block's end.
    const int64_t avail = c.extra_buf_avail > 0 ? c.extra_buf_avail - data_offset : xs - data_offset;
    const int64_t to_show = std::min<int64_t>({read_cap, avail, INT32_MAX});
    // A data offset at or past the readable end writes no Data member.
    if (to_show <= 0) return;
    const ByteSpan tail(c.extra_data, c.extra_buf_avail > 0 ? c.extra_buf_avail : xs);
    DetailReader dr(tail.sub(data_offset, to_show));
    // Enumerated REG_MULTI_SZ entries longer than 48 units are left out.
    read_reg_data(dr, jb, rtype, to_show, is_enum ? 48 : NO_ENTRY_LIMIT);
}

void handle_reg_query_enum_value(const RegDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan p = c.payload();
    const bool is_enum = c.operation == REG_ENUM_VALUE;
    const uint32_t length = p.u32(4);
    const uint32_t index_val = is_enum ? p.u32(8) : 0;
    // Length is at 4. An enumeration has its index at 8 and class at 12; a query has its class at
    // 8. An extra block of 1 to 11 bytes adds nothing beyond Index.
    const uint32_t info_class = p.u32(is_enum ? 12 : 8);
    if (is_enum) jb.add_dec_text("Index", index_val);
    if (c.extra_size <= 0) {
        jb.add_dec_text("Length", length);
        return;
    }
    if (c.extra_size < 12) return;
    const ByteSpan x = c.extra();
    const uint32_t rtype = x.u32(4);
    const char* tn = reg_type_name(rtype);
    if (info_class == 1) {
        handle_full_value_info(c, jb, rtype, tn, index_val);
        return;
    }
    add_reg_type(jb, tn, rtype);
    // An enumeration goes on past Type only for class 2; a query goes on for any class other than
    // 1.
    if (info_class != 2 && is_enum) return;
    const uint32_t dl = x.u32(8);
    jb.add_dec_text("Length", dl);
    // Data is shown when it reaches the block's end, when it is REG_MULTI_SZ, or when it is at
    // most 192 bytes. For example, dl 300 shows in a 312-byte block but is withheld in a 400-byte
    // block.
    const bool show = dl >= static_cast<int64_t>(c.extra_size) - 12 || rtype == T_MULTI_SZ || dl <= 192;
    if (!show) {
        jb.add_str("Data", "");
        return;
    }
    // A zero length shows Length 0 and no Data.
    if (dl != 0) {
        DetailReader dr(x);
        dr.seek(12);
        read_reg_data(dr, jb, rtype, dl, NO_ENTRY_LIMIT);
    }
}

void handle_reg_set_info_key(const RegDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan p = c.payload();
    // The class is at 4 and a 16-bit length at 12. The value comes from the extra block, or else
    // from the payload bytes after the path at 16.
    const uint32_t info_class = p.u32(4);
    const uint16_t set_info_length = p.u16(12);
    const char* name = reg_set_info_class_name(info_class);
    jb.add_str("KeySetInformationClass", name ? name : "<Unknown>");
    jb.add_uint("Length", set_info_length);
    if (set_info_length == 0) return;
    ByteSpan src;
    if (c.extra_size > 0) {
        src = c.extra();
    } else {
        const int64_t after_path = 16 + c.path_bytes();
        if (after_path >= p.size) return;
        src = p.from(after_path);
    }
    switch (info_class) {
        case 0: jb.add_uint("LastWriteTime", src.u64(0)); break;
        case 1: jb.add_uint("Wow64Flags", src.u32(0)); break;
        case 5: jb.add_uint("HandleTags", src.u32(0)); break;
        default: break;
    }
}

// RegLoadKey and RegRenameKey: a second counted string after the key path.
void handle_second_string(const RegDetailCtx& c, JsonBuilder& jb, std::string_view key) {
    const ByteSpan p = c.payload();
    if (p.size < 4) return;
    // The second string's info word is at offset 2, and its text follows the key path, which
    // starts at 4. It is shown only when the whole string fits the payload.
    const uint16_t ni = p.u16(2);
    const int count = pml_string_count(ni);
    if (count == 0) return;
    const int64_t off = 4 + c.path_bytes();
    if (!p.fits(off, pml_string_bytes(ni))) return;
    jb.add_str(key, read_pml_string(p.data, off, p.size, pml_string_is_ascii(ni), count));
}

void handle_reg_load_key(const RegDetailCtx& c, JsonBuilder& jb) { handle_second_string(c, jb, "Hive Path"); }
void handle_reg_rename_key(const RegDetailCtx& c, JsonBuilder& jb) { handle_second_string(c, jb, "New Name"); }

}  // namespace

std::string extract_registry_detail_json(const uint8_t* detail_data, int detail_size, uint16_t operation,
                                         const uint8_t* extra_data, int extra_size, int64_t buf_avail) {
    DetailReader dr(detail_data, detail_size);
    uint16_t info = 0;
    // The path's info word is read first, since several handlers need its byte size. An extra
    // block counts only with a non-null pointer and a positive size.
    dr.read_path_info(info);
    const bool has_extra = extra_data != nullptr && extra_size > 0;
    const RegDetailCtx ctx{dr,
                           has_extra ? extra_data : nullptr,
                           has_extra ? extra_size : 0,
                           has_extra ? buf_avail : -1,
                           pml_string_is_ascii(info),
                           pml_string_count(info),
                           operation};
    JsonBuilder jb;
    switch (operation) {
        case REG_OPEN_KEY:
        case REG_CREATE_KEY: handle_reg_open_create(ctx, jb); break;
        case REG_QUERY_KEY:
        case REG_ENUM_KEY: handle_reg_query_enum_key(ctx, jb); break;
        case REG_SET_VALUE: handle_reg_set_value(ctx, jb); break;
        case REG_QUERY_VALUE:
        case REG_ENUM_VALUE: handle_reg_query_enum_value(ctx, jb); break;
        case REG_SET_INFO_KEY: handle_reg_set_info_key(ctx, jb); break;
        case REG_LOAD_KEY: handle_reg_load_key(ctx, jb); break;
        case REG_RENAME_KEY: handle_reg_rename_key(ctx, jb); break;
        default: break;
    }
    return jb.build();
}

}  // namespace nimbrel
