// Display texts of the common event record's values.
#pragma once

#include <cstdint>
#include <string>

#include "names/name_tables.h"
#include "text/ascii.h"
#include "text/time.h"
#include "log/records.h"

namespace nimbrel {

namespace pml_fmt {

std::string format_timestamp(uint64_t ticks, int tz_offset_seconds);
std::string format_event_class(uint32_t event_class);

// Which text of an event a caller wants: the one rows show, or the one the
// filter matches patterns against. They differ only where a function below
// says so.
enum class TextStyle { Shown, Matched };

// The operation text of the event ev of the mapped file: the operation's name;
// for a file-system operation with sub-operations, the name of the
// sub-operation in the first payload byte ("<Unknown>" for one without a
// name); "TCP " or "UDP " before a network operation, by bit 2 of the first
// payload byte; "<Unknown: N>" for an operation without a name. Matched text
// differs in two ways: sub-operation 0 gives the operation's own name even
// where it has a name of its own (PlugAndPlay's StartDevice), and an
// operation without a name carries no protocol.
void append_operation(std::string& out, const EventView& ev, const ByteSpan& file, TextStyle style,
                      const NameLut& op_lut, const NameLut& sub_op_lut);
std::string format_operation(const EventView& ev, const ByteSpan& file, TextStyle style, const NameLut& op_lut,
                             const NameLut& sub_op_lut);
// The result's name (empty for 0x103), or "0x" and its upper-case hex digits.
// Rows and filter use the same text.
void append_result(std::string& out, uint32_t result, const NameLut& err_lut);
std::string format_result(uint32_t result, const NameLut& err_lut);
// False when the result's name is empty: such an operation has not completed
// and its duration is shown empty.
bool duration_is_shown(uint32_t result, const NameLut& err_lut);
std::string format_duration(uint64_t duration, uint32_t result, const NameLut& err_lut);
std::string format_auth_id(uint64_t auth_id);

}  // namespace pml_fmt

}  // namespace nimbrel
