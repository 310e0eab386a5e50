// The reader facade: one open log with its name tables, batch reading and
// the filter.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "names/name_tables.h"
#include "event/fields.h"
#include "log/container.h"
#include "filter/regex.h"

namespace nimbrel {

class ColumnScan;
class ColumnScanRegistry;
struct TextRowOptions;
class StackResolver;

struct PreprocessedLeaf;
struct TreeRule;
struct TreeNode;
struct ProcessMask;
struct ScanContext;
struct EventSource;

// One field value of an event row: text, integer, truth value or stack trace.
using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>>;
// The (name, value) pairs of one event, in the order requested. Names point at
// the field registry's keys, which live as long as the process.
using EventOutput = std::vector<std::pair<std::string_view, OutputValue>>;

// Filter trees nested deeper than this are refused with a clear error before
// anything walks them recursively (parse, compilation and evaluation all do).
constexpr int kMaxFilterTreeDepth = 1000;

// Events first..end of a log (end excluded), clamped to the log.
struct EventRange {
    int64_t first = 0;
    int64_t end = INT64_MAX;

    // The range within a log of `count` events: [lo, hi), lo <= hi.
    std::pair<int64_t, int64_t> within(int64_t count) const {
        const int64_t lo = std::clamp<int64_t>(first, 0, count);
        return {lo, std::clamp<int64_t>(end, lo, count)};
    }
};

// The filter tree as received from the caller.
struct RawFilterNode {
    enum Type : int32_t { AND = 0, OR = 1, NOT = 2, LEAF = 3 };
    Type type = LEAF;
    std::vector<RawFilterNode> children;
    std::string field_name;
    std::string op;
    std::string value_str;
    double value_num = 0.0;
    bool value_is_num = false;
    bool value_is_bool = false;
    bool value_bool = false;
    // A leaf may name several fields, and give several texts, for the
    // "contains" operator (filter/additions.h): then field_names and
    // value_texts hold them, field_name and value_str the first of each.
    std::vector<std::string> field_names;
    std::vector<std::string> value_texts;
    bool value_is_list = false;
};

// Asked by a long call, on the thread that made it and every few
// milliseconds (kKeepGoingInterval), whether to go on; answering false ends
// the call with FilterCancelled. Empty: the call is never asked.
class CancelPoll;
using KeepGoing = std::function<bool()>;
inline constexpr std::chrono::milliseconds kKeepGoingInterval{20};

// A call ended because its KeepGoing answered false.
class FilterCancelled : public std::runtime_error {
public:
    FilterCancelled() : std::runtime_error("filter cancelled") {}
};

// The matching indices of one filter call as the scan's workers found them:
// one ascending vector per slice of the log, slices in ascending order, so
// the parts one after the other are the ascending result. Parts are handed
// over as the workers built them (no merge copy); empty parts are left out.
struct FilterMatches {
    std::vector<std::vector<int64_t>> parts;

    // Number of matches in all parts together.
    size_t size() const;
    // The parts as one vector: moved when there is at most one part, else
    // joined (one copy).
    std::vector<int64_t> joined() &&;
};

// One filter's matches in a pass of several (NimbrelReader::filter_many),
// with what a report of them needs, noted as they were found.
struct ManyMatches {
    FilterMatches matches;
    // The match with the smallest timestamp (the first of equals) and the one
    // with the largest (the last of equals); -1 without matches.
    int64_t earliest = -1;
    int64_t latest = -1;
    // The process indices of the matches, distinct and ascending.
    std::vector<uint32_t> process_indices;
};

class NimbrelReader {
public:
    explicit NimbrelReader(const std::string& file_path);
    ~NimbrelReader() = default;
    NimbrelReader(const NimbrelReader&) = delete;
    NimbrelReader& operator=(const NimbrelReader&) = delete;

    void close();

    std::unordered_map<std::string, std::string> system_details() const;
    uint32_t event_count() const;
    uint32_t process_count() const;
    bool is_64bit() const;
    int pvoid_size() const;
    const std::unordered_map<uint32_t, PmlProcessInfo>& process_table() const;

    std::vector<EventOutput> read_events_batch(const std::vector<int64_t>& indices,
                                               const std::vector<std::string>& select_fields,
                                               int tz_offset_seconds) const;

    // What reading each event with these fields will cost, in bytes of native
    // and Python objects together, judged from its record alone: the sizes of
    // the payload and extra block for path and detail, the stack depth, the
    // selected process texts. A reader cuts its batches by these, so that
    // events a crafted log makes huge come a few at a time. -1 for an index
    // out of range or an event whose record does not lie in the file (reading
    // it fails). Never throws for the log's content.
    std::vector<int64_t> decode_costs(const std::vector<int64_t>& indices,
                                      const std::vector<std::string>& select_fields) const;

    // The three filter calls take an optional KeepGoing: while one runs, its
    // scan threads work and the calling thread waits for them, asking
    // keep_going every kKeepGoingInterval; a no stops the workers (they read
    // a flag after every stretch of work) and ends the call with
    // FilterCancelled. Without it a one-slice scan runs on the calling thread.
    std::vector<int64_t> filter_events(const RawFilterNode* filter_tree, int tz_offset_seconds, int num_threads,
                                       const KeepGoing& keep_going = {}) const;
    // The same matches, as the workers' parts (no joined vector).
    // Among the events of `range` only, when given.
    FilterMatches filter_matches(const RawFilterNode* filter_tree, int tz_offset_seconds, int num_threads,
                                 const KeepGoing& keep_going = {}, EventRange range = {}) const;
    // The number of matches; the workers count and keep no index.
    int64_t filter_count(const RawFilterNode* filter_tree, int tz_offset_seconds, int num_threads,
                         const KeepGoing& keep_going = {}) const;

    // The matches of several filters, found in one pass: each event is
    // tested only by the filters whose tree does not rule out its event
    // class, and the texts they read are made once per event. One result per
    // tree, in the order given; the scan covers every event.
    std::vector<ManyMatches> filter_many(const std::vector<RawFilterNode>& trees, int tz_offset_seconds,
                                         int num_threads, const KeepGoing& keep_going = {}) const;

    // The chosen events as Arrow columns of these fields (see columns/):
    // the events of `range` (every event by default), or the matches of
    // filter_tree among them when given; else the events of `indices` when
    // given (`range` is not looked at then).
    // `threads` decoding threads (0: the consumer decodes); `zone` is the
    // time zone text of the timestamps. The
    // scan keeps the mapping alive until close() stops it (its workers are
    // joined first); this reader must outlive it. A scan made after close()
    // is empty. std::invalid_argument for an unknown field.
    // keep_going is asked while the filter runs (see filter_events).
    std::unique_ptr<ColumnScan> scan_columns(const std::vector<std::string>& fields, const RawFilterNode* filter_tree,
                                             const std::vector<int64_t>* indices, EventRange range,
                                             int tz_offset_seconds, int64_t batch_size, int threads,
                                             const std::string& zone, bool as_text, const TextRowOptions& csv,
                                             const KeepGoing& keep_going = {},
                                             int64_t batch_bytes = kDefaultBatchBytes) const;

    // The open container reader, shared with whoever reads through it (scans,
    // column readers) so that a close() on another thread cannot unmap the
    // file under them; null once closed.
    std::shared_ptr<const PmlReader> snapshot() const;
    // What the field functions of event/values.h need for one call over r.
    EventSource event_source(const PmlReader& r, int tz_offset_seconds) const;
    // The frames of a stack of a process (see event/stacks.h); addresses as
    // they are ("0x...") once closed.
    std::vector<std::string> stack_frames(uint32_t process_index, const std::vector<uint64_t>& addresses) const;
    // The paths of these events as the filter's "path" leaf matches them
    // (network endpoints as numbers, where rows show host and port names);
    // empty for an index out of range or a record outside the file.
    std::vector<std::string> matched_paths(const std::vector<int64_t>& indices) const;

    const NameLut& op_lut() const { return op_lut_; }
    const NameLut& sub_op_lut() const { return sub_op_lut_; }
    const NameLut& err_lut() const { return err_lut_; }
    const NameLut& cat_lut() const { return cat_lut_; }

private:
    // The filter works on one snapshot of the container reader for the whole
    // call; every step below takes it explicitly.
    void preprocess_leaf(const RawFilterNode& node, int tz_offset_seconds, PreprocessedLeaf& leaf) const;
    int convert_tree_recursive(const PmlReader& r, const RawFilterNode& node, int tz_offset_seconds,
                               std::vector<TreeRule>& rules_out, std::vector<TreeNode>& nodes_out,
                               const KeepGoing& keep_going, CancelPoll& poll, int depth = 1) const;
    // The rule of a [FIELDS, "contains", TEXTS] leaf (filter/additions.h).
    TreeRule compile_contains(const PmlReader& r, const RawFilterNode& node, const KeepGoing& keep_going) const;
    ProcessMask build_process_mask(const PmlReader& r, int field_id, int op_id, const std::string& str_value,
                                   const pml_regex::RegexPtr& regex, int64_t int_value, bool is_regex,
                                   const KeepGoing& keep_going) const;
    // Compiles, narrows and scans; with count_only the workers only count,
    // and the result has no parts but its count.
    struct ScanOutcome {
        FilterMatches matches;
        int64_t count = 0;
    };
    ScanOutcome scan(const RawFilterNode* filter_tree, int tz_offset_seconds, int num_threads, bool count_only,
                     const KeepGoing& keep_going, EventRange range = {}) const;
    ScanOutcome run_filter(const PmlReader& r, const std::vector<TreeRule>& rules, const std::vector<TreeNode>& nodes,
                           int root_index, int64_t lo, int64_t hi, int num_threads, int tz_offset_seconds,
                           bool count_only, const KeepGoing& keep_going) const;
    // Whether the readable events' timestamps never decrease with the index,
    // which bisection on times relies on: one pass over the event headers,
    // made on the first need and kept for the open log.
    bool times_never_decrease(const PmlReader& r, const KeepGoing& keep_going) const;
    static int64_t bisect_ge_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t threshold);
    static int64_t bisect_gt_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t threshold);

    // The read-only context of one scan or batch over the reader r.
    ScanContext scan_context(const PmlReader& r, int tz_offset_seconds) const;
    void ensure_reverse_maps() const;
    // The stack resolver of snapshot r: built on first need, kept while r is
    // the open log (it views r's texts: whoever uses it holds r).
    std::shared_ptr<const StackResolver> stack_resolver(const std::shared_ptr<const PmlReader>& r) const;

    mutable std::once_flag times_checked_once_;
    mutable bool times_never_decrease_ = false;
    mutable std::once_flag reverse_maps_once_;
    mutable pml_pre::OpNameMap op_name_to_value_;
    mutable pml_pre::ResultNameMap result_name_to_code_;
    mutable std::mutex reader_mutex_;
    mutable std::mutex stacks_mutex_;
    mutable std::shared_ptr<const StackResolver> stacks_;
    std::shared_ptr<PmlReader> reader_;
    NameLut op_lut_;
    NameLut sub_op_lut_;
    NameLut err_lut_;
    NameLut cat_lut_;
    // The column scans of this log, which close() stops.
    std::shared_ptr<ColumnScanRegistry> scans_;
};

}  // namespace nimbrel
