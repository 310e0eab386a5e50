// Compilation of a filter tree into rules and nodes, with the process masks
// of process-field rules.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "errors.h"
#include "filter/additions.h"
#include "filter/cancel_poll.h"
#include "filter/scan.h"
#include "nimbrel_reader.h"

namespace nimbrel {

// Depth-first conversion that returns the node index of this subtree. An operator node's slot is
// taken before its children, so a parent always precedes its children in nodes_out; a leaf appends
// its rule and then its node.
int NimbrelReader::convert_tree_recursive(const PmlReader& r, const RawFilterNode& node, int tz_offset_seconds,
                                          std::vector<TreeRule>& rules_out, std::vector<TreeNode>& nodes_out,
                                          const KeepGoing& keep_going, CancelPoll& poll, int depth) const {
    using namespace pml_pre;
    // The limit bounds the recursion depth that a crafted tree could otherwise drive without end.
    if (depth > kMaxFilterTreeDepth)
        throw InvalidFilter("Filter tree is nested too deeply (more than " + std::to_string(kMaxFilterTreeDepth) +
                            " levels)");
    const int my_idx = static_cast<int>(nodes_out.size());
    if (node.type == RawFilterNode::NOT || node.type == RawFilterNode::AND || node.type == RawFilterNode::OR) {
        // Reserved now and filled after the children; their pushes may reallocate nodes_out, hence
        // the fresh reference taken below instead of one held across the loop.
        nodes_out.emplace_back();
        std::vector<int> children;
        if (node.type == RawFilterNode::NOT) {
            // A NOT without children gets an empty child list; only the first child of a NOT is
            // used.
            if (!node.children.empty())
                children.push_back(convert_tree_recursive(r, node.children.front(), tz_offset_seconds, rules_out,
                                                          nodes_out, keep_going, poll, depth + 1));
        } else {
            children.reserve(node.children.size());
            for (const auto& child : node.children)
                children.push_back(convert_tree_recursive(r, child, tz_offset_seconds, rules_out, nodes_out, keep_going,
                                                          poll, depth + 1));
        }
        TreeNode& me = nodes_out[static_cast<size_t>(my_idx)];
        me.type = node.type == RawFilterNode::NOT ? NODE_NOT : node.type == RawFilterNode::AND ? NODE_AND : NODE_OR;
        // rule_idx has no meaning for an operator node.
        me.rule_idx = 0;
        me.children = std::move(children);
        return my_idx;
    }

    // A tree of many leaves takes a while to convert (each pattern is
    // compiled): an interrupt meanwhile ends the call here, not after it.
    poll.check();
    TreeRule rule;
    PreprocessedLeaf& leaf = rule.leaf;
    if (node.op == kContainsOperator) {
        // compile_contains builds the whole rule; leaf still names rule.leaf, whose field_id is -1
        // after this assignment.
        rule = compile_contains(r, node, keep_going);
    } else {
        preprocess_leaf(node, tz_offset_seconds, leaf);
    }
    const int fid = leaf.field_id;
    if (rule.type == RULE_CONTAINS_ANY) {
        // Compiled whole above.
    } else if (fid == FID_DETAIL_TEXT) {
        rule.type = RULE_DETAIL_SHOWN_TEXT;
    } else
        switch (get_field_category(fid)) {
            case CAT_DIRECT_HEADER:
                // A pattern on the operation or result field becomes a text rule; a pattern on any
                // other header field leaves the type as it was.
                if (leaf.has_regex) {
                    if (fid == FID_OPERATION_REGEX) rule.type = RULE_OPERATION_TEXT;
                    if (fid == FID_RESULT_REGEX) rule.type = RULE_RESULT_TEXT;
                } else if (fid == FID_EVENT_INDEX) {
                    rule.type = RULE_HEADER_COMPARE;
                    // An offset of -1 marks the event index, which is not read from header bytes.
                    rule.field_offset = -1;
                } else {
                    const auto& layout = header_field_spec();
                    auto it = layout.find(fid);
                    // A header field without a layout entry keeps the rule's default type.
                    if (it == layout.end()) break;
                    rule.field_offset = it->second.first;
                    rule.field_size = it->second.second;
                    // A list of integer values becomes a set test, a single value a comparison.
                    rule.type = leaf.int_values.empty() ? RULE_HEADER_COMPARE : RULE_HEADER_IN_SET;
                }
                break;
            case CAT_PROCESS:
                rule.type = RULE_PROCESS_MASK;
                rule.proc_mask_data = build_process_mask(r, fid, leaf.op_id, leaf.str_value, leaf.regex, leaf.int_value,
                                                         leaf.has_regex, keep_going);
                // For a parent.* leaf, the mask of processes matching the value becomes the mask
                // of their children.
                if (leaf.of_parent) rule.proc_mask_data = parent_process_mask(r.process_table(), rule.proc_mask_data);
                break;
            case CAT_DETAIL:
                // Path becomes a text rule only with a pattern; category and detail always do.
                if (fid == FID_PATH && leaf.has_regex) rule.type = RULE_PATH_TEXT;
                if (fid == FID_CATEGORY) rule.type = RULE_CATEGORY_TEXT;
                if (fid == FID_DETAIL) rule.type = RULE_DETAIL_TEXT;
                break;
            default: break;
        }

    switch (rule.type) {
        case RULE_OPERATION_TEXT:
        case RULE_RESULT_TEXT:
        case RULE_PATH_TEXT:
        case RULE_CATEGORY_TEXT:
        case RULE_DETAIL_TEXT:
        case RULE_DETAIL_SHOWN_TEXT:
            // A pattern of plain alternatives is tested as lower-cased substrings; any other
            // pattern marks the leaf as a search. contains rules are not in this list and keep
            // their own texts.
            if (auto parts = is_multi_substring(leaf.str_value)) {
                rule.is_multi_substr = true;
                for (const auto& part : *parts) {
                    std::string folded;
                    ascii_lower_into(folded, part);
                    rule.multi_substrs_folded.push_back(std::move(folded));
                }
            } else {
                leaf.has_regex = true;  // a text rule searches with the leaf's pattern
            }
            break;
        default: break;
    }

    rules_out.push_back(std::move(rule));
    TreeNode me;
    me.type = NODE_RULE;
    me.rule_idx = static_cast<int>(rules_out.size() - 1);
    // my_idx is this node's position, since nothing was added to nodes_out after it was read.
    nodes_out.push_back(std::move(me));
    return my_idx;
}

// Tests each process of the table once: a pattern leaf searches the field's text, any other leaf
// compares the field's integer with int_value by op_id.
ProcessMask NimbrelReader::build_process_mask(const PmlReader& r, int field_id, int op_id, const std::string& str_value,
                                              const pml_regex::RegexPtr& regex, int64_t int_value, bool is_regex,
                                              const KeepGoing& keep_going) const {
    using namespace pml_pre;
    ProcessMask mask;
    const auto& table = r.process_table();
    if (table.empty()) return mask;

    // A pattern of plain alternatives arrives uncompiled; a substring test
    // gives the same answer as the search would.
    std::vector<std::string> alternatives;
    // Only an uncompiled pattern is split into alternatives; a compiled one is searched with the
    // engine.
    if (is_regex && !regex) {
        if (auto parts = is_multi_substring(str_value)) alternatives = std::move(*parts);
    }
    pml_regex::RegexScratch scratch;
    uint32_t max_idx = 0;
    std::vector<uint32_t> matching;
    // A crafted table may hold a million processes, each searched for up to
    // the regular-expression engine's limit.
    CancelPoll poll(keep_going);
    for (const auto& [idx, pi] : table) {
        // Only the search path polls; integer comparisons are quick.
        if (is_regex) poll.check();
        max_idx = std::max(max_idx, idx);
        bool hit = false;
        if (is_regex) {
            const std::string_view text = get_proc_str(pi, field_id);
            hit = regex ? regex->search(text, scratch) : ci_contains_any(text, alternatives);
        } else {
            const int64_t iv = get_proc_int(pi, field_id);
            switch (op_id) {
                case OP_ID_EQ: hit = iv == int_value; break;
                case OP_ID_NE: hit = iv != int_value; break;
                case OP_ID_LT: hit = iv < int_value; break;
                case OP_ID_LE: hit = iv <= int_value; break;
                case OP_ID_GE: hit = iv >= int_value; break;
                case OP_ID_GT: hit = iv > int_value; break;
                // An unknown operator matches no process.
                default: break;
            }
        }
        if (hit) matching.push_back(idx);
    }
    return mask_of_indices(std::move(matching), max_idx, table.size());
}

// A dense byte array when the largest index is small next to the table: 100 processes with max
// index 1000 give 1001 bytes, while max index 1500 exceeds 4 * 100 + 1024 = 1424 and gives the
// sorted list.
ProcessMask mask_of_indices(std::vector<uint32_t> matching, uint32_t max_idx, size_t table_size) {
    ProcessMask mask;
    // The byte mask spans the largest process index; one corrupt index near
    // 2^32 would make it gigabytes, so such a table gets the sorted list.
    if (static_cast<uint64_t>(max_idx) < 4 * static_cast<uint64_t>(table_size) + 1024) {
        mask.kind = ProcessMask::DENSE;
        mask.bytes.assign(static_cast<size_t>(max_idx) + 1, 0);
        // Every index in matching is at most max_idx, as the callers take max_idx over the whole
        // table.
        for (const uint32_t idx : matching) mask.bytes[idx] = 1;
    } else {
        mask.kind = ProcessMask::SPARSE;
        // The sparse form keeps the matching indices in ascending order.
        std::sort(matching.begin(), matching.end());
        mask.matching = std::move(matching);
    }
    return mask;
}

}  // namespace nimbrel
