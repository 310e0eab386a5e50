// The reader facade: one open log with its name tables, batch reading and
// the filter.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pml_consts.h"
#include "pml_preprocess.h"
#include "pml_reader.h"

// One field value of an event row: text, integer, truth value or stack trace.
using OutputValue = std::variant<std::string, int64_t, bool, std::vector<uint64_t>>;
// The (name, value) pairs of one event, in the order requested. Names point at
// the field registry's keys, which live as long as the process.
using EventOutput = std::vector<std::pair<std::string_view, OutputValue>>;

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

    std::vector<int64_t> filter_events(const RawFilterNode* filter_tree, int tz_offset_seconds,
                                       int num_threads) const;

    const NameLut& op_lut() const { return op_lut_; }
    const NameLut& sub_op_lut() const { return sub_op_lut_; }
    const NameLut& err_lut() const { return err_lut_; }
    const NameLut& cat_lut() const { return cat_lut_; }

private:
    // The open container reader, shared with running filter scans so that a
    // close() on another thread cannot unmap the file under them.
    std::shared_ptr<const PmlReader> snapshot() const;
    void ensure_reverse_maps() const;

    mutable std::once_flag reverse_maps_once_;
    mutable pml_pre::OpNameMap op_name_to_value_;
    mutable pml_pre::ResultNameMap result_name_to_code_;
    mutable std::mutex reader_mutex_;
    std::shared_ptr<PmlReader> reader_;
    NameLut op_lut_;
    NameLut sub_op_lut_;
    NameLut err_lut_;
    NameLut cat_lut_;
};
