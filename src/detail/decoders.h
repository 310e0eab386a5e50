// Class decoders: each turns one event's payload (detail, detail_size bytes,
// all inside the mapping) into the flat JSON object text of its "detail"
// value ("{}" when nothing applies).
#pragma once

#include <cstdint>
#include <string>

namespace nimbrel {

std::string extract_process_detail_json(const uint8_t* detail, int detail_size, uint16_t operation, uint32_t tid,
                                        int pvoid_size);
// extra_data/extra_size: the extra details block (nullptr, 0 when absent);
// extra_buf_avail: the bytes from extra_data to the end of the file (-1 when absent).
std::string extract_registry_detail_json(const uint8_t* detail, int detail_size, uint16_t operation,
                                         const uint8_t* extra_data, int extra_size, int64_t extra_buf_avail);
std::string extract_filesystem_detail_json(const uint8_t* detail, int detail_size, uint16_t operation,
                                           const uint8_t* extra_data, int extra_size, int pvoid_size,
                                           int tz_offset_seconds);
std::string extract_profiling_detail_json(const uint8_t* detail, int detail_size);
std::string extract_network_detail_json(const uint8_t* detail, int detail_size, uint16_t operation);

}  // namespace nimbrel
