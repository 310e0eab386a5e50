// File-system detail decoding: the per-event context parsed from the payload
// header, the handler table rows, and the handlers it dispatches to.
#pragma once

#include <cstdint>

#include "detail/common.h"

namespace nimbrel {

// Built once per event from the payload header and passed read-only to the
// handler. Positions are payload offsets.
struct FsDetailCtx {
    const uint8_t* detail_data = nullptr;
    int32_t detail_size = 0;
    const uint8_t* extra_data = nullptr;  // the extra block without its length prefix, or null
    int32_t extra_size = 0;
    uint8_t sub_op = 0;
    uint16_t operation = 0;
    int32_t details_io_offset = 0;  // start of the I/O parameter block
    int32_t details_io_size = 0;    // 5 * pvoid_size + 20
    bool path_is_ascii = false;
    int32_t path_count = 0;
    int32_t path_start_pos = 0;
    int32_t after_path_pos = 0;  // clamped to detail_size
    int32_t pvoid_size = 8;
    int32_t tz_offset_seconds = 0;
};

using FsHandler = void (*)(const FsDetailCtx&, JsonBuilder&);

// One row of the handler table; sub_op -1 matches any sub-operation.
struct FsOpEntry {
    uint16_t operation;
    int16_t sub_op;
    FsHandler handler;
};

// I/O operations.
void handle_fs_read_write(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_create_file(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_create_file_mapping(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_open(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_mdl_complete(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_check_if_possible(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_acquire_mod_write(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_lock_unlock(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_sys_dev_ioctl(const FsDetailCtx& c, JsonBuilder& jb);

// Information queries and sets.
void handle_fs_query_basic_info(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_set_basic_info(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_standard_info(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_all_info(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_network_open_info(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_name_info(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_internal_info(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_attribute_tag(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_set_eof(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_set_allocation(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_set_disposition(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_set_disposition_ex(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_set_rename_link(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_set_security(const FsDetailCtx& c, JsonBuilder& jb);

// Volume queries and directory control.
void handle_fs_query_full_size_vol(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_size_vol(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_device_info_vol(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_attribute_vol(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_info_vol(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_query_directory(const FsDetailCtx& c, JsonBuilder& jb);
void handle_fs_notify_change_dir(const FsDetailCtx& c, JsonBuilder& jb);

// Shared by the basic-information query and set: the four times and the
// attributes, read in sequence from r.
void emit_basic_info(DetailReader& r, JsonBuilder& jb, int tz_offset_seconds, bool allow_epoch);

}  // namespace nimbrel
