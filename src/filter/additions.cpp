// The filter's additions to the registry: detail_text, parent.* fields and
// the "contains" leaf (see additions.h).
#include "filter/additions.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.h"
#include "filter/cancel_poll.h"
#include "filter/scan.h"
#include "nimbrel_reader.h"

namespace nimbrel {

namespace pml_pre {

// The registry is searched first, so a registry name always wins over the two added forms;
// "parent." works only for a filterable field of the process category, and anything else yields a
// null meta.
FilterField filter_field(const std::string& name) {
    // Filterable like the detail JSON: regular expressions and contains.
    static const FieldMeta detail_text{FID_DETAIL_TEXT, true, false, true};
    if (const FieldMeta* meta = get_field_meta(name)) return {meta, false};
    if (name == kDetailTextField) return {&detail_text, false};
    if (name.starts_with(kParentPrefix)) {
        // The prefix is stripped and the rest is looked up in the registry alone, so nested
        // "parent.parent." names and "parent.detail_text" are unknown.
        const FieldMeta* meta = get_field_meta(name.substr(kParentPrefix.size()));
        if (meta && meta->filterable && get_field_category(meta->field_id) == CAT_PROCESS) return {meta, true};
    }
    return {};
}

}  // namespace pml_pre

// Turns a mask over parents into a mask over children: a process is accepted when its parent's
// index is accepted.
ProcessMask parent_process_mask(const std::unordered_map<uint32_t, PmlProcessInfo>& table,
                                const ProcessMask& of_parent) {
    if (table.empty()) return {};
    std::vector<uint32_t> matching;
    uint32_t max_idx = 0;
    for (const auto& [idx, pi] : table) {
        // max_idx spans every index of the table, not only the matches, so a dense mask covers
        // every process.
        max_idx = std::max(max_idx, idx);
        const uint32_t parent = pi.parent_process_index;
        // A process that names itself or no process of the table has no parent.
        if (parent == idx || !table.contains(parent)) continue;
        if (of_parent.accepts(parent)) matching.push_back(idx);
    }
    return mask_of_indices(std::move(matching), max_idx, table.size());
}

// Fields that are event texts become deduplicated kinds in event_texts; process fields are split
// into own and parent lists and are answered once per process through a mask; the texts are stored
// lower-cased.
TreeRule NimbrelReader::compile_contains(const PmlReader& r, const RawFilterNode& node,
                                         const KeepGoing& keep_going) const {
    using namespace pml_pre;
    TreeRule rule;
    rule.type = RULE_CONTAINS_ANY;
    rule.leaf.field_id = -1;  // no field of its own: nothing narrows on it
    rule.leaf.op_id = OP_ID_REGEX;
    const std::vector<std::string> one_field{node.field_name};
    // A list of field names takes precedence over the single field_name.
    const std::vector<std::string>& fields = node.field_names.empty() ? one_field : node.field_names;
    if (fields.empty()) throw InvalidFilter("Operator 'contains' needs at least one field");
    std::vector<int> own_fields, parent_fields;
    for (const std::string& name : fields) {
        const FilterField f = filter_field(name);
        if (!f.meta) throw InvalidFilter("Unknown field: '" + name + "'");
        if (!f.meta->filterable) throw InvalidFilter("Field '" + name + "' is not filterable");
        // contains is accepted only on fields that accept regular expressions.
        if (!f.meta->allows_regex) throw InvalidFilter("Operator '" + node.op + "' not supported for '" + name + "'");
        int kind = RULE_ALWAYS_TRUE;
        switch (f.meta->field_id) {
            case FID_OPERATION_REGEX: kind = RULE_OPERATION_TEXT; break;
            case FID_RESULT_REGEX: kind = RULE_RESULT_TEXT; break;
            case FID_PATH: kind = RULE_PATH_TEXT; break;
            case FID_CATEGORY: kind = RULE_CATEGORY_TEXT; break;
            case FID_DETAIL: kind = RULE_DETAIL_TEXT; break;
            case FID_DETAIL_TEXT: kind = RULE_DETAIL_SHOWN_TEXT; break;
            // Every other field goes to a process list and adds no event text kind.
            default: (f.of_parent ? parent_fields : own_fields).push_back(f.meta->field_id); continue;
        }
        if (std::find(rule.event_texts.begin(), rule.event_texts.end(), kind) == rule.event_texts.end())
            rule.event_texts.push_back(kind);
    }

    // A list value must hold at least one text; a single value_str is used as it stands.
    if (node.value_is_list && node.value_texts.empty())
        throw InvalidFilter("Operator 'contains' needs at least one text");
    const std::vector<std::string> one_text{node.value_str};
    for (const std::string& text : node.value_is_list ? node.value_texts : one_text) {
        std::string folded;
        // Texts and field values are both ASCII-lower-cased, which is how the match ignores case.
        ascii_lower_into(folded, text);
        rule.multi_substrs_folded.push_back(std::move(folded));
    }
    rule.is_multi_substr = true;

    // The process part: a process whose own fields, or whose parent's, hold
    // a text. An empty table gives no process a text.
    const auto& table = r.process_table();
    // With no process fields, or no processes, the rule keeps only its event texts and
    // has_process_part stays false.
    if ((own_fields.empty() && parent_fields.empty()) || table.empty()) return rule;
    std::vector<uint32_t> own_hits, parent_hits;
    uint32_t max_idx = 0;
    std::string folded;
    CancelPoll poll(keep_going);
    // folded is one buffer reused for every field of every process.
    auto holds_text = [&](const PmlProcessInfo& pi, const std::vector<int>& fids) {
        for (const int fid : fids) {
            ascii_lower_into(folded, get_proc_str(pi, fid));
            for (const auto& needle : rule.multi_substrs_folded)
                if (folded.find(needle) != std::string::npos) return true;
        }
        return false;
    };
    for (const auto& [idx, pi] : table) {
        poll.check();
        max_idx = std::max(max_idx, idx);
        if (holds_text(pi, own_fields)) own_hits.push_back(idx);
        // parent_hits are processes whose fields hold a text; parent_process_mask then turns them
        // into their children.
        if (holds_text(pi, parent_fields)) parent_hits.push_back(idx);
    }
    const ProcessMask own = mask_of_indices(std::move(own_hits), max_idx, table.size());
    const ProcessMask parents =
        parent_process_mask(table, mask_of_indices(std::move(parent_hits), max_idx, table.size()));
    // The union of both masks. Example: own hits {3}, parent hits {1}, and process 5 has parent 1:
    // the result accepts 3 and 5.
    std::vector<uint32_t> either;
    for (const auto& [idx, pi] : table)
        if (own.accepts(idx) || parents.accepts(idx)) either.push_back(idx);
    rule.proc_mask_data = mask_of_indices(std::move(either), max_idx, table.size());
    rule.has_process_part = true;
    return rule;
}

}  // namespace nimbrel
