// The filter's compiled form (rules and nodes) and its workers: what one
// worker knows of the event it tests, and how a slice of the log is scanned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "event/extract.h"
#include "filter/regex.h"
#include "log/records.h"
#include "text/detail_text.h"

namespace nimbrel {

// Work units after which a worker reads the cancel flag: a header rule
// costs one unit, a text test kTextWork, a regular-expression search (which
// may take milliseconds) kCheckWork, so that the flag is read every few
// thousand events of a header scan and after every event that ran a search.
inline constexpr uint32_t kCheckWork = 4096;
inline constexpr uint32_t kTextWork = 16;

// One worker's view of the event it is testing: the decoded record, and the
// texts the rules have needed so far, produced on first need. The texts keep
// their memory from event to event.
struct EventData : EventView {
    int64_t event_index = 0;
    bool op_name_resolved = false;
    std::string op_name;
    bool result_name_resolved = false;
    std::string result_name;
    bool path_resolved = false;
    std::string path;
    bool category_resolved = false;
    std::string_view category;
    bool detail_resolved = false;
    std::string detail_json;
    // The detail as shown (made from detail_json) and its reused buffers.
    bool detail_text_resolved = false;
    std::string detail_text;
    DetailTextScratch detail_text_scratch;
    // Work done since the worker last read the cancel flag (kCheckWork).
    uint32_t work = 0;
    // Per-worker scratch: the regular-expression match state and the
    // lower-cased copy of a text for substring tests.
    pml_regex::RegexScratch regex_scratch;
    std::string folded;
    // Outcomes of the path and detail rules for this event, by rule index
    // (kUnknown until tested); empty when the tree has no such rule. See
    // SharedRecordMemo.
    std::vector<int8_t> outcomes;
};

// Outcomes of a rule whose test depends on the record alone.
inline constexpr int8_t kUnknown = -1;

// A crafted log can point thousands of event offsets at one record whose
// path or detail is megabytes long. Within a worker's slice the outcomes of
// the path and detail rules of such a record are kept by its offset, so
// that its texts are formed and searched once, not once per offset. Only
// records whose texts are long are kept (ordinary ones cost less to test
// again than to look up), and at most kEntries of them: memory stays small.
class SharedRecordMemo {
public:
    static constexpr size_t kLongText = 4096;
    static constexpr size_t kEntries = 4096;
    // Fills ed.outcomes with what is known of the record at `offset`.
    void recall(int64_t offset, EventData& ed) const;
    // Keeps ed.outcomes for the record at `offset` when its texts were long.
    void keep(int64_t offset, const EventData& ed);

private:
    std::unordered_map<int64_t, std::vector<int8_t>> known_;
};

// Distance that keeps two threads' data out of each other's cache lines.
#if defined(__cpp_lib_hardware_interference_size) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// The value may differ between compilers; it only has to be consistent
// within this module, which is built in one go.
#pragma GCC diagnostic ignored "-Winterference-size"
inline constexpr size_t kDestructiveInterference = std::hardware_destructive_interference_size;
#pragma GCC diagnostic pop
#else
inline constexpr size_t kDestructiveInterference = 64;
#endif

// One worker's slice and what it found there. Aligned so that the workers'
// records never share a cache line: a worker writes its own record once, at
// the end of its slice, and keeps its running state in locals meanwhile.
struct alignas(kDestructiveInterference) WorkerResult {
    int64_t lo = 0;
    int64_t hi = 0;
    std::vector<int64_t> results;  // empty when the scan only counts
    int64_t count = 0;             // number of matches in [lo, hi)
};

// The compiled filter: a flat array of nodes that refer to each other and to
// rules by index, children after their parent.
enum TreeNodeType : int { NODE_AND = 0, NODE_OR = 1, NODE_RULE = 2, NODE_NOT = 3 };

struct TreeNode {
    int type = NODE_AND;
    int rule_idx = 0;
    std::vector<int> children;
};

enum TreeRuleType : int {
    RULE_HEADER_COMPARE = 0,
    RULE_OPERATION_TEXT = 1,
    RULE_RESULT_TEXT = 2,
    RULE_HEADER_IN_SET = 3,
    RULE_PROCESS_MASK = 4,
    RULE_PATH_TEXT = 5,
    RULE_ALWAYS_TRUE = 6,
    RULE_CATEGORY_TEXT = 7,
    RULE_DETAIL_TEXT = 8,
    // Additions beyond the specified kinds (filter/additions.h).
    RULE_DETAIL_SHOWN_TEXT = 9,  // the detail as shown, "Key: value, ..."
    RULE_CONTAINS_ANY = 10,      // any of several fields contains any of several texts
};

// Which processes a process-field rule accepts. Dense bytes by process index
// while the indices are small; a sorted list of the accepted indices when a
// stray large index would otherwise make the byte mask huge. A rule built
// from an empty process table accepts every event.
struct ProcessMask {
    enum Kind : int { ACCEPT_ALL = 0, DENSE = 1, SPARSE = 2 };
    Kind kind = ACCEPT_ALL;
    std::vector<uint8_t> bytes;      // DENSE: one byte per process index
    std::vector<uint32_t> matching;  // SPARSE: accepted indices, ascending

    bool accepts(uint32_t proc_idx) const;
};

// A filter leaf after validation and conversion of its value.
struct PreprocessedLeaf {
    int field_id = 0;
    int op_id = 0;
    int64_t int_value = 0;
    std::vector<int64_t> int_values;
    std::vector<uint32_t> ec_values;
    bool check_event_class = false;
    std::string str_value;
    pml_regex::RegexPtr regex;
    bool has_regex = false;
    // A process field read from the event's parent process ("parent.pid").
    bool of_parent = false;
};

// One compiled leaf: what the rule tests and the leaf it was built from,
// whose operator, values and pattern the test uses as they stand.
struct TreeRule {
    int type = RULE_ALWAYS_TRUE;
    int field_offset = 0;  // header offset, -1 for the event's own index
    int field_size = 0;
    PreprocessedLeaf leaf;
    bool is_multi_substr = false;
    std::vector<std::string> multi_substrs_folded;  // the alternatives in lower case
    ProcessMask proc_mask_data;
    // RULE_CONTAINS_ANY: the event's texts to search, as text rule kinds
    // (RULE_PATH_TEXT, ...), and whether proc_mask_data holds the processes
    // whose fields (own or parent's) contain a text.
    std::vector<int> event_texts;
    bool has_process_part = false;
};

// The processes whose parent process (by its process index, when that names
// another process of the table) the mask `of_parent` accepts.
ProcessMask parent_process_mask(const std::unordered_map<uint32_t, PmlProcessInfo>& table,
                                const ProcessMask& of_parent);
// The mask of the accepted process indices out of a table of table_size
// processes whose largest index is max_idx.
ProcessMask mask_of_indices(std::vector<uint32_t> matching, uint32_t max_idx, size_t table_size);

// Threads for a scan of range_size events when `requested` were asked for
// (0 or less: the hardware's count): one per 200,000 events, at most 64.
int compute_thread_count(int64_t range_size, int requested);

bool eval_tree_rule(const TreeRule& rule, const ScanContext& ctx, EventData& ed);
bool eval_tree(const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules, int node_idx,
               const ScanContext& ctx, EventData& ed);
// Scans [wr.lo, wr.hi): sets wr.count and, unless ctx.count_only, wr.results
// to the matching indices.
void worker_tree(const ScanContext& ctx, const std::vector<TreeNode>& nodes, const std::vector<TreeRule>& rules,
                 int root_idx, WorkerResult& wr);

// Offset and size within the event record of the header fields a filter can
// compare directly.
const std::unordered_map<int, std::pair<int, int>>& header_field_spec();

}  // namespace nimbrel
