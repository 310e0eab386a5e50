// Filter leaves: validation and conversion of each leaf's value, with the
// shortcuts for patterns that name operations or results exactly.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.h"
#include "filter/additions.h"
#include "filter/scan.h"
#include "nimbrel_reader.h"

namespace nimbrel {

namespace {

// The exact value of a decimal integer text ("-5", "42"): digits only after an
// optional minus sign, within int64. A Python int reaches the filter as such
// a text, so its value is taken from here rather than through a double.
bool parse_exact_int(const std::string& text, int64_t& out) {
    if (text.empty()) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size()) return false;
    out = v;
    return true;
}

// A double truncated toward zero, when the result fits int64 (NaN does not).
bool truncate_to_int64(double d, int64_t& out) {
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    out = static_cast<int64_t>(d);
    return true;
}

// The number carried by a numeric leaf, truncated toward zero; false when it
// does not fit a signed 64-bit integer.
bool leaf_number(const RawFilterNode& node, int64_t& out) {
    if (parse_exact_int(node.value_str, out)) return true;
    return truncate_to_int64(node.value_num, out);
}

// The codes carried by a name, looked up in upper case; operation names are
// also known with their blanks written as underscores.
template <typename Map>
const typename Map::mapped_type* codes_of_name(const Map& map, const std::string& name, bool underscores) {
    const std::string upper = pml_pre::to_upper(name);
    auto it = map.find(upper);
    if (it == map.end() && underscores) {
        std::string underscored = upper;
        std::replace(underscored.begin(), underscored.end(), ' ', '_');
        it = map.find(underscored);
    }
    return it == map.end() ? nullptr : &it->second;
}

// The code lists of a pattern that names operations or results exactly: one
// name (^Name$) or alternatives of names (^A$|^B$), every one of them in
// `map`. Anything else is left to the regular-expression engine.
template <typename Map>
std::optional<std::vector<const typename Map::mapped_type*>> codes_of_exact_names(const std::string& text,
                                                                                  const Map& map, bool underscores) {
    using Codes = typename Map::mapped_type;
    if (auto name = pml_pre::is_exact_regex(text)) {
        if (const Codes* codes = codes_of_name(map, *name, underscores)) return std::vector<const Codes*>{codes};
    }
    if (auto names = pml_pre::is_multi_exact_regex(text); names && !names->empty()) {
        std::vector<const Codes*> found;
        for (const auto& n : *names) {
            const Codes* codes = codes_of_name(map, n, underscores);
            if (!codes) return std::nullopt;
            found.push_back(codes);
        }
        return found;
    }
    return std::nullopt;
}

}  // namespace

void NimbrelReader::preprocess_leaf(const RawFilterNode& node, int tz_offset_seconds, PreprocessedLeaf& leaf) const {
    using namespace pml_pre;
    ensure_reverse_maps();
    const std::string& field = node.field_name;
    const FilterField named = filter_field(field);
    const FieldMeta* meta = named.meta;
    if (!meta) throw InvalidFilter("Unknown field: '" + field + "'");
    if (!node.field_names.empty() || node.value_is_list)
        throw InvalidFilter("A list of fields or texts needs the operator 'contains', not '" + node.op + "'");
    if (!meta->filterable) throw InvalidFilter("Field '" + field + "' is not filterable");
    const int op_id = parse_operator(node.op);
    if (op_id < 0) throw InvalidFilter("Unknown operator: '" + node.op + "'");
    if ((op_id <= OP_ID_GT && !meta->allows_comparison) || (op_id == OP_ID_REGEX && !meta->allows_regex))
        throw InvalidFilter("Operator '" + node.op + "' not supported for '" + field + "'");

    leaf.field_id = meta->field_id;
    leaf.op_id = op_id;
    leaf.int_value = 0;
    leaf.check_event_class = false;
    leaf.has_regex = false;
    leaf.of_parent = named.of_parent;

    std::string text = node.value_str;
    if (node.value_is_num && text.empty()) {
        int64_t v = 0;
        if (truncate_to_int64(node.value_num, v)) text = std::to_string(v);
    }

    auto invalid_integer = [&] { return InvalidFilter("Invalid integer for '" + field + "': '" + text + "'"); };
    auto set_regex = [&] {
        leaf.str_value = text;
        leaf.has_regex = true;
        // A pattern of plain alternatives is matched by substring tests and
        // never reaches the engine; it is compiled only when it is needed.
        if (!is_multi_substring(text)) leaf.regex = pml_regex::compile(text);
    };

    switch (meta->field_id) {
        case FID_EVENT_CLASS: {
            const int v = convert_event_class(text);
            if (v < 0) throw InvalidFilter("Unknown event_class: '" + text + "'");
            leaf.int_value = v;
            return;
        }
        case FID_OPERATION_REGEX:
            // Exact names become (class, operation) pairs tested on the record.
            if (auto found = codes_of_exact_names(text, op_name_to_value_, true)) {
                leaf.field_id = FID_OPERATION_EXACT;
                leaf.op_id = OP_ID_EQ;
                leaf.check_event_class = true;
                for (const auto* codes : *found)
                    for (const auto& [event_class, operation] : *codes) {
                        leaf.int_values.push_back(operation);
                        leaf.ec_values.push_back(event_class);
                    }
            } else {
                set_regex();
            }
            return;
        case FID_RESULT_REGEX:
            // Exact names become result codes tested on the record.
            if (auto found = codes_of_exact_names(text, result_name_to_code_, false)) {
                leaf.field_id = FID_RESULT_EXACT;
                leaf.op_id = OP_ID_EQ;
                for (const auto* codes : *found)
                    for (const uint32_t code : *codes) leaf.int_values.push_back(code);
            } else {
                set_regex();
            }
            return;
        case FID_DURATION: {
            int64_t ticks = -1;
            if (node.value_is_num) {
                int64_t whole = 0;
                if (parse_exact_int(node.value_str, whole)) {
                    if (__builtin_mul_overflow(whole, static_cast<int64_t>(TICKS_PER_SECOND), &ticks))
                        throw InvalidFilter("Invalid duration: '" + text + "'");
                } else if (!truncate_to_int64(node.value_num * static_cast<double>(TICKS_PER_SECOND), ticks)) {
                    throw InvalidFilter("Invalid duration: '" + text + "'");
                }
            } else {
                ticks = convert_duration_to_ticks(text);
            }
            if (ticks < 0) throw InvalidFilter("Invalid duration: '" + text + "'");
            leaf.int_value = ticks;
            return;
        }
        case FID_TIMESTAMP: {
            const uint64_t ft = convert_timestamp_to_filetime(text, tz_offset_seconds);
            if (ft == 0) throw InvalidFilter("Invalid timestamp: '" + text + "'");
            leaf.int_value = static_cast<int64_t>(ft);
            return;
        }
        case FID_EVENT_INDEX:
        case FID_PID:
        case FID_PARENT_PID:
        case FID_TID:
        case FID_SESSION: {
            int64_t v = -1;
            if (node.value_is_num) {
                if (!leaf_number(node, v)) throw invalid_integer();
            } else {
                v = convert_int(text);
            }
            if (v == -1 && text != "-1") throw invalid_integer();
            leaf.int_value = v;
            return;
        }
        case FID_AUTHENTICATION_ID: {
            int64_t v = 0;
            if (node.value_is_num) {
                if (!leaf_number(node, v)) throw invalid_integer();
            } else {
                v = static_cast<int64_t>(convert_authentication_id(text));
            }
            leaf.int_value = v;
            return;
        }
        case FID_VIRTUALIZED:
        case FID_IS_64_BIT: {
            int v = -1;
            if (node.value_is_bool)
                v = node.value_bool ? 1 : 0;
            else if (node.value_is_num)
                v = node.value_num != 0.0 ? 1 : 0;  // NaN counts as non-zero
            else
                v = convert_bool(text);
            if (v < 0) throw InvalidFilter("Invalid bool for '" + field + "': '" + text + "'");
            leaf.int_value = v;
            return;
        }
        default: set_regex(); return;
    }
}

}  // namespace nimbrel
