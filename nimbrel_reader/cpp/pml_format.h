// Display texts of the common event record's values.
#pragma once

#include <cstdint>
#include <string>

#include "pml_consts.h"

namespace pml_fmt {

constexpr uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ULL;

std::string format_timestamp(uint64_t ticks, int tz_offset_seconds);
std::string format_event_class(uint32_t event_class);
std::string format_operation(uint32_t event_class, uint16_t operation, int sub_operation, bool op_has_sub_ops,
                             const std::string* protocol, const NameLut& op_lut, const NameLut& sub_op_lut);
std::string format_result(uint32_t result, const NameLut& err_lut);
// False when the result's name is empty: such an operation has not completed
// and its duration is shown empty.
bool duration_is_shown(uint32_t result, const NameLut& err_lut);
std::string format_duration(uint64_t duration, uint32_t result, const NameLut& err_lut);
std::string format_auth_id(uint64_t auth_id);

}  // namespace pml_fmt
