// libFuzzer target: the input is a whole log file. It is opened with the C++
// reader, every event is read with every field, and a handful of filters run
// over it. Any crash, sanitizer report, timeout or memory blow-up is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "nimbrel_reader.h"

using namespace nimbrel;

namespace {

RawFilterNode leaf(const char* field, const char* op, const char* value) {
    RawFilterNode n;
    n.type = RawFilterNode::LEAF;
    n.field_name = field;
    n.op = op;
    n.value_str = value;
    return n;
}

RawFilterNode branch(RawFilterNode::Type type, std::vector<RawFilterNode> children) {
    RawFilterNode n;
    n.type = type;
    n.children = std::move(children);
    return n;
}

const std::vector<RawFilterNode>& filters() {
    static const std::vector<RawFilterNode> trees = [] {
        std::vector<RawFilterNode> t;
        t.push_back(leaf("tid", ">", "100"));
        t.push_back(leaf("operation", "regex", "^ReadFile$"));
        t.push_back(leaf("result", "regex", "SUCCESS|NAME NOT FOUND"));
        t.push_back(leaf("process_name", "regex", "^svchost\\.exe$"));
        t.push_back(leaf("path", "regex", "windows|temp"));
        t.push_back(leaf("path", "regex", "\\.dll$"));
        t.push_back(leaf("category", "regex", "Write"));
        t.push_back(leaf("detail", "regex", "Desired Access"));
        t.push_back(branch(RawFilterNode::NOT, {leaf("pid", "==", "4")}));
        t.push_back(branch(RawFilterNode::OR,
                           {leaf("timestamp", ">=", "2024-05-01T12:00:00"), leaf("event_index", "<=", "3")}));
        t.push_back(branch(RawFilterNode::AND, {leaf("timestamp", "<=", "2030-01-01T00:00:00"),
                                                leaf("event_index", ">=", "1"), leaf("detail", "regex", "a.*b")}));
        return t;
    }();
    return trees;
}

const std::vector<std::string>& all_fields() {
    static const std::vector<std::string> fields = [] {
        std::vector<std::string> f;
        for (const auto& [name, meta] : pml_pre::field_registry()) f.push_back(name);
        std::sort(f.begin(), f.end());
        return f;
    }();
    return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("fuzz.pml", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        NimbrelReader reader(path);
        (void)reader.system_details();
        const int64_t n = std::min<int64_t>(reader.event_count(), 4096);
        std::vector<int64_t> indices(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) indices[static_cast<size_t>(i)] = i;
        (void)reader.decode_costs(indices, all_fields());
        for (int64_t i = 0; i < n; ++i) {
            try {
                (void)reader.read_events_batch({i}, all_fields(), 3600);
            } catch (const std::runtime_error&) {
                // an event with an invalid offset
            }
        }
        for (const auto& tree : filters()) {
            try {
                (void)reader.filter_events(&tree, 0, 2);
            } catch (const std::exception&) {}
        }
        reader.close();
    } catch (const std::exception&) {
        // a log the reader refuses to open
    }
    close(fd);
    return 0;
}
