// File-system details of directory control: queries and change notifications.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "detail/filesystem/helpers.h"
#include "names/flag_texts.h"
#include "text/numbers.h"

namespace nimbrel {

using namespace fs_detail;

void handle_fs_notify_change_dir(const FsDetailCtx& c, JsonBuilder& jb) {
    static constexpr NameRow notify_tbl[] = {
        {0x1, "FILE_NOTIFY_CHANGE_FILE_NAME"},      {0x2, "FILE_NOTIFY_CHANGE_DIR_NAME"},
        {0x4, "FILE_NOTIFY_CHANGE_ATTRIBUTES"},     {0x8, "FILE_NOTIFY_CHANGE_SIZE"},
        {0x10, "FILE_NOTIFY_CHANGE_LAST_WRITE"},    {0x20, "FILE_NOTIFY_CHANGE_LAST_ACCESS"},
        {0x40, "FILE_NOTIFY_CHANGE_CREATION"},      {0x100, "FILE_NOTIFY_CHANGE_SECURITY"},
        {0x200, "FILE_NOTIFY_CHANGE_STREAM_NAME"},  {0x400, "FILE_NOTIFY_CHANGE_STREAM_SIZE"},
        {0x800, "FILE_NOTIFY_CHANGE_STREAM_WRITE"},
    };
    DetailReader r(io_block(c));
    r.skip(16);
    if (is_wide(c)) r.skip(4);
    // A payload too short for the filter makes u32() return 0, so no bit name is written and the
    // member falls back to "0x0".
    const uint32_t notify_flags = r.u32();
    TextMember m(jb, "Filter");
    append_bit_names(m.out(), m.start(), notify_tbl, notify_flags);
    // When no name was appended for the set bits, the raw mask is written as hex instead.
    if (m.empty()) {
        char b[16];
        const int n = std::snprintf(b, sizeof b, "0x%x", notify_flags);
        m.append(std::string_view(b, static_cast<size_t>(n)));
    }
}

void handle_fs_query_directory(const FsDetailCtx& c, JsonBuilder& jb) {
    // Where each information class keeps an entry's name length and name.
    struct DirClass {
        uint32_t code;
        const char* name;
        int32_t name_length_at;
        int32_t name_at;
        int32_t min_bytes;
    };
    // Per information class: name_length_at and name_at are byte offsets inside one entry, and
    // min_bytes is how much of the entry must fit before its name length is read.
    static constexpr DirClass dir_classes[] = {
        {1, "FileDirectoryInformation", 60, 64, 64},         {2, "FileFullDirectoryInformation", 60, 68, 64},
        {3, "FileBothDirectoryInformation", 60, 94, 64},     {12, "FileNamesInformation", 8, 12, 12},
        {37, "FileIdBothDirectoryInformation", 60, 104, 64}, {38, "FileIdFullDirectoryInformation", 60, 80, 64},
    };
    constexpr int kMaxNamesShown = 6;

    DetailReader b(io_block(c));
    b.skip(16);
    b.skip(4);
    if (is_wide(c)) b.skip(8);
    // A class missing from the table is still written, as its number, but its entries are not
    // listed below.
    const uint32_t fi_class = b.u32();
    const DirClass* cls = nullptr;
    for (const DirClass& d : dir_classes) {
        if (d.code == fi_class) {
            cls = &d;
            break;
        }
    }
    if (cls)
        jb.add_str("FileInformationClass", cls->name);
    else
        jb.add_uint("FileInformationClass", fi_class);

    // The search pattern: a counted string right after the path, shown when
    // its text (without trailing NULs) is not empty.
    bool has_filter = false;
    DetailReader r = after_path(c);
    if (r.has(2)) {
        const uint16_t dir_info = r.u16();
        const int64_t dir_count = pml_string_count(dir_info);
        const bool dir_ascii = pml_string_is_ascii(dir_info);
        // The string counts characters, so UTF-16 needs twice as many bytes; peek leaves chars
        // empty when they do not fit.
        const ByteSpan chars = r.peek(dir_ascii ? dir_count : 2 * dir_count);
        if (dir_count != 0 && !chars.empty()) {
            int64_t n = chars.size;  // ASCII: up to the last non-zero byte
            if (dir_ascii)
                while (n > 0 && chars.u8(n - 1) == 0) --n;
            // ASCII text counts only when something is left after trailing NULs are trimmed;
            // UTF-16 counts only when its first unit is not zero.
            has_filter = dir_ascii ? n > 0 : chars.u16(0) != 0;
            if (has_filter) {
                TextMember m(jb, "Filter");
                if (dir_ascii)
                    m.append(chars.sub(0, n));
                else
                    m.append_utf16(chars);
            }
        }
    }

    // Entry names are listed only when there is an extra block and the class gives their layout.
    if (c.extra_size <= 0 || !cls) return;
    const ByteSpan x = extra(c);
    int64_t cur_off = 0;
    uint32_t i = 0;
    int dir_entry_count = 0;
    for (;;) {
        // Entries form a chain: the first u32 of each is the byte distance to the next, and 0 ends
        // the chain.
        if (!x.fits(cur_off, 8)) break;
        const uint32_t next_off = x.u32(cur_off);
        if (!x.fits(cur_off, cls->min_bytes)) break;
        const uint32_t fnl = x.u32(cur_off + cls->name_length_at);
        const ByteSpan name = fnl != 0 ? x.sub(cur_off + cls->name_at, fnl) : ByteSpan();
        if (name.size >= 2 && name.u16(0) != 0) {  // the name's text is not empty
            // At most six names are shown; meeting a seventh non-empty name ends the walk.
            if (dir_entry_count == kMaxNamesShown) break;
            char key[16];
            // Keys number entries by their place in the chain, not by names shown, and start one
            // later when Filter took a slot. For example, with a filter the entry at i = 2 gets
            // key "4". An entry with an empty name still uses up its number.
            const auto k = std::to_chars(key, key + sizeof key, uint64_t{i} + 1 + (has_filter ? 1 : 0));
            TextMember m(jb, std::string_view(key, static_cast<size_t>(k.ptr - key)));
            m.append_utf16(name);
            ++dir_entry_count;
        }
        if (next_off == 0) break;
        cur_off += next_off;
        ++i;
        // Stops when the next offset points past the end of the block.
        if (cur_off >= x.size) break;
    }
}

}  // namespace nimbrel
