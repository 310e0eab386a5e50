// What every reader of an event derives from it beyond the record: the path,
// the category, the detail text and the process fields, given the log's
// context. Batch rows, columns and the filter's workers all call these.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "event/fields.h"
#include "log/container.h"
#include "log/records.h"
#include "names/name_tables.h"
#include "text/format.h"

namespace nimbrel {

// Shared read-only state of one scan (or one batch read).
struct ScanContext {
    const uint8_t* buf = nullptr;
    int64_t buf_len = 0;
    const int64_t* offsets = nullptr;
    const NameLut* op_lut = nullptr;
    const NameLut* sub_op_lut = nullptr;
    const NameLut* err_lut = nullptr;
    const NameLut* category_lut = nullptr;
    // The log's host and port names, which shown network paths use.
    const HostNameMap* hostnames = nullptr;
    const PortNameMap* ports = nullptr;
    int pvoid_size = 4;
    int tz_offset_seconds = 0;
    // The scan only counts its matches (WorkerResult::count) and keeps no index.
    bool count_only = false;
    // Raised by the thread that started the scan to end it early; workers
    // read it after every stretch of work (see EventData::work). Null: never.
    const std::atomic<bool>* cancel = nullptr;

    ByteSpan file() const { return ByteSpan(buf, buf_len); }
};

// The path of an event (empty when it has none). Shown text names network
// endpoints by the log's host and port names where it has them; matched text
// always gives addresses and ports as numbers.
void append_path(std::string& out, const ScanContext& ctx, const EventView& ev, pml_fmt::TextStyle style);
std::string extract_path(const ScanContext& ctx, const EventView& ev, pml_fmt::TextStyle style);

// The category of an event ("Read", "Write", "Read Metadata", "Write
// Metadata" or empty). Matched text is the category table's entry for the
// class and operation; shown text refines it from the payload (a new registry
// key, a created, overwritten, renamed or deleted file, a directory query, a
// file-system control code). The text lives as long as the name tables.
std::string_view event_category(const ScanContext& ctx, const EventView& ev, pml_fmt::TextStyle style);

// The flat JSON object text of an event's "detail" value; "{}" when nothing
// applies. Rows and filter use the same text.
std::string extract_detail_json(const ScanContext& ctx, const EventView& ev);

// Process fields by field id (see pml_pre::FieldId).
std::string_view get_proc_str(const PmlProcessInfo& pi, int fid);
int64_t get_proc_int(const PmlProcessInfo& pi, int fid);
inline bool is_process_str_field(int fid) {
    return fid == pml_pre::FID_PROCESS_NAME || (fid >= pml_pre::FID_IMAGE_PATH && fid <= pml_pre::FID_INTEGRITY);
}

}  // namespace nimbrel
