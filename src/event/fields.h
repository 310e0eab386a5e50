// The filter vocabulary (fields, operators) and the converters of leaf values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "names/name_tables.h"
#include "text/ascii.h"
#include "text/time.h"

namespace nimbrel {

// What one batch of events may take, in bytes, on every path that reads
// events in batches (a column scan's batches held ahead together, see
// ColumnScan): large enough to keep the cost per batch small, small enough
// that no log, however crafted, makes a batch take gigabytes.
inline constexpr int64_t kDefaultBatchBytes = int64_t{48} << 20;

namespace pml_pre {

enum FieldId : int32_t {
    FID_EVENT_INDEX = 0,
    FID_EVENT_CLASS = 1,
    FID_OPERATION_EXACT = 2,
    FID_OPERATION_REGEX = 3,
    FID_DURATION = 4,
    FID_TIMESTAMP = 5,
    FID_RESULT_EXACT = 6,
    FID_RESULT_REGEX = 7,
    FID_TID = 8,
    FID_PROCESS_INDEX = 20,
    FID_PROCESS_NAME = 21,
    FID_PID = 22,
    FID_PARENT_PID = 23,
    FID_IMAGE_PATH = 24,
    FID_COMMAND_LINE = 25,
    FID_USER = 26,
    FID_COMPANY = 27,
    FID_VERSION = 28,
    FID_DESCRIPTION = 29,
    FID_INTEGRITY = 30,
    FID_SESSION = 31,
    FID_AUTHENTICATION_ID = 32,
    FID_VIRTUALIZED = 33,
    FID_IS_64_BIT = 34,
    FID_PATH = 40,
    FID_CATEGORY = 41,
    FID_DETAIL = 42,
    FID_STACKTRACE = 50,
};

enum FieldCategory : int32_t {
    CAT_DIRECT_HEADER = 0,
    CAT_PROCESS = 1,
    CAT_DETAIL = 2,
    CAT_STACKTRACE = 3,
};

enum OpId : int32_t {
    OP_ID_EQ = 0,
    OP_ID_NE = 1,
    OP_ID_LT = 2,
    OP_ID_LE = 3,
    OP_ID_GE = 4,
    OP_ID_GT = 5,
    OP_ID_REGEX = 6,
};

struct FieldMeta {
    int field_id = 0;
    bool filterable = false;
    bool allows_comparison = false;
    bool allows_regex = false;
};

const std::unordered_map<std::string, FieldMeta>& field_registry();
const FieldMeta* get_field_meta(const std::string& name);
FieldCategory get_field_category(int fid);
int parse_operator(const std::string& op);

std::string trim(const std::string& s);
std::string to_upper(const std::string& s);

const std::unordered_map<std::string, int>& event_class_name_to_value();
int convert_event_class(const std::string& value);
int64_t convert_duration_to_ticks(const std::string& value);
uint64_t convert_timestamp_to_filetime(const std::string& value, int tz_offset_seconds);
int64_t convert_int(const std::string& value);
uint64_t convert_authentication_id(const std::string& value);
int convert_bool(const std::string& value);

// Upper-cased name -> every code that carries it. A few names belong to more
// than one code ("BAD NETWORK PATH" is two result codes); an exact-name
// filter has to accept all of them, as the regular expression would.
using OpNameMap = std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint32_t>>>;
using ResultNameMap = std::unordered_map<std::string, std::vector<uint32_t>>;
OpNameMap build_op_name_to_value(const NameLut& op_lut);
ResultNameMap build_result_name_to_code(const NameLut& err_lut);

// Pattern analysers: regular expressions that are really exact names or
// plain substrings.
std::optional<std::string> is_exact_regex(const std::string& pattern);
std::optional<std::vector<std::string>> is_multi_exact_regex(const std::string& pattern);
std::optional<std::vector<std::string>> is_multi_substring(const std::string& pattern);

bool ci_contains(std::string_view haystack, std::string_view needle);
bool ci_contains_any(std::string_view haystack, const std::vector<std::string>& needles);

}  // namespace pml_pre

}  // namespace nimbrel
