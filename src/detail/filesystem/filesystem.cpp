// File-system details: the payload header, the handler table and the handlers
// of I/O operations, information queries and sets, volume queries and
// directory control. Every read goes through ByteSpan or DetailReader, so a
// short payload or extra block reads as zeros; values are appended straight
// into the builder's buffer.
#include "detail/filesystem/filesystem.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "detail/decoders.h"
#include "names/flag_texts.h"
#include "bytes/span.h"
#include "bytes/utf16.h"
#include "text/numbers.h"

namespace nimbrel {

namespace {

template <size_t N>
bool any_bit_named(const NameRow (&rows)[N], uint32_t bits) {
    for (const NameRow& r : rows)
        if (bits & r.value) return true;
    return false;
}

// Appends the name of every row sharing a bit with `bits`, joined by ", "
// (a separator is written when `out` has grown past `start`). Returns the
// union of the matched rows' values.
template <size_t N>
uint32_t append_bit_names(std::string& out, size_t start, const NameRow (&rows)[N], uint32_t bits) {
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

bool is_wide(const FsDetailCtx& c) { return c.pvoid_size == 8; }

ByteSpan payload(const FsDetailCtx& c) { return ByteSpan(c.detail_data, c.detail_size); }
ByteSpan extra(const FsDetailCtx& c) { return ByteSpan(c.extra_data, c.extra_size); }

// The I/O parameter block, cut to the bytes the payload actually holds.
ByteSpan io_block(const FsDetailCtx& c) {
    const ByteSpan rest = payload(c).from(c.details_io_offset);
    return rest.sub(0, std::min<int64_t>(rest.size, c.details_io_size));
}

DetailReader after_path(const FsDetailCtx& c) {
    DetailReader r(c.detail_data, c.detail_size);
    r.seek(c.after_path_pos);
    return r;
}

void add_time(JsonBuilder& jb, std::string_view key, uint64_t ft, int tz, bool allow_epoch) {
    jb.add_str(key, format_filetime_local(ft, tz, allow_epoch));
}

// Network-open information, shared by QueryOpen and the network-open query.
void emit_network_open_info(const ByteSpan& x, JsonBuilder& jb, int tz) {
    add_time(jb, "CreationTime", x.u64(0), tz, false);
    add_time(jb, "LastAccessTime", x.u64(8), tz, false);
    add_time(jb, "LastWriteTime", x.u64(16), tz, false);
    add_time(jb, "ChangeTime", x.u64(24), tz, false);
    jb.add_dec_text("AllocationSize", x.u64(32));
    jb.add_dec_text("EndOfFile", x.u64(40));
    jb.add_str("FileAttributes", format_file_attributes(x.u32(48)));
}

constexpr int32_t kNetworkOpenInfoSize = 52;

// The directory part of the event's own path, up to and including its last
// backslash; nothing when the path holds none or does not fit.
void append_source_dir(TextMember& m, const FsDetailCtx& c) {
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

}  // namespace

// ---------------------------------------------------------------- I/O operations

void handle_fs_read_write(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan blk = io_block(c);
    const uint32_t io_flags_and_priority = blk.u32(4);
    uint32_t length = blk.u32(12);
    const int64_t offset = static_cast<int64_t>(blk.u64(is_wide(c) ? 28 : 20));
    if (c.extra_size >= 4) length = extra(c).u32(0);  // the length actually transferred

    jb.add_signed_dec_text("Offset", offset);
    jb.add_dec_text("Length", length);
    const uint32_t io_flags = io_flags_and_priority & 0x00E000FF;
    if (io_flags != 0) {
        const std::string flags = get_io_flags_string(io_flags);
        if (!flags.empty()) jb.add_str("I/O Flags", flags);
    }
    const uint32_t priority = (io_flags_and_priority >> 17) & 7;
    if (priority != 0) {
        static constexpr const char* prio_names[] = {nullptr, "Very Low", "Low", "Normal", "High", "Critical"};
        if (priority < std::size(prio_names))
            jb.add_str("Priority", prio_names[priority]);
        else
            jb.add_hex("Priority", priority);
    }
}

void handle_fs_create_file(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan p = payload(c);
    const int64_t after = c.after_path_pos;
    const uint32_t desired_access = p.u32(after);
    const uint8_t imp_sid_len = p.u8(after + 4);

    const ByteSpan blk = io_block(c);
    const bool wide = is_wide(c);
    const uint32_t disp_and_opts = blk.u32(wide ? 20 : 16);
    const uint16_t attributes = blk.u16(wide ? 28 : 20);
    const uint16_t share_mode = blk.u16(wide ? 30 : 22);
    const uint32_t alloc = blk.u32(wide ? 52 : 36);
    const uint32_t disposition = disp_and_opts >> 24;
    const uint32_t options = disp_and_opts & 0x00FFFFFF;

    jb.add_str("Desired Access", format_file_desired_access(desired_access));
    if (const char* name = fs_disposition_name(disposition))
        jb.add_str("Disposition", name);
    else
        jb.add_dec_text("Disposition", disposition);
    jb.add_str("Options", format_file_options(options));
    jb.add_str("Attributes", format_file_attributes(attributes));
    jb.add_str("ShareMode", format_file_share_mode(share_mode));
    if (disposition == 1)  // an open allocates nothing
        jb.add_str("AllocationSize", "n/a");
    else
        jb.add_uint("AllocationSize", alloc);

    if (imp_sid_len > 0) {
        const ByteSpan sid = p.sub(after + 8, imp_sid_len);
        if (!sid.empty()) {
            const std::string name = format_sid_name(sid.data, sid.size);
            if (!name.empty()) jb.add_str("Impersonating", name);
        }
    } else if (c.extra_size >= 4) {
        const char* result = fs_open_result_name(extra(c).u32(0));
        jb.add_str("OpenResult", result ? result : "<unknown>");
    }
}

void handle_fs_create_file_mapping(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan blk = io_block(c);
    const uint32_t sync_type = blk.u32(12);
    const uint32_t prot_info = blk.u32(20) & 0x3FF;
    if (const char* name = sync_type_name(sync_type)) {
        jb.add_str("SyncType", name);
    } else {
        char b[24];
        const int n = std::snprintf(b, sizeof b, "SyncType%u", static_cast<unsigned>(sync_type));
        jb.add_str("SyncType", std::string_view(b, static_cast<size_t>(n)));
    }
    if (prot_info != 0) jb.add_str("PageProtection", format_section_page_protection(prot_info));
}

void handle_fs_query_open(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size >= kNetworkOpenInfoSize) emit_network_open_info(extra(c), jb, c.tz_offset_seconds);
}

void handle_fs_mdl_complete(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan blk = io_block(c);
    if (!blk.fits(12, c.pvoid_size)) return;
    jb.add_hex("MDL", is_wide(c) ? blk.u64(12) : blk.u32(12));
}

void handle_fs_check_if_possible(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan blk = io_block(c);
    if (blk.size < 40) return;
    jb.add_str("Operation", blk.u32(36) == 1 ? "Read" : "Write");
    jb.add_signed_dec_text("Offset", static_cast<int64_t>(blk.u64(12)));
    jb.add_signed_dec_text("Length", static_cast<int64_t>(blk.u64(20)));
}

void handle_fs_acquire_mod_write(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan p = payload(c);
    if (p.fits(c.after_path_pos, 4)) jb.add_dec_text("EndingOffset", p.u32(c.after_path_pos));
}

void handle_fs_lock_unlock(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan blk = io_block(c);
    const int64_t pv = c.pvoid_size;
    bool fail_imm = false, exclusive = false;
    if (blk.size >= 4 * pv + 14) {
        fail_imm = blk.u8(4 * pv + 12) != 0;
        exclusive = blk.u8(4 * pv + 13) != 0;
    }
    const int64_t byte_offset = blk.size >= 3 * pv + 12 ? static_cast<int64_t>(blk.u64(3 * pv + 4)) : 0;
    const int64_t length_val = static_cast<int64_t>(payload(c).u64(c.after_path_pos));

    const bool lock = c.sub_op == 1;  // LockFile
    if (lock) jb.add_bool_str("Exclusive", exclusive);
    jb.add_signed_dec_text("Offset", byte_offset);
    jb.add_signed_dec_text("Length", length_val);
    if (lock) jb.add_bool_str("Fail Immediately", fail_imm);
}

void handle_fs_sys_dev_ioctl(const FsDetailCtx& c, JsonBuilder& jb) {
    static constexpr NameRow fsctl_tbl[] = {
        {0x10003C, nullptr},
        {0x11C017, "FSCTL_PIPE_TRANSCEIVE"},
        {0x1401A3, "FSCTL_NETWORK_ENUMERATE_CONNECTIONS"},
        {0x1401A7, "FSCTL_NETWORK_GET_CONNECTION_INFO"},
        {0x1401AC, "FSCTL_NETWORK_DELETE_CONNECTION"},
        {0x1401C4, "FSCTL_LMR_GET_HINT_SIZE"},
        {0x1401F0, nullptr},
        {0x140390, "IOCTL_LMR_DISABLE_LOCAL_BUFFERING"},
        {0x144064, nullptr},
        {0x4D0008, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
        {0x4D000C, "IOCTL_MOUNTDEV_QUERY_UNIQUE_ID"},
        {0x4D0014, "IOCTL_MOUNTDEV_QUERY_DEVICE_NAME"},
        {0x4D0020, "IOCTL_MOUNTDEV_LINK_CREATED"},
        {0x4D0024, "IOCTL_MOUNTDEV_LINK_DELETED"},
        {0x4D0028, "IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME"},
        {0x6D0008, "IOCTL_MOUNTMGR_QUERY_POINTS"},
        {0x6D000C, "IOCTL_MOUNTMGR_DELETE_POINTS"},
        {0x6D0010, "IOCTL_MOUNTMGR_QUERY_AUTO_MOUNT"},
        {0x6D0018, "IOCTL_MOUNTMGR_NEXT_DRIVE_LETTER"},
        {0x60194, "FSCTL_DFS_GET_REFERRALS"},
        {0x90028, "FSCTL_IS_VOLUME_MOUNTED"},
        {0x90078, "FSCTL_IS_VOLUME_DIRTY"},
        {0x900A4, "FSCTL_SET_REPARSE_POINT"},
        {0x900A8, "FSCTL_GET_REPARSE_POINT"},
        {0x900BB, "FSCTL_READ_USN_JOURNAL"},
        {0x900C0, "FSCTL_CREATE_OR_GET_OBJECT_ID"},
        {0x900C4, "FSCTL_SET_SPARSE"},
        {0x900D7, "FSCTL_SET_ENCRYPTION"},
        {0x900DB, "FSCTL_ENCRYPTION_FSCTL_IO"},
        {0x900EB, "FSCTL_READ_FILE_USN_DATA"},
        {0x900F4, "FSCTL_QUERY_USN_JOURNAL"},
        {0x90194, nullptr},
        {0x90240, "FSCTL_REQUEST_OPLOCK"},
        {0x940CF, "FSCTL_QUERY_ALLOCATED_RANGES"},
        {0x9C040, "FSCTL_SET_COMPRESSION"},
    };
    constexpr uint32_t kPipeTransceive = 0x11C017;

    const ByteSpan blk = io_block(c);
    const uint32_t write_length = blk.u32(8);
    const uint32_t read_length = blk.u32(12);
    const uint32_t ioctl = blk.u32(is_wide(c) ? 28 : 20);

    if (const char* name = name_of(fsctl_tbl, ioctl)) {
        jb.add_str("Control", name);
    } else {
        char b[64];
        const int n = std::snprintf(b, sizeof b, "0x%x (Device:0x%x Function:%u Method: %u)", ioctl, ioctl >> 16,
                                    (ioctl >> 2) & 0xFFF, ioctl & 3);
        jb.add_str("Control", std::string_view(b, static_cast<size_t>(n)));
    }
    if (ioctl == kPipeTransceive) {
        jb.add_dec_text("WriteLength", write_length);
        jb.add_dec_text("ReadLength", read_length);
    }
}

// ---------------------------------------------------------------- information queries and sets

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

void handle_fs_query_basic_info(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < kBasicInfoSize) return;
    DetailReader r(extra(c));
    emit_basic_info(r, jb, c.tz_offset_seconds, false);
}

void handle_fs_set_basic_info(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader r = after_path(c);
    if (!r.has(kBasicInfoSize)) return;
    emit_basic_info(r, jb, c.tz_offset_seconds, true);
}

void handle_fs_query_standard_info(const FsDetailCtx& c, JsonBuilder& jb) {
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
    const uint32_t fnl = x.u32(0);
    const uint32_t avail = static_cast<uint32_t>(c.extra_size - 4);
    if (fnl == 0 || avail == 0) return;
    const uint32_t n = std::min(avail, fnl);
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
    if (p.fits(c.after_path_pos, 8)) jb.add_signed_dec_text("EndOfFile", static_cast<int64_t>(p.u64(c.after_path_pos)));
}

void handle_fs_set_allocation(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan p = payload(c);
    if (p.fits(c.after_path_pos, 8))
        jb.add_signed_dec_text("AllocationSize", static_cast<int64_t>(p.u64(c.after_path_pos)));
}

void handle_fs_set_disposition(const FsDetailCtx& c, JsonBuilder& jb) {
    jb.add_bool_str("Delete", payload(c).u8(c.after_path_pos) != 0);
}

void handle_fs_set_disposition_ex(const FsDetailCtx& c, JsonBuilder& jb) {
    jb.add_bool_str("Delete", (payload(c).u32(c.after_path_pos) & 1) != 0);
}

void handle_fs_set_rename_link(const FsDetailCtx& c, JsonBuilder& jb) {
    DetailReader r = after_path(c);
    if (!r.has(1)) return;
    jb.add_bool_str("ReplaceIfExists", r.u8() != 0);
    r.skip(is_wide(c) ? 7 : 3);  // alignment
    r.skip(c.pvoid_size);        // root directory handle
    if (!r.has(4)) return;
    const uint32_t fnl = r.u32();
    if (fnl == 0 || !r.has(fnl)) return;
    const ByteSpan name = r.peek(fnl);

    TextMember m(jb, "FileName");
    // A name without a leading backslash is relative to the source's directory.
    const uint16_t first = name.u16(0);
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
    DetailReader r(io_block(c));
    r.skip(8);
    r.skip(4);
    if (!r.has(4)) return;
    const uint32_t sec_info = r.u32();
    if (!any_bit_named(si_tbl, sec_info)) return;
    TextMember m(jb, "Information");
    append_bit_names(m.out(), m.start(), si_tbl, sec_info);
}

// ---------------------------------------------------------------- volume queries

void handle_fs_query_full_size_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 32) return;
    const ByteSpan x = extra(c);
    jb.add_dec_text("TotalAllocationUnits", x.u64(0));
    jb.add_dec_text("CallerAvailableAllocationUnits", x.u64(8));
    jb.add_dec_text("ActualAvailableAllocationUnits", x.u64(16));
    jb.add_dec_text("SectorsPerAllocationUnit", x.u32(24));
    jb.add_dec_text("BytesPerSector", x.u32(28));
}

void handle_fs_query_size_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 24) return;
    const ByteSpan x = extra(c);
    jb.add_dec_text("TotalAllocationUnits", x.u64(0));
    jb.add_dec_text("AvailableAllocationUnits", x.u64(8));
    jb.add_dec_text("SectorsPerAllocationUnit", x.u32(16));
    jb.add_dec_text("BytesPerSector", x.u32(20));
}

void handle_fs_query_device_info_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    static constexpr NameRow device_types[] = {
        {1, "Beep"},
        {2, "CD-ROM"},
        {3, "CD-ROM File System"},
        {4, "Controller"},
        {5, "Datalink"},
        {6, "DFS"},
        {7, "Disk"},
        {8, "Disk File System"},
        {9, "File System"},
        {10, "Inport Port"},
        {11, "Keyboard"},
        {12, "Mailslot"},
        {13, "MIDI In"},
        {14, "MIDI Out"},
        {15, "Mouse"},
        {16, "Multi UNC Provider"},
        {17, "Named Pipe"},
        {18, "Network"},
        {19, "Network Browser"},
        {20, "Network File System"},
        {21, "NULL"},
        {22, "Parallel Port"},
        {23, "Physical Netcard"},
        {24, "Printer"},
        {25, "Scanner"},
        {26, "Serial Mouse Port"},
        {27, "Serial Port"},
        {28, "Screen"},
        {29, "Sound"},
        {30, "Streams"},
        {31, "Tape"},
        {32, "Tape File System"},
        {33, "Transport"},
        {34, "Unknown"},
        {35, "Video"},
        {36, "Virtual Disk"},
        {37, "Wave In"},
        {38, "Wave Out"},
        {39, "8042 Port"},
        {40, "Network Redirector"},
        {41, "Battery"},
        {42, "Bus Extender"},
        {43, "Filter"},
        {44, "Human Interface Device"},
        {45, "ACPI"},
    };
    static constexpr NameRow characteristics_tbl[] = {
        {0x1, "Removable"}, {0x2, "Read-Only"}, {0x4, "Floppy"},  {0x8, "Write-Once"},
        {0x10, "Remote"},   {0x20, "Mounted"},  {0x40, "Virtual"}, {0x80, "Secure Open"},
    };
    if (c.extra_size < 8) return;
    const ByteSpan x = extra(c);
    const uint32_t type = x.u32(0);
    const uint32_t characteristics = x.u32(4);
    if (const char* name = name_of(device_types, type)) {
        jb.add_str("DeviceType", name);
    } else {
        char b[16];
        const int n = std::snprintf(b, sizeof b, "0x%x", type);
        jb.add_str("DeviceType", std::string_view(b, static_cast<size_t>(n)));
    }
    if (any_bit_named(characteristics_tbl, characteristics)) {
        TextMember m(jb, "Characteristics");
        append_bit_names(m.out(), m.start(), characteristics_tbl, characteristics);
    }
}

void handle_fs_query_attribute_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    static constexpr NameRow fs_attribute_tbl[] = {
        {0x2, "Case Preserved"}, {0x1, "Case Sensitive"}, {0x4, "Unicode"},        {0x8, "ACLs"},
        {0x10, "Compression"},   {0x40000, "Named Streams"}, {0x20000, "EFS"},    {0x10000, "Object IDs"},
        {0x80, "Reparse Points"}, {0x40, "Sparse Files"},  {0x20, "Quotas"},       {0x200000, "Transactions"},
    };
    if (c.extra_size < 12) return;
    const ByteSpan x = extra(c);
    const uint32_t attributes = x.u32(0);
    {
        TextMember m(jb, "FileSystemAttributes");
        const uint32_t handled = append_bit_names(m.out(), m.start(), fs_attribute_tbl, attributes);
        const uint32_t remainder = attributes & ~handled;
        if (remainder != 0) {
            if (!m.empty()) m.append(", ");
            char b[16];
            const int n = std::snprintf(b, sizeof b, "0x%x", remainder);
            m.append(std::string_view(b, static_cast<size_t>(n)));
        }
        if (m.empty()) m.append("n/a");
    }
    jb.add_signed_dec_text("MaximumComponentNameLength", static_cast<int32_t>(x.u32(4)));
    const uint32_t name_length = x.u32(8);
    const ByteSpan name = x.sub(12, name_length);
    if (name_length != 0 && !name.empty()) {
        TextMember m(jb, "FileSystemName");
        m.append_utf16(name);
    }
}

void handle_fs_query_info_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 17) return;
    const ByteSpan x = extra(c);
    const uint32_t serial = x.u32(8);
    const uint32_t label_length = x.u32(12);
    add_time(jb, "VolumeCreationTime", x.u64(0), c.tz_offset_seconds, true);
    char b[16];
    const int n = std::snprintf(b, sizeof b, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    jb.add_str("VolumeSerialNumber", std::string_view(b, static_cast<size_t>(n)));
    jb.add_bool_str("SupportsObjects", x.u8(16) != 0);

    TextMember m(jb, "VolumeLabel");
    if (label_length == 0) return;
    const int64_t avail = c.extra_size - std::min(18, c.extra_size);
    if (avail <= 0) return;
    // A length of 2^31 or more reads as negative and shows no label.
    const int64_t length = static_cast<int32_t>(label_length);
    const int64_t to_read = avail >= length ? length : (avail & ~int64_t{1});
    if (to_read > 0) m.append_utf16(x.sub(18, to_read));
}

// ---------------------------------------------------------------- directory control

void handle_fs_notify_change_dir(const FsDetailCtx& c, JsonBuilder& jb) {
    static constexpr NameRow notify_tbl[] = {
        {0x1, "FILE_NOTIFY_CHANGE_FILE_NAME"},
        {0x2, "FILE_NOTIFY_CHANGE_DIR_NAME"},
        {0x4, "FILE_NOTIFY_CHANGE_ATTRIBUTES"},
        {0x8, "FILE_NOTIFY_CHANGE_SIZE"},
        {0x10, "FILE_NOTIFY_CHANGE_LAST_WRITE"},
        {0x20, "FILE_NOTIFY_CHANGE_LAST_ACCESS"},
        {0x40, "FILE_NOTIFY_CHANGE_CREATION"},
        {0x100, "FILE_NOTIFY_CHANGE_SECURITY"},
        {0x200, "FILE_NOTIFY_CHANGE_STREAM_NAME"},
        {0x400, "FILE_NOTIFY_CHANGE_STREAM_SIZE"},
        {0x800, "FILE_NOTIFY_CHANGE_STREAM_WRITE"},
    };
    DetailReader r(io_block(c));
    r.skip(16);
    if (is_wide(c)) r.skip(4);
    const uint32_t notify_flags = r.u32();
    TextMember m(jb, "Filter");
    append_bit_names(m.out(), m.start(), notify_tbl, notify_flags);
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
    static constexpr DirClass dir_classes[] = {
        {1, "FileDirectoryInformation", 60, 64, 64},
        {2, "FileFullDirectoryInformation", 60, 68, 64},
        {3, "FileBothDirectoryInformation", 60, 94, 64},
        {12, "FileNamesInformation", 8, 12, 12},
        {37, "FileIdBothDirectoryInformation", 60, 104, 64},
        {38, "FileIdFullDirectoryInformation", 60, 80, 64},
    };
    constexpr int kMaxNamesShown = 6;

    DetailReader b(io_block(c));
    b.skip(16);
    b.skip(4);
    if (is_wide(c)) b.skip(8);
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
        const ByteSpan chars = r.peek(dir_ascii ? dir_count : 2 * dir_count);
        if (dir_count != 0 && !chars.empty()) {
            int64_t n = chars.size;  // ASCII: up to the last non-zero byte
            if (dir_ascii)
                while (n > 0 && chars.u8(n - 1) == 0) --n;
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

    if (c.extra_size <= 0 || !cls) return;
    const ByteSpan x = extra(c);
    int64_t cur_off = 0;
    uint32_t i = 0;
    int dir_entry_count = 0;
    for (;;) {
        if (!x.fits(cur_off, 8)) break;
        const uint32_t next_off = x.u32(cur_off);
        if (!x.fits(cur_off, cls->min_bytes)) break;
        const uint32_t fnl = x.u32(cur_off + cls->name_length_at);
        const ByteSpan name = fnl != 0 ? x.sub(cur_off + cls->name_at, fnl) : ByteSpan();
        if (name.size >= 2 && name.u16(0) != 0) {  // the name's text is not empty
            if (dir_entry_count == kMaxNamesShown) break;
            char key[16];
            const auto k = std::to_chars(key, key + sizeof key, uint64_t{i} + 1 + (has_filter ? 1 : 0));
            TextMember m(jb, std::string_view(key, static_cast<size_t>(k.ptr - key)));
            m.append_utf16(name);
            ++dir_entry_count;
        }
        if (next_off == 0) break;
        cur_off += next_off;
        ++i;
        if (cur_off >= x.size) break;
    }
}

// ---------------------------------------------------------------- dispatch

namespace {

constexpr int16_t kAnySubOp = -1;

constexpr FsOpEntry fs_handlers[] = {
    {30, 7, handle_fs_query_full_size_vol},
    {30, 4, handle_fs_query_device_info_vol},
    {30, 3, handle_fs_query_size_vol},
    {30, 5, handle_fs_query_attribute_vol},
    {30, 1, handle_fs_query_info_vol},
    {32, 1, handle_fs_query_directory},
    {32, 2, handle_fs_notify_change_dir},
    {26, 4, handle_fs_set_basic_info},
    {26, 19, handle_fs_set_allocation},
    {26, 20, handle_fs_set_eof},
    {26, 10, handle_fs_set_rename_link},
    {26, 65, handle_fs_set_rename_link},
    {26, 66, handle_fs_set_rename_link},
    {26, 11, handle_fs_set_rename_link},
    {26, 13, handle_fs_set_disposition},
    {26, 64, handle_fs_set_disposition_ex},
    {25, 4, handle_fs_query_basic_info},
    {25, 18, handle_fs_query_all_info},
    {25, 5, handle_fs_query_standard_info},
    {25, 6, handle_fs_query_internal_info},
    {25, 34, handle_fs_query_network_open_info},
    {25, 9, handle_fs_query_name_info},
    {25, 35, handle_fs_query_attribute_tag},
    {23, kAnySubOp, handle_fs_read_write},
    {24, kAnySubOp, handle_fs_read_write},
    {5, kAnySubOp, handle_fs_read_write},
    {3, kAnySubOp, handle_fs_read_write},
    {20, kAnySubOp, handle_fs_create_file},
    {19, kAnySubOp, handle_fs_create_file_mapping},
    {6, kAnySubOp, handle_fs_query_open},
    {2, kAnySubOp, handle_fs_mdl_complete},
    {4, kAnySubOp, handle_fs_mdl_complete},
    {7, kAnySubOp, handle_fs_check_if_possible},
    {17, kAnySubOp, handle_fs_acquire_mod_write},
    {33, kAnySubOp, handle_fs_sys_dev_ioctl},
    {34, kAnySubOp, handle_fs_sys_dev_ioctl},
    {37, kAnySubOp, handle_fs_lock_unlock},
    {40, kAnySubOp, handle_fs_query_set_security},
    {41, kAnySubOp, handle_fs_query_set_security},
};

}  // namespace

std::string extract_filesystem_detail_json(const uint8_t* detail_data, int detail_size, uint16_t operation,
                                           const uint8_t* extra_data, int extra_size, int pvoid_size,
                                           int tz_offset_seconds) {
    FsDetailCtx c;
    c.detail_data = detail_data;
    c.detail_size = detail_data && detail_size > 0 ? detail_size : 0;
    c.extra_data = extra_data && extra_size > 0 ? extra_data : nullptr;
    c.extra_size = c.extra_data ? extra_size : 0;
    c.operation = operation;
    c.pvoid_size = pvoid_size == 8 ? 8 : 4;
    c.tz_offset_seconds = tz_offset_seconds;

    DetailReader r(c.detail_data, c.detail_size);
    c.sub_op = r.u8();
    r.skip(3);
    c.details_io_offset = r.pos;
    c.details_io_size = 5 * c.pvoid_size + 20;
    r.skip(c.details_io_size);
    const uint16_t path_info = r.u16();
    r.skip(2);
    c.path_start_pos = r.pos;
    c.path_is_ascii = pml_string_is_ascii(path_info);
    c.path_count = pml_string_count(path_info);
    r.skip(pml_string_bytes(path_info));
    c.after_path_pos = r.pos;

    JsonBuilder jb;
    for (const FsOpEntry& e : fs_handlers) {
        if (e.operation == operation && (e.sub_op == kAnySubOp || e.sub_op == c.sub_op)) {
            jb.buf.reserve(128);  // most details fit; longer ones grow once or twice
            e.handler(c, jb);
            break;
        }
    }
    return jb.build();
}

}  // namespace nimbrel
