// A filter call: compile, narrow, and scan the range on worker threads.
#include <algorithm>
#include <atomic>
#include <climits>
#include <stdexcept>

#include "filter/cancel_poll.h"
#include "filter/scan.h"
#include "filter/slices.h"
#include "nimbrel_reader.h"

namespace nimbrel {

namespace {

// Narrowing bound for "index <= v": v + 1 without overflow.
int64_t index_after(int64_t v) { return v == INT64_MAX ? INT64_MAX : v + 1; }

}  // namespace

NimbrelReader::ScanOutcome NimbrelReader::scan(const RawFilterNode* filter_tree, int tz_offset_seconds, int num_threads,
                                               bool count_only, const KeepGoing& keep_going, EventRange range) const {
    using namespace pml_pre;
    ScanOutcome out;
    // One snapshot for the whole call: a close() meanwhile leaves the mapping
    // to this call until it lets go.
    const std::shared_ptr<const PmlReader> snap = snapshot();
    if (!snap || snap->event_count() == 0) return out;
    const PmlReader& r = *snap;
    auto [lo, hi] = range.within(static_cast<int64_t>(r.event_offsets().size()));
    if (!filter_tree) {
        out.count = hi - lo;
        if (!count_only && hi > lo) {
            std::vector<int64_t> all(static_cast<size_t>(hi - lo));
            for (int64_t i = lo; i < hi; ++i) all[static_cast<size_t>(i - lo)] = i;
            out.matches.parts.push_back(std::move(all));
        }
        return out;
    }

    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    CancelPoll poll(keep_going);
    const int root = convert_tree_recursive(r, *filter_tree, tz_offset_seconds, rules, nodes, keep_going, poll);

    // Leaves that every match must satisfy: reached from the root through AND
    // nodes only.
    std::vector<int> required;
    std::vector<int> pending{root};
    while (!pending.empty()) {
        const TreeNode& n = nodes[static_cast<size_t>(pending.back())];
        pending.pop_back();
        if (n.type == NODE_RULE)
            required.push_back(n.rule_idx);
        else if (n.type == NODE_AND)
            pending.insert(pending.end(), n.children.begin(), n.children.end());
    }
    std::sort(required.begin(), required.end());

    for (const int k : required) {
        const PreprocessedLeaf& leaf = rules[static_cast<size_t>(k)].leaf;
        const int64_t v = leaf.int_value;
        if (leaf.field_id == FID_TIMESTAMP) {
            const bool bisectable = leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_GE || leaf.op_id == OP_ID_GT ||
                                    leaf.op_id == OP_ID_LE || leaf.op_id == OP_ID_LT;
            // Bisection is only sound over times that never decrease; a log
            // whose times go back is scanned in full (the rule still tests
            // every event).
            if (!bisectable || !times_never_decrease(r, keep_going)) continue;
            const uint64_t ts = static_cast<uint64_t>(v);
            if (leaf.op_id == OP_ID_EQ) {
                lo = bisect_ge_timestamp(r, lo, hi, ts);
                hi = bisect_gt_timestamp(r, lo, hi, ts);
            } else if (leaf.op_id == OP_ID_GE) {
                lo = bisect_ge_timestamp(r, lo, hi, ts);
            } else if (leaf.op_id == OP_ID_GT) {
                lo = bisect_gt_timestamp(r, lo, hi, ts);
            } else if (leaf.op_id == OP_ID_LE) {
                hi = bisect_gt_timestamp(r, lo, hi, ts);
            } else if (leaf.op_id == OP_ID_LT) {
                hi = bisect_ge_timestamp(r, lo, hi, ts);
            }
        } else if (leaf.field_id == FID_EVENT_INDEX) {
            if (leaf.op_id == OP_ID_EQ) {
                lo = std::max(lo, v);
                hi = std::min(hi, index_after(v));
            } else if (leaf.op_id == OP_ID_GE) {
                lo = std::max(lo, v);
            } else if (v < 0) {
                // The rule compares the index as unsigned: a negative value
                // stands above every index there, so it narrows nothing.
                continue;
            } else if (leaf.op_id == OP_ID_LE) {
                hi = std::min(hi, index_after(v));
            } else if (leaf.op_id == OP_ID_GT) {
                lo = std::max(lo, index_after(v));
            } else if (leaf.op_id == OP_ID_LT) {
                hi = std::min(hi, v);
            }
        }
    }
    if (lo >= hi) return out;
    return run_filter(r, rules, nodes, root, lo, hi, num_threads, tz_offset_seconds, count_only, keep_going);
}

NimbrelReader::ScanOutcome NimbrelReader::run_filter(const PmlReader& r, const std::vector<TreeRule>& rules,
                                                     const std::vector<TreeNode>& nodes, int root_index, int64_t lo,
                                                     int64_t hi, int num_threads, int tz_offset_seconds,
                                                     bool count_only, const KeepGoing& keep_going) const {
    ScanOutcome out;
    const auto& offsets = r.event_offsets();
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, static_cast<int64_t>(offsets.size()));
    if (lo >= hi) return out;
    if (rules.empty()) {
        out.count = hi - lo;
        if (!count_only) {
            std::vector<int64_t> all;
            all.reserve(static_cast<size_t>(hi - lo));
            for (int64_t i = lo; i < hi; ++i) all.push_back(i);
            out.matches.parts.push_back(std::move(all));
        }
        return out;
    }

    ScanContext ctx = scan_context(r, tz_offset_seconds);
    ctx.count_only = count_only;

    const int n = compute_thread_count(hi - lo, num_threads);
    std::vector<WorkerResult> parts(static_cast<size_t>(n));
    const int64_t size = (hi - lo) / n;
    for (int t = 0; t < n; ++t) {
        parts[static_cast<size_t>(t)].lo = lo + t * size;
        parts[static_cast<size_t>(t)].hi = t == n - 1 ? hi : lo + (t + 1) * size;
    }

    run_slices(n, keep_going, [&](int t, const std::atomic<bool>* cancel) {
        ScanContext slice_ctx = ctx;
        slice_ctx.cancel = cancel;
        worker_tree(slice_ctx, nodes, rules, root_index, parts[static_cast<size_t>(t)]);
    });

    // The workers' vectors are handed over as they are, in slice order.
    for (auto& p : parts) {
        out.count += p.count;
        if (!p.results.empty()) out.matches.parts.push_back(std::move(p.results));
    }
    return out;
}

}  // namespace nimbrel
