/*
 * Tests the compiled filter tree against every event of one worker's slice and collects the
 * matches. worker_tree walks [lo, hi), decodes each record into a reused EventData and clears its
 * per-event text flags. eval_tree then walks the AND/OR/NOT nodes and hands each leaf to
 * eval_tree_rule, which reads a header field, a process mask or an event text produced on first
 * need. Each test adds to ed.work, and the cancel flag is read only once that reaches kCheckWork.
 * Outcomes of path and detail rules are carried between events that share a record offset through
 * SharedRecordMemo.
 */
#include "filter/scan.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <thread>

#include "detail/decoders.h"
#include "detail/common.h"
#include "event/fields.h"

namespace nimbrel {

// Maps a filter field id to (byte offset in the event record, width in bytes). The function-local
// static is built on the first call, and that first initialisation is thread-safe.
const std::unordered_map<int, std::pair<int, int>>& header_field_spec() {
    static const std::unordered_map<int, std::pair<int, int>> layout = {
        {pml_pre::FID_TID, {pml_evt::OFF_TID, 4}},
        {pml_pre::FID_EVENT_CLASS, {pml_evt::OFF_EVENT_CLASS, 4}},
        {pml_pre::FID_OPERATION_EXACT, {pml_evt::OFF_OPERATION, 2}},
        {pml_pre::FID_DURATION, {pml_evt::OFF_DURATION, 8}},
        {pml_pre::FID_TIMESTAMP, {pml_evt::OFF_TIMESTAMP, 8}},
        {pml_pre::FID_RESULT_EXACT, {pml_evt::OFF_RESULT, 4}},
    };
    return layout;
}

// DENSE rejects any index past the end of the byte mask. SPARSE relies on `matching` being sorted
// ascending for the binary search. ACCEPT_ALL, and any other kind, accepts.
bool ProcessMask::accepts(uint32_t proc_idx) const {
    switch (kind) {
        case DENSE: return proc_idx < bytes.size() && bytes[proc_idx] != 0;
        case SPARSE: return std::binary_search(matching.begin(), matching.end(), proc_idx);
        default: return true;
    }
}

// Example: 1,000,000 events with requested 0 on 8 hardware threads gives n = 8 and max_by_work =
// 5, so 5 threads. With 100,000 events max_by_work is 1. A range of 0 makes the min 0, and the
// final max raises it to 1.
int compute_thread_count(int64_t range_size, int requested) {
    int64_t n = requested;
    if (n <= 0) {
        const unsigned hw = std::thread::hardware_concurrency();
        n = hw == 0 ? 1 : static_cast<int64_t>(hw);
    }
    const int64_t max_by_work = std::max<int64_t>(range_size / 200000, 1);
    n = std::min({n, int64_t{64}, range_size, max_by_work});
    return static_cast<int>(std::max<int64_t>(n, 1));
}

namespace {

// ci_contains_any with the needles already in lower case: the text is folded
// once into the worker's scratch buffer, then each needle is a plain search.
bool contains_any_folded(std::string_view text, const std::vector<std::string>& needles, std::string& folded) {
    // `folded` belongs to the worker and keeps its capacity, so folding a text allocates only when
    // it outgrows the last one.
    ascii_lower_into(folded, text);
    const std::string_view hay(folded);
    for (const auto& needle : needles) {
        // An empty needle matches any text, the same answer find would give, but without a search.
        if (needle.empty()) return true;
        if (needle.size() > hay.size()) continue;
        if (hay.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

// Work of one substring test: a long list of texts (a file of indicators)
// costs a search per text.
uint32_t substring_work(const TreeRule& rule) {
    // Example: 100 alternatives cost 16 + 100 = 116 units. 10,000 alternatives are capped at 16 +
    // 4096, so a single such test already reaches the cancel-check threshold.
    return kTextWork + static_cast<uint32_t>(std::min<size_t>(rule.multi_substrs_folded.size(), kCheckWork));
}

// A multi-substring rule takes precedence over a regex. A text rule with neither never matches.
bool match_text(const TreeRule& rule, std::string_view text, EventData& ed) {
    if (rule.is_multi_substr) {
        ed.work += substring_work(rule);
        return contains_any_folded(text, rule.multi_substrs_folded, ed.folded);
    }
    if (rule.leaf.has_regex && rule.leaf.regex) {
        ed.work += kCheckWork;
        return rule.leaf.regex->search(text, ed.regex_scratch);
    }
    return false;
}

// The text a text rule of this kind tests, produced on its first need within
// the event.
std::string_view event_text(int kind, const ScanContext& ctx, EventData& ed) {
    // Each text is built at most once per event, guarded by a flag that worker_tree clears before
    // every event. The strings keep their capacity between events. Category is a view and is
    // assigned rather than cleared. Unknown kinds yield an empty view.
    switch (kind) {
        case RULE_OPERATION_TEXT:
            if (!ed.op_name_resolved) {
                ed.op_name.clear();
                pml_fmt::append_operation(ed.op_name, ed, ctx.file(), pml_fmt::TextStyle::Matched, *ctx.op_lut,
                                          *ctx.sub_op_lut);
                ed.op_name_resolved = true;
            }
            return ed.op_name;
        case RULE_RESULT_TEXT:
            if (!ed.result_name_resolved) {
                ed.result_name.clear();
                pml_fmt::append_result(ed.result_name, ed.result, *ctx.err_lut);
                ed.result_name_resolved = true;
            }
            return ed.result_name;
        case RULE_PATH_TEXT:
            if (!ed.path_resolved) {
                ed.path.clear();
                append_path(ed.path, ctx, ed, pml_fmt::TextStyle::Matched);
                ed.path_resolved = true;
            }
            return ed.path;
        case RULE_CATEGORY_TEXT:
            if (!ed.category_resolved) {
                ed.category = event_category(ctx, ed, pml_fmt::TextStyle::Matched);
                ed.category_resolved = true;
            }
            return ed.category;
        case RULE_DETAIL_TEXT:
            if (!ed.detail_resolved) {
                ed.detail_json = extract_detail_json(ctx, ed);
                ed.detail_resolved = true;
            }
            return ed.detail_json;
        case RULE_DETAIL_SHOWN_TEXT:
            if (!ed.detail_text_resolved) {
                ed.detail_text.clear();
                // Going through event_text for the JSON means that a tree using both detail rules
                // forms detail_json only once for the event.
                append_detail_text(ed.detail_text, event_text(RULE_DETAIL_TEXT, ctx, ed), ed.detail_text_scratch);
                ed.detail_text_resolved = true;
            }
            return ed.detail_text;
        default: return {};
    }
}

uint64_t header_value(const TreeRule& rule, const EventData& ed) {
    // -1 stands for the position of the event in the offsets array, which worker_tree stores
    // before evaluating.
    if (rule.field_offset == -1) return static_cast<uint64_t>(ed.event_index);
    // Offset and size come from header_field_spec: inside the record.
    return read_header_field(ed.record.data, rule.field_offset, rule.field_size);
}

}  // namespace

// Every rule costs one unit of work, and text rules add their own cost on top. Header values and
// int_value are both compared as unsigned 64-bit numbers, so a negative int_value compares as a
// very large value. An unrecognised operator returns true.
bool eval_tree_rule(const TreeRule& rule, const ScanContext& ctx, EventData& ed) {
    ++ed.work;
    switch (rule.type) {
        case RULE_HEADER_COMPARE: {
            const uint64_t v = header_value(rule, ed);
            const uint64_t want = static_cast<uint64_t>(rule.leaf.int_value);
            switch (rule.leaf.op_id) {
                case pml_pre::OP_ID_EQ: return v == want;
                case pml_pre::OP_ID_NE: return v != want;
                case pml_pre::OP_ID_LT: return v < want;
                case pml_pre::OP_ID_LE: return v <= want;
                case pml_pre::OP_ID_GE: return v >= want;
                case pml_pre::OP_ID_GT: return v > want;
                default: return true;
            }
        }
        // Matches when the header value equals any listed value. With check_event_class, the
        // ec_values entry at the same position must also equal the event's class. A position that
        // has no ec_values entry cannot match.
        case RULE_HEADER_IN_SET: {
            const uint64_t v = header_value(rule, ed);
            const PreprocessedLeaf& leaf = rule.leaf;
            for (size_t k = 0; k < leaf.int_values.size(); ++k) {
                if (static_cast<uint64_t>(leaf.int_values[k]) != v) continue;
                if (!leaf.check_event_class || (k < leaf.ec_values.size() && leaf.ec_values[k] == ed.event_class))
                    return true;
            }
            return false;
        }
        case RULE_PROCESS_MASK: return rule.proc_mask_data.accepts(ed.process_index);
        case RULE_OPERATION_TEXT:
        case RULE_RESULT_TEXT:
        case RULE_PATH_TEXT:
        case RULE_CATEGORY_TEXT:
        case RULE_DETAIL_TEXT:
        case RULE_DETAIL_SHOWN_TEXT: return match_text(rule, event_text(rule.type, ctx, ed), ed);
        case RULE_CONTAINS_ANY:
            // A matching process part answers at once. Otherwise each listed text kind is produced
            // and searched in turn, and each search is charged substring_work.
            if (rule.has_process_part && rule.proc_mask_data.accepts(ed.process_index)) return true;
            for (const int kind : rule.event_texts) {
                const std::string_view text = event_text(kind, ctx, ed);
                ed.work += substring_work(rule);
                if (contains_any_folded(text, rule.multi_substrs_folded, ed.folded)) return true;
            }
            return false;
        // RULE_ALWAYS_TRUE and any unknown rule type accept the event.
        default: return true;
    }
}

// Must run before eval_tree for every event. Otherwise outcomes left over from the previous event
// would be taken for this one. An unseen offset resets every entry to kUnknown.
void SharedRecordMemo::recall(int64_t offset, EventData& ed) const {
    const auto it = known_.find(offset);
    if (it == known_.end())
        std::fill(ed.outcomes.begin(), ed.outcomes.end(), kUnknown);
    else
        ed.outcomes = it->second;
}

// Keeps the outcomes only when the path and detail produced for this event reach kLongText
// together. For example, 3,000 + 1,200 bytes is kept. A text that was never produced, because
// evaluation short-circuited, counts as 0. When the map is full and the offset is new, the whole
// map is dropped, not one entry.
void SharedRecordMemo::keep(int64_t offset, const EventData& ed) {
    const size_t long_text = (ed.path_resolved ? ed.path.size() : 0) + (ed.detail_resolved ? ed.detail_json.size() : 0);
    if (long_text < kLongText) return;
    if (known_.size() >= kEntries && known_.find(offset) == known_.end()) known_.clear();
    known_[offset] = ed.outcomes;
}

namespace {

// The rule kinds whose outcomes are memoised by record offset.
bool record_only_text_rule(const TreeRule& rule) {
    return rule.type == RULE_PATH_TEXT || rule.type == RULE_DETAIL_TEXT;
}

}  // namespace

// An out-of-range node index evaluates to true. AND and OR stop at the first child that decides
// them, in child order. NOT negates only its first child, and a NOT without children is true.
bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int node_idx,
               const ScanContext& ctx, EventData& ed) {
    if (node_idx < 0 || static_cast<size_t>(node_idx) >= nodes.size()) return true;
    const TreeNode& node = nodes[static_cast<size_t>(node_idx)];
    switch (node.type) {
        case NODE_AND:
            for (const int child : node.children)
                if (!eval_tree(nodes, rules, child, ctx, ed)) return false;
            return true;
        case NODE_OR:
            for (const int child : node.children)
                if (eval_tree(nodes, rules, child, ctx, ed)) return true;
            return false;
        case NODE_NOT: return node.children.empty() || !eval_tree(nodes, rules, node.children.front(), ctx, ed);
        case NODE_RULE: {
            if (node.rule_idx < 0 || static_cast<size_t>(node.rule_idx) >= rules.size()) return true;
            const auto k = static_cast<size_t>(node.rule_idx);
            const TreeRule& rule = rules[k];
            // Memoisation applies only when worker_tree sized `outcomes`, which it does when the
            // tree has a path or detail rule, and only to those two rule kinds. Every other rule
            // is tested afresh.
            if (k >= ed.outcomes.size() || !record_only_text_rule(rule)) return eval_tree_rule(rule, ctx, ed);
            if (ed.outcomes[k] == kUnknown)
                ed.outcomes[k] = eval_tree_rule(rule, ctx, ed) ? 1 : 0;
            else
                ++ed.work;  // a known outcome is work too: the cancel flag is still read every so often
            return ed.outcomes[k] == 1;
        }
        default: return true;
    }
}

// Clearing the text flags before each event stops texts from the previous event being reused. An
// event whose record cannot be read is skipped without being counted. After a cancel, the slice's
// count and results cover only the events tested before the break.
void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr) {
    // Everything that changes per event lives in locals: the record `wr`
    // may share memory with nothing else, but loads and stores through it
    // after every call out of this loop would still cost a trip to memory.
    const int64_t lo = wr.lo, hi = wr.hi;
    const bool keep = !ctx.count_only;
    std::vector<int64_t> found;
    // Capped at 65,536 so that a large slice with few matches does not reserve a big block up
    // front.
    if (keep) found.reserve(static_cast<size_t>(std::min<int64_t>(hi - lo, 65536)));
    int64_t count = 0;
    const ByteSpan file(ctx.buf, ctx.buf_len);
    const int64_t* const offsets = ctx.offsets;
    const std::atomic<bool>* const cancel = ctx.cancel;
    EventData ed;
    // Without any path or detail rule, `outcomes` stays empty, and both eval_tree and the memo are
    // bypassed.
    const bool memoize = std::any_of(rules.begin(), rules.end(), record_only_text_rule);
    if (memoize) ed.outcomes.assign(rules.size(), kUnknown);
    SharedRecordMemo memo;
    constexpr int64_t kAhead = 16;  // records requested this many events early: the scan is memory-bound
    for (int64_t i = lo; i < hi; ++i) {
        if (i + kAhead < hi) __builtin_prefetch(file.sub(offsets[i + kAhead], pml_evt::RECORD_SIZE).data);
        if (!read_event_view(file, offsets[i], ctx.pvoid_size, ed)) continue;  // a bad offset never matches
        ed.event_index = i;
        ed.op_name_resolved = ed.result_name_resolved = ed.path_resolved = ed.category_resolved = ed.detail_resolved =
            ed.detail_text_resolved = false;
        // Restores known outcomes, or resets them, before the tree reads them.
        if (memoize) memo.recall(offsets[i], ed);
        if (eval_tree(nodes, rules, root_idx, ctx, ed)) {
            ++count;
            if (keep) found.push_back(i);
        }
        // Stored after evaluation, when the outcomes and the produced texts for this record are
        // final.
        if (memoize) memo.keep(offsets[i], ed);
        // The cancel pointer is null when run_slices runs a single slice on the calling thread, so
        // only the work counter is reset.
        if (ed.work >= kCheckWork) {
            ed.work = 0;
            if (cancel && cancel->load(std::memory_order_relaxed)) break;
        }
    }
    // The shared record is written only here, once per slice.
    wr.count = count;
    wr.results = std::move(found);
}

}  // namespace nimbrel
