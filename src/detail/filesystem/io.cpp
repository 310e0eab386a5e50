// File-system details of I/O operations: reads and writes, creation, mappings,
// fast-I/O checks, locks and control codes.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "detail/filesystem/helpers.h"
#include "names/flag_texts.h"
#include "text/numbers.h"

namespace nimbrel {

using namespace fs_detail;

// In the I/O block, the flags and priority word is at 4 and the requested length at 12. The byte
// offset is at 28 with 8-byte pointers and at 20 with 4-byte pointers.
void handle_fs_read_write(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan blk = io_block(c);
    const uint32_t io_flags_and_priority = blk.u32(4);
    uint32_t length = blk.u32(12);
    const int64_t offset = static_cast<int64_t>(blk.u64(is_wide(c) ? 28 : 20));
    // When the extra block holds at least 4 bytes, its first word replaces the requested length.
    if (c.extra_size >= 4) length = extra(c).u32(0);  // the length actually transferred

    jb.add_signed_dec_text("Offset", offset);
    jb.add_dec_text("Length", length);
    // The mask keeps bits 0 to 7 and 21 to 23; the priority bits handled below are excluded.
    const uint32_t io_flags = io_flags_and_priority & 0x00E000FF;
    if (io_flags != 0) {
        const std::string flags = get_io_flags_string(io_flags);
        if (!flags.empty()) jb.add_str("I/O Flags", flags);
    }
    // Bits 17 to 19 give 0 to 7. Zero adds nothing, 1 to 5 are named, and 6 or 7 fall outside the
    // name list and are shown in hex.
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
    // The desired access is read right after the path, the length of the impersonation SID 4 bytes
    // later, and the SID itself at 8.
    const uint32_t desired_access = p.u32(after);
    const uint8_t imp_sid_len = p.u8(after + 4);

    const ByteSpan blk = io_block(c);
    const bool wide = is_wide(c);
    // The disposition is the top byte and the options are the low 24 bits. For example, 0x01000060
    // gives disposition 1 and options 0x60.
    const uint32_t disp_and_opts = blk.u32(wide ? 20 : 16);
    const uint16_t attributes = blk.u16(wide ? 28 : 20);
    const uint16_t share_mode = blk.u16(wide ? 30 : 22);
    const uint32_t alloc = blk.u32(wide ? 52 : 36);
    const uint32_t disposition = disp_and_opts >> 24;
    const uint32_t options = disp_and_opts & 0x00FFFFFF;

    jb.add_str("Desired Access", format_file_desired_access(desired_access));
    // A disposition with no name is shown as a decimal number.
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

    // Impersonating and OpenResult are mutually exclusive: when a SID length is present, the open
    // result in the extra block is never read.
    if (imp_sid_len > 0) {
        const ByteSpan sid = p.sub(after + 8, imp_sid_len);
        if (!sid.empty()) {
            const std::string name = format_sid_name(sid.data, sid.size);
            if (!name.empty()) jb.add_str("Impersonating", name);
        }
    } else if (c.extra_size >= 4) {
        // A result code with no name is shown as "<unknown>".
        const char* result = fs_open_result_name(extra(c).u32(0));
        jb.add_str("OpenResult", result ? result : "<unknown>");
    }
}

void handle_fs_create_file_mapping(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan blk = io_block(c);
    const uint32_t sync_type = blk.u32(12);
    // Only the low 10 bits of the word at offset 20 are kept as the page protection.
    const uint32_t prot_info = blk.u32(20) & 0x3FF;
    if (const char* name = sync_type_name(sync_type)) {
        jb.add_str("SyncType", name);
    } else {
        // 24 bytes hold "SyncType" plus up to 10 decimal digits and the terminator.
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
    // The MDL value is a pointer at offset 12 whose width follows the pointer size; a block too
    // short for it emits nothing.
    if (!blk.fits(12, c.pvoid_size)) return;
    jb.add_hex("MDL", is_wide(c) ? blk.u64(12) : blk.u32(12));
}

void handle_fs_check_if_possible(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan blk = io_block(c);
    if (blk.size < 40) return;
    // A value of 1 shows Read and any other value shows Write.
    jb.add_str("Operation", blk.u32(36) == 1 ? "Read" : "Write");
    jb.add_signed_dec_text("Offset", static_cast<int64_t>(blk.u64(12)));
    jb.add_signed_dec_text("Length", static_cast<int64_t>(blk.u64(20)));
}

void handle_fs_acquire_mod_write(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan p = payload(c);
    // Only 4 bytes after the path are read, as an unsigned ending offset.
    if (p.fits(c.after_path_pos, 4)) jb.add_dec_text("EndingOffset", p.u32(c.after_path_pos));
}

void handle_fs_lock_unlock(const FsDetailCtx& c, JsonBuilder& jb) {
    const ByteSpan blk = io_block(c);
    const int64_t pv = c.pvoid_size;
    bool fail_imm = false, exclusive = false;
    // The offsets scale with the pointer size. With 8 bytes, the byte offset is at 28 and needs 36
    // bytes, and the two flags are at 44 and 45. With 4 bytes they are at 16, and at 28 and 29.
    // Both fit in a full 60- or 40-byte block.
    if (blk.size >= 4 * pv + 14) {
        fail_imm = blk.u8(4 * pv + 12) != 0;
        exclusive = blk.u8(4 * pv + 13) != 0;
    }
    const int64_t byte_offset = blk.size >= 3 * pv + 12 ? static_cast<int64_t>(blk.u64(3 * pv + 4)) : 0;
    // The length comes from the payload after the path rather than from the I/O block.
    const int64_t length_val = static_cast<int64_t>(payload(c).u64(c.after_path_pos));

    const bool lock = c.sub_op == 1;  // LockFile
    // Other sub-operations report only Offset and Length.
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
    // The control code is at 28 with 8-byte pointers and at 20 with 4-byte pointers.
    const uint32_t ioctl = blk.u32(is_wide(c) ? 28 : 20);

    if (const char* name = name_of(fsctl_tbl, ioctl)) {
        jb.add_str("Control", name);
    } else {
        char b[64];
        // An unnamed code is split into device (bits 16 and up), function (bits 2 to 13) and
        // method (bits 0 and 1). For example, 0x2D1400 gives "0x2d1400 (Device:0x2d Function:1280
        // Method: 0)".
        const int n = std::snprintf(b, sizeof b, "0x%x (Device:0x%x Function:%u Method: %u)", ioctl, ioctl >> 16,
                                    (ioctl >> 2) & 0xFFF, ioctl & 3);
        jb.add_str("Control", std::string_view(b, static_cast<size_t>(n)));
    }
    // Only the pipe transceive code reports the write length at 8 and the read length at 12.
    if (ioctl == kPipeTransceive) {
        jb.add_dec_text("WriteLength", write_length);
        jb.add_dec_text("ReadLength", read_length);
    }
}

}  // namespace nimbrel
