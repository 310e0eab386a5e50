// Decoded records of a PML log: file header, processes and modules, and the
// common 52-byte event record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bytes/span.h"
#include "bytes/utf16.h"
#include "text/numbers.h"

namespace nimbrel {

struct PmlHeader {
    static constexpr int SIZE = 936;

    uint32_t version = 0;
    bool is_64bit = false;
    std::string computer_name;
    std::string system_root;
    uint32_t number_of_events = 0;
    uint64_t events_offset = 0;
    uint64_t events_offsets_array_offset = 0;
    uint64_t process_table_offset = 0;
    uint64_t strings_table_offset = 0;
    uint64_t icon_table_offset = 0;
    uint32_t windows_major_number = 0;
    uint32_t windows_minor_number = 0;
    uint32_t windows_build_number = 0;
    uint32_t windows_build_number_after_decimal = 0;
    std::string service_pack_name;
    uint32_t number_of_logical_processors = 0;
    uint64_t ram_memory_size = 0;
    uint64_t header_size = 0;
    uint64_t hosts_and_ports_tables_offset = 0;
};

// Process and module texts are views into the reader's text pool
// (PmlReader::texts()): a text that many records name is stored once, however
// often a crafted table repeats it. They stay valid while the reader is open.
struct PmlModuleInfo {
    uint64_t base_address = 0;
    uint32_t size = 0;
    std::string_view path;
    std::string_view version;
    std::string_view company;
    std::string_view description;
    uint32_t timestamp = 0;
};

struct PmlProcessInfo {
    uint32_t process_index = 0;
    uint32_t process_id = 0;
    uint32_t parent_process_id = 0;
    uint32_t parent_process_index = 0;
    uint64_t authentication_id = 0;
    uint32_t session_number = 0;
    uint64_t start_time = 0;
    uint64_t end_time = 0;
    uint32_t is_virtualized = 0;
    bool is_64bit = false;
    std::string_view integrity;
    std::string_view user;
    std::string_view process_name;
    std::string_view image_path;
    std::string_view command_line;
    std::string_view company;
    std::string_view version;
    std::string_view description;
    std::vector<PmlModuleInfo> modules;
};

// Offsets of the common event record.
namespace pml_evt {
constexpr int64_t RECORD_SIZE = 52;
constexpr int OFF_PROCESS_INDEX = 0;
constexpr int OFF_TID = 4;
constexpr int OFF_EVENT_CLASS = 8;
constexpr int OFF_OPERATION = 12;
constexpr int OFF_DURATION = 20;
constexpr int OFF_TIMESTAMP = 28;
constexpr int OFF_RESULT = 36;
constexpr int OFF_STACK_DEPTH = 40;
constexpr int OFF_DETAILS_SIZE = 44;
constexpr int OFF_EXTRA_OFFSET = 48;

constexpr uint32_t CLASS_PROCESS = 1;
constexpr uint32_t CLASS_REGISTRY = 2;
constexpr uint32_t CLASS_FILESYSTEM = 3;
constexpr uint32_t CLASS_PROFILING = 4;
constexpr uint32_t CLASS_NETWORK = 5;
}  // namespace pml_evt

// Where the parts of an event lie, counted from the start of the file: the
// call stack follows the 52-byte record, one pointer-sized address a frame,
// and the details payload follows the stack. Every reader of an event takes
// these positions from here.
inline int64_t event_frame_offset(int64_t event_offset, int64_t frame, int pvoid_size) {
    return event_offset + pml_evt::RECORD_SIZE + frame * pvoid_size;
}
inline int64_t event_details_offset(int64_t event_offset, uint16_t stack_depth, int pvoid_size) {
    return event_frame_offset(event_offset, stack_depth, pvoid_size);
}

// One event located in the mapping: the decoded common record and where its
// payload lies. `details` is empty unless the whole payload lies inside the
// file. This is the one decoder of the record; rows, filter scans and cost
// estimates all read events through it.
struct EventView {
    ByteSpan record;  // the 52-byte common record, for reads by field offset
    int64_t offset = 0;
    uint32_t process_index = 0;
    uint32_t tid = 0;
    uint32_t event_class = 0;
    uint16_t operation = 0;
    uint64_t duration = 0;
    uint64_t timestamp = 0;
    uint32_t result = 0;
    uint16_t stack_depth = 0;
    uint32_t details_size = 0;
    uint32_t extra_offset = 0;
    int64_t details_offset = 0;  // see event_details_offset
    ByteSpan details;
};

// The payload of an event, or an empty span when it is absent or does not lie
// inside the file.
inline ByteSpan event_details(const ByteSpan& file, int64_t details_offset, uint32_t details_size) {
    if (details_size == 0) return {};
    return file.sub(details_offset, details_size);
}

// The extra details block at event offset + x: a 16-bit count N followed by N
// bytes. Sets avail to the bytes from the data to the end of the file.
inline ByteSpan event_extra(const ByteSpan& file, int64_t event_offset, uint32_t x, int64_t& avail) {
    avail = -1;
    if (x == 0) return {};
    int64_t pos = event_offset + static_cast<int64_t>(x);
    if (!file.fits(pos, 2)) return {};
    uint16_t n = file.u16(pos);
    if (n == 0 || !file.fits(pos + 2, n)) return {};
    avail = file.size - pos - 2;
    return ByteSpan(file.data + pos + 2, n);
}

// The timestamp of the event at offset e, read alone (the narrowing of
// filter ranges reads nothing else). False when the record does not lie
// inside the file.
inline bool read_event_timestamp(const ByteSpan& file, int64_t e, uint64_t& ts) {
    if (!file.fits(e, pml_evt::RECORD_SIZE)) return false;
    ts = rd_u64(file.data + e + pml_evt::OFF_TIMESTAMP);
    return true;
}

// Decodes the common record at offset e. Returns false when the record does
// not lie inside the file.
inline bool read_event_view(const ByteSpan& file, int64_t e, int pvoid_size, EventView& ev) {
    if (!file.fits(e, pml_evt::RECORD_SIZE)) return false;
    // The whole record is inside, so its fields are plain loads (this runs
    // once per event of every scan).
    const uint8_t* r = file.data + e;
    ev.record = ByteSpan(r, pml_evt::RECORD_SIZE);
    ev.offset = e;
    ev.process_index = rd_u32(r + pml_evt::OFF_PROCESS_INDEX);
    ev.tid = rd_u32(r + pml_evt::OFF_TID);
    ev.event_class = rd_u32(r + pml_evt::OFF_EVENT_CLASS);
    ev.operation = rd_u16(r + pml_evt::OFF_OPERATION);
    ev.duration = rd_u64(r + pml_evt::OFF_DURATION);
    ev.timestamp = rd_u64(r + pml_evt::OFF_TIMESTAMP);
    ev.result = rd_u32(r + pml_evt::OFF_RESULT);
    ev.stack_depth = rd_u16(r + pml_evt::OFF_STACK_DEPTH);
    ev.details_size = rd_u32(r + pml_evt::OFF_DETAILS_SIZE);
    ev.extra_offset = rd_u32(r + pml_evt::OFF_EXTRA_OFFSET);
    ev.details_offset = event_details_offset(e, ev.stack_depth, pvoid_size);
    ev.details = event_details(file, ev.details_offset, ev.details_size);
    return true;
}

}  // namespace nimbrel
