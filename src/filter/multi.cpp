// Several filters in one pass over the log: each event is read once, tested
// only by the filters that can accept its event class, and the texts the
// filters need (names, path, detail) are made once for all of them.
#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "filter/cancel_poll.h"
#include "filter/scan.h"
#include "filter/slices.h"
#include "nimbrel_reader.h"

namespace nimbrel {

namespace {

// Event classes with a list of filters of their own; events of the classes
// from kClassSlots on share the last list, with the filters that fix one of
// those classes or none.
constexpr size_t kClassSlots = 8;

// The event class every match of the tree at `root` must have: the value of
// an event_class == C leaf reached from the root through AND nodes only;
// -1 when no such leaf fixes it.
int64_t required_event_class(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int root) {
    std::vector<int> pending{root};
    while (!pending.empty()) {
        const TreeNode& n = nodes[static_cast<size_t>(pending.back())];
        pending.pop_back();
        if (n.type == NODE_RULE) {
            const TreeRule& rule = rules[static_cast<size_t>(n.rule_idx)];
            if (rule.type == RULE_HEADER_COMPARE && rule.leaf.field_id == pml_pre::FID_EVENT_CLASS &&
                rule.leaf.op_id == pml_pre::OP_ID_EQ)
                return rule.leaf.int_value;
        } else if (n.type == NODE_AND) {
            pending.insert(pending.end(), n.children.begin(), n.children.end());
        }
    }
    return -1;
}

// One compiled filter: its root node and its position in the caller's list.
struct Root {
    int node = 0;
    size_t filter = 0;
};

// The filters to test per event class (slot kClassSlots: any other class).
using RootsByClass = std::array<std::vector<Root>, kClassSlots + 1>;

// One filter's matches in one slice, with the times and processes seen.
struct SliceMatches {
    std::vector<int64_t> found;  // ascending
    int64_t earliest = -1;
    int64_t latest = -1;
    uint64_t earliest_time = 0;
    uint64_t latest_time = 0;
    std::vector<uint32_t> processes;  // a process once per run of its matches

    void add(const EventData& ed) {
        if (found.empty() || ed.timestamp < earliest_time) {
            earliest = ed.event_index;
            earliest_time = ed.timestamp;
        }
        if (found.empty() || ed.timestamp >= latest_time) {
            latest = ed.event_index;
            latest_time = ed.timestamp;
        }
        if (processes.empty() || processes.back() != ed.process_index) processes.push_back(ed.process_index);
        found.push_back(ed.event_index);
    }
};

// One worker's slice and the matches of each filter in it.
struct alignas(kDestructiveInterference) ManySlice {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<SliceMatches> filters;
};

void worker_many(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 const RootsByClass& by_class, ManySlice& slice) {
    const ByteSpan file(ctx.buf, ctx.buf_len);
    const int64_t* const offsets = ctx.offsets;
    EventData ed;
    constexpr int64_t kAhead = 16;  // records requested this many events early, as in worker_tree
    for (int64_t i = slice.lo; i < slice.hi; ++i) {
        if (i + kAhead < slice.hi) __builtin_prefetch(file.sub(offsets[i + kAhead], pml_evt::RECORD_SIZE).data);
        if (!read_event_view(file, offsets[i], ctx.pvoid_size, ed)) continue;  // a bad offset never matches
        ed.event_index = i;
        ed.op_name_resolved = ed.result_name_resolved = ed.path_resolved = ed.category_resolved = ed.detail_resolved =
            false;
        const auto& roots = by_class[std::min<size_t>(ed.event_class, kClassSlots)];
        for (const Root& root : roots)
            if (eval_tree(nodes, rules, root.node, ctx, ed)) slice.filters[root.filter].add(ed);
        if (ed.work >= kCheckWork) {
            ed.work = 0;
            if (ctx.cancel && ctx.cancel->load(std::memory_order_relaxed)) break;
        }
    }
}

}  // namespace

std::vector<ManyMatches> NimbrelReader::filter_many(const std::vector<RawFilterNode>& trees, int tz_offset_seconds,
                                                    int num_threads, const KeepGoing& keep_going) const {
    std::vector<ManyMatches> out(trees.size());
    const std::shared_ptr<const PmlReader> snap = snapshot();
    if (!snap || snap->event_count() == 0 || trees.empty()) return out;
    const PmlReader& r = *snap;

    // All filters compile into one set of rules and nodes.
    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    RootsByClass by_class;
    CancelPoll poll(keep_going);
    for (size_t k = 0; k < trees.size(); ++k) {
        const int node = convert_tree_recursive(r, trees[k], tz_offset_seconds, rules, nodes, keep_going, poll);
        const int64_t event_class = required_event_class(nodes, rules, node);
        for (size_t slot = 0; slot <= kClassSlots; ++slot)
            if (event_class < 0 || std::min(static_cast<uint64_t>(event_class), uint64_t{kClassSlots}) == slot)
                by_class[slot].push_back({node, k});
    }

    const ScanContext ctx = scan_context(r, tz_offset_seconds);
    const int64_t hi = static_cast<int64_t>(r.event_offsets().size());
    const int n = compute_thread_count(hi, num_threads);
    std::vector<ManySlice> slices(static_cast<size_t>(n));
    const int64_t size = hi / n;
    for (int t = 0; t < n; ++t) {
        ManySlice& s = slices[static_cast<size_t>(t)];
        s.lo = t * size;
        s.hi = t == n - 1 ? hi : (t + 1) * size;
        s.filters.resize(trees.size());
    }
    run_slices(n, keep_going, [&](int t, const std::atomic<bool>* cancel) {
        ScanContext slice_ctx = ctx;
        slice_ctx.cancel = cancel;
        worker_many(slice_ctx, nodes, rules, by_class, slices[static_cast<size_t>(t)]);
    });

    // Each filter's matches: its vector of every slice, in slice order; the
    // earliest of equal times is the first found, the latest the last.
    for (size_t k = 0; k < trees.size(); ++k) {
        ManyMatches& m = out[k];
        uint64_t earliest_time = 0, latest_time = 0;
        for (auto& s : slices) {
            SliceMatches& f = s.filters[k];
            if (f.found.empty()) continue;
            if (m.earliest < 0 || f.earliest_time < earliest_time) {
                m.earliest = f.earliest;
                earliest_time = f.earliest_time;
            }
            if (m.latest < 0 || f.latest_time >= latest_time) {
                m.latest = f.latest;
                latest_time = f.latest_time;
            }
            m.process_indices.insert(m.process_indices.end(), f.processes.begin(), f.processes.end());
            m.matches.parts.push_back(std::move(f.found));
        }
        std::sort(m.process_indices.begin(), m.process_indices.end());
        m.process_indices.erase(std::unique(m.process_indices.begin(), m.process_indices.end()),
                                m.process_indices.end());
    }
    return out;
}

}  // namespace nimbrel
