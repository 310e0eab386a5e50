// File-system details of information queries and sets.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "detail/filesystem/helpers.h"
#include "names/flag_texts.h"
#include "text/numbers.h"

namespace nimbrel {

using namespace fs_detail;

// All five values are read in sequence before anything is written, consuming 4*8+4 = 36 bytes.
// That matches kBasicInfoSize, which both callers check first.
void emit_basic_info(DetailReader& r, JsonBuilder& jb, int tz_offset_seconds, bool allow_epoch) {
    const uint64_t creation = r.u64();
    const uint64_t last_access = r.u64();
    const uint64_t last_write = r.u64();
    const uint64_t change = r.u64();
    const uint32_t attributes = r.u32();
    add_time(jb, "CreationTime", creation, tz_offset_seconds, allow_epoch);
    add_time(jb, "LastAccessTime", last_access, tz_offset_seconds, allow_epoch);
    add_time(jb, "LastWriteTime", last_write, tz_offset_seconds, allow_epoch);
    add_time(jb, "ChangeTime", change, tz_offset_seconds, allow_epoch);
    jb.add_str("FileAttributes", format_file_attributes(attributes));
}

constexpr int32_t kBasicInfoSize = 36;

// The query reads its result from the extra block and passes allow_epoch false.
void handle_fs_query_basic_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < kBasicInfoSize) return;
    DetailReader r(extra(c));
    emit_basic_info(r, jb, c.tz_offset_seconds, false);
}

// The set reads the values the caller supplied, which follow the path in the payload, and passes
// allow_epoch true to the time formatting.
void handle_fs_set_basic_info(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader r = after_path(c);
    if (!r.has(kBasicInfoSize)) return;
    emit_basic_info(r, jb, c.tz_offset_seconds, true);
}

void handle_fs_query_standard_info(const FsDetailCtx& c, JsonBuilder& jb) {
    // The full record is 8+8+4+1+1 = 22 bytes, but 18 are accepted. At exactly 18 bytes the link
    // count does not fit and reads 0, so DeletePending and Directory come from bytes 16 and 17.
    if (c.extra_size < 18) return;
    // Sequential reads: a field that does not fit reads 0 and leaves the
    // cursor, so the flags of a short block come from the bytes after the sizes.
    DetailReader r(extra(c));
    const uint64_t allocation = r.u64();
    const uint64_t end_of_file = r.u64();
    const uint32_t links = r.u32();
    const uint8_t delete_pending = r.u8();
    const uint8_t directory = r.u8();
    jb.add_dec_text("AllocationSize", allocation);
    jb.add_dec_text("EndOfFile", end_of_file);
    jb.add_dec_text("NumberOfLinks", links);
    jb.add_bool_str("DeletePending", delete_pending != 0);
    jb.add_bool_str("Directory", directory != 0);
}

void handle_fs_query_all_info(const FsDetailCtx& c, JsonBuilder& jb) {
    // Bytes 36 to 39, between the attributes and the allocation size, are never read.
    if (c.extra_size < 56) return;
    const ByteSpan x = extra(c);
    const int tz = c.tz_offset_seconds;
    add_time(jb, "CreationTime", x.u64(0), tz, false);
    add_time(jb, "LastAccessTime", x.u64(8), tz, false);
    add_time(jb, "LastWriteTime", x.u64(16), tz, false);
    add_time(jb, "ChangeTime", x.u64(24), tz, false);
    jb.add_str("FileAttributes", format_file_attributes(x.u32(32)));
    jb.add_dec_text("AllocationSize", x.u64(40));
    jb.add_dec_text("EndOfFile", x.u64(48));
}

void handle_fs_query_network_open_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size >= kNetworkOpenInfoSize) emit_network_open_info(extra(c), jb, c.tz_offset_seconds);
}

void handle_fs_query_name_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 4) return;
    const ByteSpan x = extra(c);
    // The name length is a byte count, not a count of characters.
    const uint32_t fnl = x.u32(0);
    // This cannot underflow, because the check above guarantees at least 4 bytes.
    const uint32_t avail = static_cast<uint32_t>(c.extra_size - 4);
    if (fnl == 0 || avail == 0) return;
    // The name is cut to the bytes actually present. For example, 20 extra bytes with a stated
    // length of 100 give n = 16, which is 8 UTF-16 units.
    const uint32_t n = std::min(avail, fnl);
    // A single byte holds no whole UTF-16 unit, so it is refused here rather than producing an
    // empty Name member.
    if (n == 1) return;
    TextMember m(jb, "Name");
    m.append_utf16(x.sub(4, n));
}

void handle_fs_query_internal_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size >= 8) jb.add_hex("IndexNumber", extra(c).u64(0));
}

void handle_fs_query_attribute_tag(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 8) return;
    const ByteSpan x = extra(c);
    jb.add_str("Attributes", format_file_attributes(x.u32(0)));
    jb.add_hex("ReparseTag", x.u32(4));
}

void handle_fs_set_eof(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan p = payload(c);
    // The 64-bit value is shown signed.
    if (p.fits(c.after_path_pos, 8)) jb.add_signed_dec_text("EndOfFile", static_cast<int64_t>(p.u64(c.after_path_pos)));
}

void handle_fs_set_allocation(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan p = payload(c);
    if (p.fits(c.after_path_pos, 8))
        jb.add_signed_dec_text("AllocationSize", static_cast<int64_t>(p.u64(c.after_path_pos)));
}

void handle_fs_set_disposition(const FsDetailCtx& c, JsonBuilder& jb) {
    // A byte missing from a short payload reads as 0, so Delete then shows false.
    jb.add_bool_str("Delete", payload(c).u8(c.after_path_pos) != 0);
}

void handle_fs_set_disposition_ex(const FsDetailCtx& c, JsonBuilder& jb) {
    // Only bit 0 of the 32-bit flags decides Delete.
    jb.add_bool_str("Delete", (payload(c).u32(c.after_path_pos) & 1) != 0);
}

void handle_fs_set_rename_link(const FsDetailCtx& c, JsonBuilder& jb) {
    // The layout after the path is a one-byte flag, padding up to pointer alignment, a
    // pointer-sized handle, a 32-bit length and then the name. With 8-byte pointers the length
    // sits at 16 and the name starts at 20.
    DetailReader r = after_path(c);
    if (!r.has(1)) return;
    jb.add_bool_str("ReplaceIfExists", r.u8() != 0);
    r.skip(is_wide(c) ? 7 : 3);  // alignment
    r.skip(c.pvoid_size);        // root directory handle
    if (!r.has(4)) return;
    const uint32_t fnl = r.u32();
    // A stated length longer than the bytes left drops FileName altogether instead of cutting it
    // short.
    if (fnl == 0 || !r.has(fnl)) return;
    const ByteSpan name = r.peek(fnl);

    TextMember m(jb, "FileName");
    // A name without a leading backslash is relative to the source's directory.
    const uint16_t first = name.u16(0);
    // For example, the name "b.txt" with the source path "C:\a\x.txt" becomes "C:\a\b.txt". An
    // empty name, whose first unit is 0, gets no directory prefix.
    if (first != 0 && first != '\\') append_source_dir(m, c);
    m.append_utf16(name);
}

void handle_fs_query_set_security(const FsDetailCtx& c, JsonBuilder& jb) {
    static constexpr NameRow si_tbl[] = {
        {0x1, "Owner"},
        {0x2, "Group"},
        {0x4, "DACL"},
        {0x8, "SACL"},
        {0x10, "Label"},
        {0x20, "Attribute"},
        {0x40, "Scope"},
        {0x80, "Process Trust Label"},
        {0x100, "Access Filter"},
        {0x1000, "Backup"},
        {0x2000, "Protected DACL"},
        {0x4000, "Protected SACL"},
        {0x10000, "Unprotected DACL"},
        {0x20000, "Unprotected SACL"},
    };
    // The security-information word sits at offset 8+4 = 12 of the I/O block; a shorter block
    // emits nothing.
    DetailReader r(io_block(c));
    r.skip(8);
    r.skip(4);
    if (!r.has(4)) return;
    const uint32_t sec_info = r.u32();
    // Values with no named bit give no member at all, and bits missing from the table are left out
    // of the list.
    if (!any_bit_named(si_tbl, sec_info)) return;
    TextMember m(jb, "Information");
    append_bit_names(m.out(), m.start(), si_tbl, sec_info);
}

}  // namespace nimbrel
