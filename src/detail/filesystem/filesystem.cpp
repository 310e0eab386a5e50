// File-system details: the payload header read once per event, and the table
// that dispatches by operation and sub-operation to the handlers (io.cpp,
// info.cpp, volume.cpp, directory.cpp). Every read goes through ByteSpan or
// DetailReader, so a short payload or extra block reads as zeros; values are
// appended straight into the builder's buffer.
#include "detail/filesystem/filesystem.h"

#include <string>

#include "detail/decoders.h"
#include "names/name_tables.h"

namespace nimbrel {

namespace {

// The wildcard is -1 while a sub-operation read from the payload is a byte from 0 to 255, so it
// can never equal one; a row holding it matches on the operation alone.
constexpr int16_t kAnySubOp = -1;

// The scan stops at the first row whose operation and sub-operation both match. An operation whose
// sub-operation has no row, such as a file-information query with sub-operation 7, reaches no
// handler and returns the builder with nothing added. Several sub-operations can share one
// handler; for example 10, 11, 65 and 66 all go to the rename/link handler.
constexpr FsOpEntry fs_handlers[] = {
    {FS_QUERY_VOLUME_INFORMATION, 7, handle_fs_query_full_size_vol},
    {FS_QUERY_VOLUME_INFORMATION, 4, handle_fs_query_device_info_vol},
    {FS_QUERY_VOLUME_INFORMATION, 3, handle_fs_query_size_vol},
    {FS_QUERY_VOLUME_INFORMATION, 5, handle_fs_query_attribute_vol},
    {FS_QUERY_VOLUME_INFORMATION, 1, handle_fs_query_info_vol},
    {FS_DIRECTORY_CONTROL, 1, handle_fs_query_directory},
    {FS_DIRECTORY_CONTROL, 2, handle_fs_notify_change_dir},
    {FS_SET_INFORMATION_FILE, 4, handle_fs_set_basic_info},
    {FS_SET_INFORMATION_FILE, 19, handle_fs_set_allocation},
    {FS_SET_INFORMATION_FILE, 20, handle_fs_set_eof},
    {FS_SET_INFORMATION_FILE, 10, handle_fs_set_rename_link},
    {FS_SET_INFORMATION_FILE, 65, handle_fs_set_rename_link},
    {FS_SET_INFORMATION_FILE, 66, handle_fs_set_rename_link},
    {FS_SET_INFORMATION_FILE, 11, handle_fs_set_rename_link},
    {FS_SET_INFORMATION_FILE, 13, handle_fs_set_disposition},
    {FS_SET_INFORMATION_FILE, 64, handle_fs_set_disposition_ex},
    {FS_QUERY_INFORMATION_FILE, 4, handle_fs_query_basic_info},
    {FS_QUERY_INFORMATION_FILE, 18, handle_fs_query_all_info},
    {FS_QUERY_INFORMATION_FILE, 5, handle_fs_query_standard_info},
    {FS_QUERY_INFORMATION_FILE, 6, handle_fs_query_internal_info},
    {FS_QUERY_INFORMATION_FILE, 34, handle_fs_query_network_open_info},
    {FS_QUERY_INFORMATION_FILE, 9, handle_fs_query_name_info},
    {FS_QUERY_INFORMATION_FILE, 35, handle_fs_query_attribute_tag},
    {FS_READ_FILE, kAnySubOp, handle_fs_read_write},
    {FS_WRITE_FILE, kAnySubOp, handle_fs_read_write},
    {FS_READ_FILE2, kAnySubOp, handle_fs_read_write},
    {FS_WRITE_FILE2, kAnySubOp, handle_fs_read_write},
    {FS_CREATE_FILE, kAnySubOp, handle_fs_create_file},
    {FS_CREATE_FILE_MAPPING, kAnySubOp, handle_fs_create_file_mapping},
    {FS_QUERY_OPEN, kAnySubOp, handle_fs_query_open},
    {FS_MDL_WRITE_COMPLETE, kAnySubOp, handle_fs_mdl_complete},
    {FS_MDL_READ_COMPLETE, kAnySubOp, handle_fs_mdl_complete},
    {FS_CHECK_IF_POSSIBLE, kAnySubOp, handle_fs_check_if_possible},
    {FS_ACQUIRE_FOR_MOD_WRITE, kAnySubOp, handle_fs_acquire_mod_write},
    {FS_FILE_SYSTEM_CONTROL, kAnySubOp, handle_fs_sys_dev_ioctl},
    {FS_DEVICE_IO_CONTROL, kAnySubOp, handle_fs_sys_dev_ioctl},
    {FS_LOCK_UNLOCK_FILE, kAnySubOp, handle_fs_lock_unlock},
    {FS_QUERY_SECURITY_FILE, kAnySubOp, handle_fs_query_set_security},
    {FS_SET_SECURITY_FILE, kAnySubOp, handle_fs_query_set_security},
};

}  // namespace

// Builds the context from the payload header, then hands it to the one handler that matches the
// operation and sub-operation. Each handler reads only through the context, so the header is
// parsed once per event.
std::string extract_filesystem_detail_json(const uint8_t* detail_data, int detail_size, uint16_t operation,
                                           const uint8_t* extra_data, int extra_size, int pvoid_size,
                                           int tz_offset_seconds) {
    FsDetailCtx c;
    c.detail_data = detail_data;
    // A null pointer or a non-positive size becomes size 0, so every later read of the payload
    // yields zeros.
    c.detail_size = detail_data && detail_size > 0 ? detail_size : 0;
    // The extra block is dropped entirely, pointer and size together, when either is unusable;
    // handlers then see extra_size 0 and skip their extra-based output.
    c.extra_data = extra_data && extra_size > 0 ? extra_data : nullptr;
    c.extra_size = c.extra_data ? extra_size : 0;
    c.operation = operation;
    // Any width other than 8 is treated as 4, so the offsets inside the I/O block take one of only
    // two layouts.
    c.pvoid_size = pvoid_size == 8 ? 8 : 4;
    c.tz_offset_seconds = tz_offset_seconds;

    DetailReader r(c.detail_data, c.detail_size);
    // The header is a sub-operation byte followed by three skipped bytes, so the I/O block
    // normally starts at offset 4.
    c.sub_op = r.u8();
    r.skip(3);
    c.details_io_offset = r.pos;
    // For 8-byte pointers this is 5*8+20 = 60 bytes; for 4-byte pointers it is 40. The path
    // descriptor therefore follows at 64 or at 44.
    c.details_io_size = 5 * c.pvoid_size + 20;
    r.skip(c.details_io_size);
    // The 16-bit descriptor is passed to the pml_string helpers for the text kind, the count and
    // the byte length. Two bytes after it are skipped before the text starts.
    const uint16_t path_info = r.u16();
    r.skip(2);
    c.path_start_pos = r.pos;
    c.path_is_ascii = pml_string_is_ascii(path_info);
    c.path_count = pml_string_count(path_info);
    r.skip(pml_string_bytes(path_info));
    // Handlers that read values placed after the path start from this position.
    c.after_path_pos = r.pos;

    JsonBuilder jb;
    for (const FsOpEntry& e : fs_handlers) {
        if (e.operation == operation && (e.sub_op == kAnySubOp || e.sub_op == c.sub_op)) {
            jb.buf.reserve(128);  // most details fit; longer ones grow once or twice
            e.handler(c, jb);
            break;
        }
    }
    // No matching row leaves the builder untouched before it is built.
    return jb.build();
}

}  // namespace nimbrel
