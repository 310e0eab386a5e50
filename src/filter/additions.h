// Filter fields and leaves beyond the field registry, in one place: the
// detail as shown ("detail_text"), the fields of an event's parent process
// ("parent." + a process field), and the "contains" leaf, which tests any
// of several text fields for any of several texts. The registry itself and
// read_events_batch do not know these names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "event/fields.h"

namespace nimbrel {

namespace pml_pre {

// Outside every range of the registry's numbering (get_field_category
// gives it no category of its own: the compiler handles it first).
inline constexpr int FID_DETAIL_TEXT = 60;

inline constexpr std::string_view kDetailTextField = "detail_text";
inline constexpr std::string_view kParentPrefix = "parent.";
// The leaf [FIELDS, "contains", TEXTS]: FIELDS a text field or a list of
// them, TEXTS a text or a list; true when any field contains any text,
// ignoring ASCII case.
inline constexpr std::string_view kContainsOperator = "contains";

// A field a leaf may name: its registry entry (or that of detail_text), and
// whether it is read from the event's parent process.
struct FilterField {
    const FieldMeta* meta = nullptr;  // null: no such field
    bool of_parent = false;
};

// Registry names, "detail_text", and "parent." followed by the name of a
// filterable process field of the registry.
FilterField filter_field(const std::string& name);

}  // namespace pml_pre

}  // namespace nimbrel
