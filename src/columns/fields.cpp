// Which column each field name gives, and the rule for texts that are not
// valid UTF-8.
#include <string>
#include <string_view>
#include <vector>

#include "columns/columns.h"
#include "event/fields.h"
#include "text/utf8.h"

namespace nimbrel {

// ---------------------------------------------------------------- fields

std::vector<ColumnField> column_fields(const std::vector<std::string>& names, bool as_text) {
    using namespace pml_pre;
    // Several names share one kind (the process texts, image path and command line); the field id
    // set below tells them apart.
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
        {"stack", COL_STACK},
    };
    // "event_index" always leads, so position 0 is the event index whatever order the names come
    // in.
    std::vector<ColumnField> out{{"event_index", COL_EVENT_INDEX, FID_EVENT_INDEX}};
    for (const auto& name : names) {
        auto it = kinds.find(name);
        if (it == kinds.end()) throw std::invalid_argument("unknown column field '" + name + "'");
        // An asked-for "event_index" is dropped: it is already first.
        if (it->second == COL_EVENT_INDEX) continue;
        // Duplicates are judged by name, not kind: {"pid","pid","user","company"} gives
        // event_index, pid, user, company.
        bool seen = false;
        for (const auto& f : out) seen = seen || f.name == name;
        if (seen) continue;
        const FieldMeta* meta = get_field_meta(name);
        ColumnKind kind = it->second;
        // With as_text only timestamp and duration change kind; every other column keeps its typed
        // layout.
        if (as_text && kind == COL_TIMESTAMP) kind = COL_TIMESTAMP_TEXT;
        if (as_text && kind == COL_DURATION) kind = COL_DURATION_TEXT;
        // A name without registry metadata gets field id -1.
        out.push_back({name, kind, meta ? meta->field_id : -1});
    }
    return out;
}

// ---------------------------------------------------------------- texts

bool append_utf8_escaped(std::string& out, const char* data, size_t size, bool in_json_string) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    size_t i = 0;
    // Plain ASCII, by far the common case, is copied as it is.
    while (i < size && p[i] < 0x80) ++i;
    // Only the bytes after the ASCII prefix are checked, and only when such bytes exist.
    const Utf8Faults faults = i == size ? Utf8Faults::NONE : utf8_faults(data + i, size - i);
    if (faults == Utf8Faults::NONE) {
        out.append(data, size);
        return false;
    }
    // The ASCII prefix is already known good; the rest is walked one sequence at a time.
    out.append(data, i);
    for (size_t k = i; k < size;) {
        // A zero length means no valid sequence starts at k, so one of the two escapes below
        // applies.
        const size_t n = utf8_sequence(p + k, size - k);
        if (n) {
            out.append(data + k, n);
            k += n;
        } else if (faults == Utf8Faults::SURROGATES) {  // a surrogate sequence, by utf8_faults
            if (in_json_string) out.push_back('\\');    // the escape stays text inside a JSON string
            append_u_escape(out, surrogate_code_point(p + k));
            k += 3;
        } else {
            if (in_json_string) out.push_back('\\');
            // One bad byte becomes one escape: byte 0xFF gives code point 0xDCFF.
            append_u_escape(out, 0xDC00u | p[k]);
            k += 1;
        }
    }
    return true;
}

}  // namespace nimbrel
