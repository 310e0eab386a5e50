// Per-event values shared by batch reading and the filter scan: paths,
// categories, the detail dispatch and process field access; and the scan's
// context records.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pml_consts.h"
#include "pml_types.h"

// Shared read-only state of one scan (or one batch read).
struct ScanContext {
    const uint8_t* buf = nullptr;
    int64_t buf_len = 0;
    const int64_t* offsets = nullptr;
    const uint8_t* proc_mask = nullptr;
    int64_t proc_mask_len = 0;
    const NameLut* op_lut = nullptr;
    const NameLut* sub_op_lut = nullptr;
    const NameLut* err_lut = nullptr;
    const NameLut* category_lut = nullptr;
    int pvoid_size = 4;
    int tz_offset_seconds = 0;
};

// One worker's view of the event it is testing; the texts are produced on
// first need and keep their memory from event to event.
struct EventData {
    int64_t event_index = 0;
    const uint8_t* evt = nullptr;
    int64_t event_offset = 0;
    uint32_t proc_idx = 0;
    uint32_t event_class = 0;
    uint16_t operation = 0;
    uint32_t result_code = 0;
    uint16_t stacktrace_depth = 0;
    uint32_t details_size = 0;
    uint32_t tid = 0;
    bool op_name_resolved = false;
    std::string op_name;
    bool result_name_resolved = false;
    std::string result_name;
    bool path_resolved = false;
    std::string path;
    bool category_resolved = false;
    std::string category;
    bool detail_resolved = false;
    std::string detail_json;
};

struct WorkerResult {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<int64_t> results;
};

// Offset and size within the event record of the header fields a filter can
// compare directly.
const std::unordered_map<int, std::pair<int, int>>& header_field_spec();

// True for the file-system operations whose first payload byte is a
// sub-operation.
inline bool fs_has_sub_op(uint16_t op) {
    return op == 25 || op == 26 || op == 30 || op == 31 || op == 32 || op == 37 || op == 47;
}

std::string extract_path(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                         uint16_t operation, uint16_t stacktrace_depth, uint32_t details_size, int pvoid_size);

std::string extract_network_path_resolved(const uint8_t* detail, int detail_size,
                                          const std::unordered_map<std::string, std::string>* hostname_lut,
                                          const std::unordered_map<uint32_t, std::string>* port_lut);

inline const std::string& resolve_category(const ScanContext& ctx, uint32_t event_class, uint16_t operation) {
    static const std::string empty;
    auto it = ctx.category_lut->find(lut_key(event_class, operation));
    return it == ctx.category_lut->end() ? empty : it->second;
}

std::string resolve_category_detailed(const ScanContext& ctx, const uint8_t* buf, int64_t buf_len,
                                      int64_t event_offset, uint32_t event_class, uint16_t operation,
                                      uint16_t stacktrace_depth, uint32_t details_size,
                                      uint32_t extra_details_offset);

std::string extract_detail_json(const uint8_t* buf, int64_t buf_len, int64_t event_offset, uint32_t event_class,
                                uint16_t operation, uint32_t tid, uint16_t stacktrace_depth, uint32_t details_size,
                                int pvoid_size, int tz_offset_seconds);

// Process fields by field id (see pml_pre::FieldId).
const std::string& get_proc_str(const PmlProcessInfo& pi, int fid);
int64_t get_proc_int(const PmlProcessInfo& pi, int fid);
inline bool is_process_str_field(int fid) { return fid == 21 || (fid >= 24 && fid <= 30); }
