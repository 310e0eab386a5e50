// File-system details: the payload header read once per event, and the table
// that dispatches by operation and sub-operation to the handlers (io.cpp,
// info.cpp, volume.cpp, directory.cpp). Every read goes through ByteSpan or
// DetailReader, so a short payload or extra block reads as zeros; values are
// appended straight into the builder's buffer.
#include "detail/filesystem/filesystem.h"

#include <string>

#include "detail/decoders.h"

namespace nimbrel {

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
