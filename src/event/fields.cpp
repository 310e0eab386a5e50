/*
 * Describes the filter's fields by name and turns operand texts into the values compared: event
 * classes, durations in ticks, timestamps as FILETIME, integers, authentication ids and booleans.
 * The operation and result name tables become upper-cased maps from name to sorted code lists.
 * Regex patterns are tested for shapes that reduce to exact names or plain substrings, which
 * ci_contains and ci_contains_any then match with ASCII case folding. The registry and class map
 * are function-local statics, built once on first use and only read after that.
 */
#include "event/fields.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace nimbrel {

namespace pml_pre {

// Each entry maps a field name to its field id and three flags.
const std::unordered_map<std::string, FieldMeta>& field_registry() {
    static const std::unordered_map<std::string, FieldMeta> registry = {
        {"event_index", {FID_EVENT_INDEX, true, true, false}},
        {"event_class", {FID_EVENT_CLASS, true, true, false}},
        {"operation", {FID_OPERATION_REGEX, true, false, true}},
        {"duration", {FID_DURATION, true, true, false}},
        {"timestamp", {FID_TIMESTAMP, true, true, false}},
        {"result", {FID_RESULT_REGEX, true, false, true}},
        {"tid", {FID_TID, true, true, false}},
        {"process_index", {FID_PROCESS_INDEX, false, false, false}},
        {"process_name", {FID_PROCESS_NAME, true, false, true}},
        {"pid", {FID_PID, true, true, false}},
        {"parent_pid", {FID_PARENT_PID, true, true, false}},
        {"image_path", {FID_IMAGE_PATH, true, false, true}},
        {"command_line", {FID_COMMAND_LINE, true, false, true}},
        {"user", {FID_USER, true, false, true}},
        {"company", {FID_COMPANY, true, false, true}},
        {"version", {FID_VERSION, true, false, true}},
        {"description", {FID_DESCRIPTION, true, false, true}},
        {"integrity", {FID_INTEGRITY, true, false, true}},
        {"session", {FID_SESSION, true, true, false}},
        {"authentication_id", {FID_AUTHENTICATION_ID, true, true, false}},
        {"virtualized", {FID_VIRTUALIZED, true, true, false}},
        {"is_64_bit", {FID_IS_64_BIT, true, true, false}},
        {"path", {FID_PATH, true, false, true}},
        {"category", {FID_CATEGORY, true, false, true}},
        {"detail", {FID_DETAIL, true, false, true}},
        {"stacktrace", {FID_STACKTRACE, false, false, false}},
    };
    return registry;
}

// Null for an unknown name; the pointer stays valid for the program's life because the registry is
// never modified.
const FieldMeta* get_field_meta(const std::string& name) {
    const auto& reg = field_registry();
    auto it = reg.find(name);
    return it == reg.end() ? nullptr : &it->second;
}

// Ids 0 to 8 are header fields, 20 to 34 process fields and 40 to 42 detail fields; any other id,
// including negative ones and gaps such as 9 to 19, falls through to CAT_STACKTRACE.
FieldCategory get_field_category(int fid) {
    if (fid >= 0 && fid <= 8) return CAT_DIRECT_HEADER;
    if (fid >= 20 && fid <= 34) return CAT_PROCESS;
    if (fid >= 40 && fid <= 42) return CAT_DETAIL;
    return CAT_STACKTRACE;
}

// Any other text gives -1, including an operator with surrounding blanks, since nothing is trimmed
// here.
int parse_operator(const std::string& op) {
    if (op == "==") return OP_ID_EQ;
    if (op == "!=") return OP_ID_NE;
    if (op == "<") return OP_ID_LT;
    if (op == "<=") return OP_ID_LE;
    if (op == ">=") return OP_ID_GE;
    if (op == ">") return OP_ID_GT;
    if (op == "regex") return OP_ID_REGEX;
    return -1;
}

std::string trim(const std::string& s) { return std::string(trim_blanks(s)); }

std::string to_upper(const std::string& s) {
    // ASCII letters only, as toupper does in the C locale, whatever locale
    // the host process has set.
    std::string out(s);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

const std::unordered_map<std::string, int>& event_class_name_to_value() {
    static const std::unordered_map<std::string, int> map = {
        {"Unknown", 0}, {"Process", 1}, {"Registry", 2}, {"File System", 3}, {"Profiling", 4}, {"Network", 5},
    };
    return map;
}

// Names match after trimming but case-sensitively, so "process" falls through to the numeric parse
// and fails; trailing text after the digits is ignored, so "3x" gives 3.
int convert_event_class(const std::string& value) {
    const auto& map = event_class_name_to_value();
    auto it = map.find(trim(value));
    if (it != map.end()) return it->second;
    // Like std::stoi: leading blanks and a sign, stops at the first non-digit,
    // at least one digit, must fit an int.
    const char* s = value.c_str();
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // -1 is the error value, so a literal "-1" cannot be told apart from a failure.
    if (end == s || errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
    return static_cast<int>(v);
}

int64_t convert_duration_to_ticks(const std::string& value) {
    const char* s = value.c_str();
    char* end = nullptr;
    errno = 0;
    // For example "0.5" gives half of TICKS_PER_SECOND; trailing text is ignored and negative
    // values pass through.
    double d = std::strtod(s, &end);
    if (end == s || errno == ERANGE) return -1;
    const double ticks = d * static_cast<double>(TICKS_PER_SECOND);
    // Truncation of a value outside int64 is undefined; such a text is as
    // unusable as one that does not parse.
    if (!(ticks > -9223372036854775808.0 && ticks < 9223372036854775808.0)) return -1;
    return static_cast<int64_t>(ticks);
}

uint64_t convert_timestamp_to_filetime(const std::string& value, int tz_offset_seconds) {
    std::istringstream in(value);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char sep = 0;
    // Any single character separates the six numbers, so both dash-colon and slash-space forms
    // parse; fewer than six numbers return 0, and the integer read of seconds stops at a '.'.
    if (!(in >> year >> sep >> month >> sep >> day >> sep >> hour >> sep >> minute >> sep >> second)) return 0;
    // The calendar record takes year - 1900 and month - 1; values so small
    // that those overflow an int name no time at all.
    if (year < INT_MIN + 1900 || month < INT_MIN + 1) return 0;

    // The fraction is taken only when a 'T' is present: the text from the first '.' after it, cut
    // at '+', '-' or 'Z' and prefixed with 0, is parsed, so ".25Z" becomes "0.25". With a space
    // separator the fraction is dropped.
    double fraction = 0.0;
    const size_t t_pos = value.find('T');
    if (t_pos != std::string::npos) {
        const size_t dot = value.find('.', t_pos);
        if (dot != std::string::npos) {
            std::string frac("0");
            frac.append(value, dot, std::string::npos);
            const size_t cut = frac.find_first_of("+-Z", 1);
            if (cut != std::string::npos) frac.resize(cut);
            const char* s = frac.c_str();
            char* end = nullptr;
            double f = std::strtod(s, &end);
            fraction = end == s ? 0.0 : f;
        }
    }

    struct tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC and normalizes out-of-range values; a result of -1 is treated
    // as failure.
    const time_t secs = timegm(&tm);
    if (secs == static_cast<time_t>(-1)) return 0;
    // Subtracting the offset turns the text's local time into UTC: with 3600, a text reading 01:00
    // becomes 00:00 UTC.
    const int64_t local = static_cast<int64_t>(secs) - tz_offset_seconds;
    double frac_ticks = fraction * static_cast<double>(TICKS_PER_SECOND);
    // An out-of-range fraction is dropped to 0 rather than converted, since converting it to int64
    // would be undefined.
    if (!(frac_ticks > -9.2e18 && frac_ticks < 9.2e18)) frac_ticks = 0.0;
    // Unsigned arithmetic: a date before 1601 wraps as the 64-bit FILETIME would.
    return static_cast<uint64_t>(local) * TICKS_PER_SECOND + static_cast<uint64_t>(static_cast<int64_t>(frac_ticks)) +
           FILETIME_UNIX_EPOCH;
}

int64_t convert_int(const std::string& value) {
    const std::string t = trim(value);
    const char* s = t.c_str();
    char* end = nullptr;
    errno = 0;
    // A "0x" prefix with at least one more character selects hex, allowing values up to UINT64_MAX
    // that wrap to negative int64; a bare "0x" parses as decimal 0. Trailing text is ignored, and
    // -1 is also the error value.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        unsigned long long v = std::strtoull(s, &end, 16);
        if (end == s || errno == ERANGE) return -1;
        return static_cast<int64_t>(v);
    }
    long long v = std::strtoll(s, &end, 10);
    if (end == s || errno == ERANGE) return -1;
    return v;
}

uint64_t convert_authentication_id(const std::string& value) {
    const std::string t = trim(value);
    const size_t colon = t.find(':');
    // Without a colon the text is an integer, and its -1 error becomes UINT64_MAX, the same as the
    // colon form's errors.
    if (colon == std::string::npos) return static_cast<uint64_t>(convert_int(t));
    // Both halves are parsed as hex, high then low, so "0:3e7" gives 0x3e7.
    const std::string hi_s = t.substr(0, colon), lo_s = t.substr(colon + 1);
    char* end = nullptr;
    errno = 0;
    unsigned long long hi = std::strtoull(hi_s.c_str(), &end, 16);
    if (end == hi_s.c_str() || errno == ERANGE) return UINT64_MAX;
    errno = 0;
    unsigned long long lo = std::strtoull(lo_s.c_str(), &end, 16);
    if (end == lo_s.c_str() || errno == ERANGE) return UINT64_MAX;
    return (static_cast<uint64_t>(hi) << 32) | static_cast<uint64_t>(lo);
}

int convert_bool(const std::string& value) {
    // Case-insensitive after trimming; anything other than true, false, 1 or 0 gives -1.
    const std::string u = to_upper(trim(value));
    if (u == "TRUE" || u == "1") return 1;
    if (u == "FALSE" || u == "0") return 0;
    return -1;
}

namespace {

template <typename Map, typename Value>
void add_code(Map& map, const std::string& name, const Value& value) {
    // Creates the entry on first use and appends value only if not already listed, so several keys
    // with one name keep distinct codes.
    auto& codes = map[name];
    if (std::find(codes.begin(), codes.end(), value) == codes.end()) codes.push_back(value);
}

// Codes in ascending order, so that the result does not depend on the
// iteration order of the name tables.
template <typename Map>
void sort_codes(Map& map) {
    for (auto& [name, codes] : map) std::sort(codes.begin(), codes.end());
}

}  // namespace

OpNameMap build_op_name_to_value(const NameLut& op_lut) {
    OpNameMap map;
    for (const auto& [key, name] : op_lut) {
        // key >> 16 and the low 16 bits form the pair, e.g. key 0x00030005 gives (3, 5).
        const std::pair<uint32_t, uint32_t> value{key >> 16, key & 0xFFFFu};
        const std::string upper = to_upper(name);
        // Names with spaces are also filed under an underscored form, so "READ FILE" and
        // "READ_FILE" find the same codes.
        std::string underscored = upper;
        for (char& c : underscored)
            if (c == ' ') c = '_';
        add_code(map, upper, value);
        if (underscored != upper) add_code(map, underscored, value);
    }
    sort_codes(map);
    return map;
}

ResultNameMap build_result_name_to_code(const NameLut& err_lut) {
    ResultNameMap map;
    for (const auto& [code, name] : err_lut)
        if (!name.empty()) add_code(map, to_upper(name), code);
    sort_codes(map);
    return map;
}

namespace {

bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ' ';
}

// The parts of a text split at every '|'.
std::vector<std::string> split_bars(const std::string& s) {
    // Always yields at least one part; edge or doubled bars yield empty parts, e.g. "a|" gives "a"
    // and "".
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t bar = s.find('|', start);
        if (bar == std::string::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, bar - start));
        start = bar + 1;
    }
}

}  // namespace

std::optional<std::string> is_exact_regex(const std::string& pattern) {
    // Accepts only ^name$ with at least one character between the anchors, each a letter, digit,
    // underscore or space; "^Read File$" gives "Read File", while "^Read.*$" is rejected.
    if (pattern.size() <= 2 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
    for (size_t i = 1; i + 1 < pattern.size(); ++i)
        if (!is_name_char(pattern[i])) return std::nullopt;
    return pattern.substr(1, pattern.size() - 2);
}

std::optional<std::vector<std::string>> is_multi_exact_regex(const std::string& pattern) {
    // Every bar-separated part must be anchored on its own, e.g. "^A$|^B$" gives A and B; a
    // pattern without a bar is one part and is rejected, and "^(A|B)$" fails because its parts are
    // not anchored on both ends.
    if (pattern.size() <= 2) return std::nullopt;
    std::vector<std::string> parts = split_bars(pattern);
    if (parts.size() < 2) return std::nullopt;
    std::vector<std::string> names;
    names.reserve(parts.size());
    for (const auto& part : parts) {
        auto name = is_exact_regex(part);
        if (!name) return std::nullopt;
        names.push_back(std::move(*name));
    }
    return names;
}

std::optional<std::vector<std::string>> is_multi_substring(const std::string& pattern) {
    if (pattern.empty()) return std::nullopt;
    static constexpr std::string_view kMeta = "$()*+.?[]\\^{}";
    // Any listed metacharacter rejects the pattern, so '|' is the only special character left; an
    // empty part, as in "a||b" or a trailing bar, is rejected because an empty alternative would
    // match everything. A pattern without a bar yields one part.
    if (pattern.find_first_of(kMeta) != std::string::npos) return std::nullopt;
    std::vector<std::string> parts = split_bars(pattern);
    for (const auto& part : parts)
        if (part.empty()) return std::nullopt;
    return parts;
}

// Compares at every start position with ASCII lowercasing; an empty needle matches any haystack,
// even an empty one.
bool ci_contains(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > haystack.size()) return false;
    const size_t last = haystack.size() - needle.size();
    for (size_t i = 0; i <= last; ++i) {
        size_t k = 0;
        while (k < needle.size() && ascii_lower(haystack[i + k]) == ascii_lower(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

bool ci_contains_any(std::string_view haystack, const std::vector<std::string>& needles) {
    for (const auto& needle : needles) {
        // An empty needle matches at once, as in ci_contains; the size check only skips calls that
        // would return false anyway.
        if (needle.empty()) return true;
        if (needle.size() > haystack.size()) continue;
        if (ci_contains(haystack, needle)) return true;
    }
    return false;
}

}  // namespace pml_pre

}  // namespace nimbrel
