// Which column each field name gives, and the rule for texts that are not
// valid UTF-8.
#include <string>
#include <string_view>
#include <vector>

#include "columns/columns.h"
#include "event/fields.h"

namespace nimbrel {

// ---------------------------------------------------------------- fields

std::vector<ColumnField> column_fields(const std::vector<std::string>& names, bool as_text) {
    using namespace pml_pre;
    static const std::unordered_map<std::string, ColumnKind> kinds = {
        {"event_index", COL_EVENT_INDEX},
        {"timestamp", COL_TIMESTAMP},
        {"timestamp_filetime", COL_TIMESTAMP_FILETIME},
        {"time_of_day", COL_TIME_OF_DAY},
        {"event_class", COL_EVENT_CLASS},
        {"operation", COL_OPERATION},
        {"result", COL_RESULT},
        {"category", COL_CATEGORY},
        {"duration", COL_DURATION},
        {"tid", COL_TID},
        {"process_index", COL_PROCESS_INDEX},
        {"pid", COL_PID},
        {"parent_pid", COL_PARENT_PID},
        {"session", COL_SESSION},
        {"process_name", COL_PROCESS_TEXT},
        {"user", COL_PROCESS_TEXT},
        {"company", COL_PROCESS_TEXT},
        {"version", COL_PROCESS_TEXT},
        {"description", COL_PROCESS_TEXT},
        {"integrity", COL_PROCESS_TEXT},
        {"image_path", COL_PROCESS_LONG_TEXT},
        {"command_line", COL_PROCESS_LONG_TEXT},
        {"authentication_id", COL_AUTHENTICATION_ID},
        {"virtualized", COL_VIRTUALIZED},
        {"is_64_bit", COL_IS_64_BIT},
        {"path", COL_PATH},
        {"detail", COL_DETAIL},
        {"stacktrace", COL_STACKTRACE},
    };
    std::vector<ColumnField> out{{"event_index", COL_EVENT_INDEX, FID_EVENT_INDEX}};
    for (const auto& name : names) {
        auto it = kinds.find(name);
        if (it == kinds.end()) throw std::invalid_argument("unknown column field '" + name + "'");
        if (it->second == COL_EVENT_INDEX) continue;
        bool seen = false;
        for (const auto& f : out) seen = seen || f.name == name;
        if (seen) continue;
        const FieldMeta* meta = get_field_meta(name);
        ColumnKind kind = it->second;
        if (as_text && kind == COL_TIMESTAMP) kind = COL_TIMESTAMP_TEXT;
        if (as_text && kind == COL_DURATION) kind = COL_DURATION_TEXT;
        out.push_back({name, kind, meta ? meta->field_id : -1});
    }
    return out;
}

// ---------------------------------------------------------------- texts

namespace {

// Length of the valid UTF-8 sequence at p (strict: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
size_t utf8_sequence(const uint8_t* p, size_t left) {
    const uint8_t c = p[0];
    if (c < 0x80) return 1;
    auto cont = [&](size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;
        if (c == 0xED && p[1] > 0x9F) return 0;  // a surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;
        if (c == 0xF4 && p[1] > 0x8F) return 0;
        return 4;
    }
    return 0;
}

bool is_surrogate_sequence(const uint8_t* p, size_t left) {
    return left >= 3 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xBF && (p[2] & 0xC0) == 0x80;
}

void append_u_escape(std::string& out, unsigned code, bool in_json_string) {
    static const char hex[] = "0123456789abcdef";
    if (in_json_string) out.push_back('\\');
    const char esc[6] = {'\\',          'u', hex[(code >> 12) & 15], hex[(code >> 8) & 15], hex[(code >> 4) & 15],
                         hex[code & 15]};
    out.append(esc, 6);
}

}  // namespace

bool append_utf8_escaped(std::string& out, const char* data, size_t size, bool in_json_string) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    size_t i = 0;
    // Plain ASCII, by far the common case, is copied as it is.
    while (i < size && p[i] < 0x80) ++i;
    if (i == size) {
        out.append(data, size);
        return false;
    }
    bool valid = true, surrogates_only = true;
    for (size_t k = i; k < size;) {
        const size_t n = utf8_sequence(p + k, size - k);
        if (n) {
            k += n;
        } else if (is_surrogate_sequence(p + k, size - k)) {
            valid = false;
            k += 3;
        } else {
            valid = surrogates_only = false;
            break;
        }
    }
    if (valid) {
        out.append(data, size);
        return false;
    }
    out.append(data, i);
    for (size_t k = i; k < size;) {
        const size_t n = utf8_sequence(p + k, size - k);
        if (n) {
            out.append(data + k, n);
            k += n;
        } else if (surrogates_only) {  // a surrogate sequence, by the pass above
            append_u_escape(out, 0xD000u | ((p[k + 1] & 0x3Fu) << 6) | (p[k + 2] & 0x3Fu), in_json_string);
            k += 3;
        } else {
            append_u_escape(out, 0xDC00u | p[k], in_json_string);
            k += 1;
        }
    }
    return true;
}

}  // namespace nimbrel
