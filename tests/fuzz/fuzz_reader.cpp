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

#include "columns/columns.h"
#include "nimbrel_reader.h"

using namespace nimbrel;

namespace {

// Builds a single comparison node whose field, operator and value are all kept as strings for the
// reader to interpret.
RawFilterNode leaf(const char* field, const char* op, const char* value) {
    RawFilterNode n;
    n.type = RawFilterNode::LEAF;
    n.field_name = field;
    n.op = op;
    n.value_str = value;
    return n;
}

// Builds an AND, OR or NOT node; the children vector is moved in rather than copied.
RawFilterNode branch(RawFilterNode::Type type, std::vector<RawFilterNode> children) {
    RawFilterNode n;
    n.type = type;
    n.children = std::move(children);
    return n;
}

// The trees are built once, on the first call, by the static initializer and reused for every
// later input; together they use the >, ==, >=, <= and regex operators and all three branch types.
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

// Sorting makes the field order fixed, so it does not depend on the registry's iteration order.
const std::vector<std::string>& all_fields() {
    static const std::vector<std::string> fields = [] {
        std::vector<std::string> f;
        for (const auto& [name, meta] : pml_pre::field_registry()) f.push_back(name);
        std::sort(f.begin(), f.end());
        return f;
    }();
    return fields;
}

// Every event written as rows of CSV and of JSON lines (every field, the
// stack too), decoded on the calling thread.
void write_text_rows(const NimbrelReader& reader) {
    // Copied so that appending "stack" leaves the cached list unchanged.
    std::vector<std::string> fields = all_fields();
    fields.push_back("stack");
    for (const auto format : {TextRowOptions::CSV, TextRowOptions::JSON_LINES}) {
        TextRowOptions rows;
        rows.format = format;
        rows.labelled = true;
        rows.label = "=log\xed\xa0\x80";
        rows.unsafe = {{0x00, 0x1F}, {0x7F, 0x9F}, {0xD800, 0xDFFF}};
        // The loop runs to fields.size() inclusive, so three fields would give columns 0, 1, 2 and
        // 3.
        for (int k = 0; k <= static_cast<int>(fields.size()); ++k) rows.columns.push_back(k);
        auto scan = reader.scan_columns(fields, nullptr, nullptr, {0, 4096}, 3600, 512, 0, "", true, rows);
        for (;;) {
            ArrowArray batch;
            // Scanning stops only at END; any other status simply tries again.
            const ColumnScan::Status s = scan->next(&batch, 100);
            if (s == ColumnScan::END) break;
            // Only a BATCH result hands over an Arrow array, and its release callback must be
            // called to free the batch's buffers.
            if (s == ColumnScan::BATCH) batch.release(&batch);
        }
    }
}

// The input itself as a decoder's detail text, in both formats.
void write_detail_cells(const uint8_t* data, size_t size) {
    // This views the raw fuzz bytes directly, with no copy and no check that they are valid text.
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const CodeRanges unsafe{{0x00, 0x1F}, {0x7F, 0x9F}, {0xD800, 0xDFFF}};
    TextCellScratch scratch;
    std::string out;
    // Both encoders append to the same output string, so the CSV text follows the JSON text.
    append_json_detail(out, raw, unsafe, scratch);
    append_csv_detail(out, raw, true, true, scratch);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An in-memory file lets the reader open the input by path without touching the disk.
    const int fd = memfd_create("fuzz.pml", MFD_CLOEXEC);
    // libFuzzer requires a return of 0, so an input that cannot be staged is just skipped.
    if (fd < 0) return 0;
    size_t done = 0;
    // Writes are retried after partial progress; on an error or a zero-length write the file is
    // left truncated.
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    write_detail_cells(data, size);
    // The path opens the memfd through this process's own descriptor table.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        NimbrelReader reader(path);
        (void)reader.system_details();
        // Capping at 4096 events bounds the run time when a header claims a huge count.
        const int64_t n = std::min<int64_t>(reader.event_count(), 4096);
        std::vector<int64_t> indices(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) indices[static_cast<size_t>(i)] = i;
        (void)reader.decode_costs(indices, all_fields());
        // Each event is read on its own so that one bad event does not stop the rest from being
        // read.
        for (int64_t i = 0; i < n; ++i) {
            try {
                (void)reader.read_events_batch({i}, all_fields(), 3600);
            } catch (const std::runtime_error&) {
                // an event with an invalid offset
            }
        }
        write_text_rows(reader);
        for (const auto& tree : filters()) {
            // Each filter is tried on its own, and any exception from one tree is ignored before
            // the next runs.
            try {
                (void)reader.filter_events(&tree, 0, 2);
            } catch (const std::exception&) {}
        }
        // The reader is closed before the descriptor behind its path is closed.
        reader.close();
    } catch (const std::exception&) {
        // a log the reader refuses to open
    }
    // The descriptor is closed whether or not the reader threw.
    close(fd);
    return 0;
}
