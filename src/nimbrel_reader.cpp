// The reader facade: opening and closing, snapshots of the open log, the
// system details, and the entries of the filter and column calls (batch rows
// are in event/batch.cpp, the filter's steps under filter/).
#include "nimbrel_reader.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "columns/columns.h"
#include "event/values.h"
#include "filter/scan.h"

namespace nimbrel {

// Builds the four name maps once per reader object. Scan contexts hold pointers to these maps, so
// they live as long as this object rather than as long as one open log. The PmlReader is
// constructed before reader_mutex_ is taken, so opening the file never holds the lock.
NimbrelReader::NimbrelReader(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()),
      scans_(std::make_shared<ColumnScanRegistry>()) {
    auto reader = std::make_shared<PmlReader>(file_path);
    std::lock_guard<std::mutex> lock(reader_mutex_);
    reader_ = std::move(reader);
}

// Returns a shared copy of the current reader, or null once close() has run; holding the copy
// keeps the log alive even if close() runs meanwhile.
std::shared_ptr<const PmlReader> NimbrelReader::snapshot() const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    return reader_;
}

// The source holds a raw pointer to r, and its context holds pointers to this object's maps, so r
// must outlive the source.
EventSource NimbrelReader::event_source(const PmlReader& r, int tz_offset_seconds) const {
    EventSource src;
    src.reader = &r;
    src.file = r.file();
    src.pvoid = r.pvoid_size();
    src.ctx = scan_context(r, tz_offset_seconds);
    return src;
}

// Shared by stack_frames and scan_columns under stacks_mutex_; callers keep the returned pointer,
// so replacing the cached resolver does not disturb one already in use.
std::shared_ptr<const StackResolver> NimbrelReader::stack_resolver(const std::shared_ptr<const PmlReader>& r) const {
    std::lock_guard<std::mutex> lock(stacks_mutex_);
    // A resolver holds its reader: one of a log closed (or reopened) since is replaced.
    if (!stacks_ || stacks_->reader() != r.get()) stacks_ = std::make_shared<const StackResolver>(r.get());
    return stacks_;
}

// Returns one frame text per address, in the same order; with no open log, each frame is appended
// with a null table.
std::vector<std::string> NimbrelReader::stack_frames(uint32_t process_index,
                                                     const std::vector<uint64_t>& addresses) const {
    const std::shared_ptr<const PmlReader> r = snapshot();
    const std::shared_ptr<const StackResolver> stacks = stack_resolver(r);
    const StackResolver::Table* table = r ? stacks->table_of(r->get_process(process_index)) : nullptr;
    std::vector<std::string> out(addresses.size());
    for (size_t k = 0; k < addresses.size(); ++k) stacks->append_frame(out[k], table, addresses[k]);
    return out;
}

// Returns one string per index, in order. An index outside 0..count-1, or an event that fails to
// read, leaves its string empty, so the output stays aligned with the input.
std::vector<std::string> NimbrelReader::matched_paths(const std::vector<int64_t>& indices) const {
    std::vector<std::string> out(indices.size());
    const std::shared_ptr<const PmlReader> r = snapshot();
    if (!r) return out;
    const ScanContext ctx = scan_context(*r, 0);
    const auto& offsets = r->event_offsets();
    const int64_t count = static_cast<int64_t>(offsets.size());
    EventView ev;
    for (size_t k = 0; k < indices.size(); ++k) {
        const int64_t i = indices[k];
        if (i < 0 || i >= count || !read_event_view(ctx.file(), offsets[static_cast<size_t>(i)], ctx.pvoid_size, ev))
            continue;
        append_path(out[k], ctx, ev, pml_fmt::TextStyle::Matched);
    }
    return out;
}

// Copies pointers, not data: the buffer and offsets belong to r and the maps to this object, so
// the context is valid only while both live.
ScanContext NimbrelReader::scan_context(const PmlReader& r, int tz_offset_seconds) const {
    const ByteSpan file = r.file();
    ScanContext ctx;
    ctx.buf = file.data;
    ctx.buf_len = file.size;
    ctx.offsets = r.event_offsets_data();
    ctx.op_lut = &op_lut_;
    ctx.sub_op_lut = &sub_op_lut_;
    ctx.err_lut = &err_lut_;
    ctx.category_lut = &cat_lut_;
    ctx.hostnames = &r.hostnames();
    ctx.ports = &r.ports();
    ctx.pvoid_size = r.pvoid_size();
    ctx.tz_offset_seconds = tz_offset_seconds;
    return ctx;
}

// Order matters here. Detaching reader_ first makes every later snapshot() return null, so no new
// scan starts on the log being closed.
void NimbrelReader::close() {
    std::shared_ptr<PmlReader> released;
    {
        std::lock_guard<std::mutex> lock(reader_mutex_);
        released = std::move(reader_);
        reader_.reset();
    }
    // Column scans stop decoding and let go of the mapping; a filter or
    // batch read still running holds its own reference, and the mapping goes
    // away when the last holder lets go of it.
    scans_->stop_all();
    {
        std::lock_guard<std::mutex> lock(stacks_mutex_);
        // The cached resolver holds a pointer to the reader, so it is dropped together with the
        // reader.
        stacks_.reset();
    }
    // A use_count() of 1 means released is the only holder left, so closing now cannot pull the
    // file out from under a running scan or batch.
    if (released && released.use_count() == 1) released->close();
}

// Each of these queries answers from a fresh snapshot and returns 0 or false when no log is open.
uint32_t NimbrelReader::event_count() const {
    auto r = snapshot();
    return r ? r->event_count() : 0;
}

uint32_t NimbrelReader::process_count() const {
    auto r = snapshot();
    return r ? static_cast<uint32_t>(r->process_table().size()) : 0;
}

bool NimbrelReader::is_64bit() const {
    auto r = snapshot();
    return r ? r->is_64bit() : false;
}

int NimbrelReader::pvoid_size() const {
    auto r = snapshot();
    return r ? r->pvoid_size() : 0;
}

// With no open log it returns a reference to a static empty map, which stays valid for the caller.
const std::unordered_map<uint32_t, PmlProcessInfo>& NimbrelReader::process_table() const {
    static const std::unordered_map<uint32_t, PmlProcessInfo> empty;
    // Callers hold the interpreter lock, as close() does, so the table cannot
    // go away while they read it.
    std::lock_guard<std::mutex> lock(reader_mutex_);
    return reader_ ? reader_->process_table() : empty;
}

namespace {

// Turns the header's version numbers into a name. Major 10, minor 0 splits on build 22000, so
// build 22621 gives "Windows 11 (build 22621.n)", where n is the part after the decimal. A service
// pack name, if any, goes before the build. Unlisted pairs fall back to the numbers, as in
// "Windows 5.1".
std::string operating_system_text(const PmlHeader& h) {
    std::string os;
    const uint32_t major = h.windows_major_number, minor = h.windows_minor_number;
    if (major == 6 && minor == 0)
        os = "Windows Vista";
    else if (major == 6 && minor == 1)
        os = "Windows 7";
    else if (major == 6 && minor == 2)
        os = "Windows 8";
    else if (major == 6 && minor == 3)
        os = "Windows 8.1";
    else if (major == 10 && minor == 0)
        os = h.windows_build_number < 22000 ? "Windows 10" : "Windows 11";
    else
        os = "Windows " + std::to_string(major) + "." + std::to_string(minor);
    if (!h.service_pack_name.empty()) os += ", " + h.service_pack_name;
    os += " (build " + std::to_string(h.windows_build_number) + "." +
          std::to_string(h.windows_build_number_after_decimal) + ")";
    return os;
}

std::string memory_text(uint64_t bytes) {
    double gb = static_cast<double>(bytes) * (1.0 / 1073741824.0);
    // Cut, not rounded, to hundredths. The product stays far inside int64 for
    // any 64-bit byte count (at most about 1.8e12).
    gb = static_cast<double>(static_cast<int64_t>(gb * 100.0)) / 100.0;
    char ram_buf[32];
    std::snprintf(ram_buf, sizeof ram_buf, "%.2g GB", gb);
    return ram_buf;
}

}  // namespace

// Empty when no log is open; otherwise six fixed keys, all read from the header.
std::unordered_map<std::string, std::string> NimbrelReader::system_details() const {
    std::unordered_map<std::string, std::string> out;
    auto r = snapshot();
    if (!r) return out;
    const PmlHeader& h = r->header();
    out["Computer Name"] = h.computer_name;
    out["Operating System"] = operating_system_text(h);
    out["System Root"] = h.system_root;
    out["Logical Processors"] = std::to_string(h.number_of_logical_processors);
    out["Memory (RAM)"] = memory_text(h.ram_memory_size);
    out["System Type"] = h.is_64bit ? "64-bit" : "32-bit";
    return out;
}

// Builds the name-to-code maps on first use, once per reader object even across threads. They come
// from this object's maps rather than from the log, so they stay valid after close().
void NimbrelReader::ensure_reverse_maps() const {
    std::call_once(reverse_maps_once_, [this] {
        op_name_to_value_ = pml_pre::build_op_name_to_value(op_lut_);
        result_name_to_code_ = pml_pre::build_result_name_to_code(err_lut_);
    });
}

// The total match count across all parts.
size_t FilterMatches::size() const {
    size_t n = 0;
    for (const auto& p : parts) n += p.size();
    return n;
}

// Callable only on an rvalue, since it may move out of parts. A single part is returned without
// copying; several parts are concatenated in part order.
std::vector<int64_t> FilterMatches::joined() && {
    if (parts.empty()) return {};
    if (parts.size() == 1) return std::move(parts.front());
    std::vector<int64_t> out;
    out.reserve(size());
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Returns all matching indices as one vector, joining the parts that filter_matches returns.
std::vector<int64_t> NimbrelReader::filter_events(const RawFilterNode* filter_tree, int tz_offset_seconds,
                                                  int num_threads, const KeepGoing& keep_going) const {
    return std::move(filter_matches(filter_tree, tz_offset_seconds, num_threads, keep_going)).joined();
}

// Runs the scan with its count-only flag off and keeps only the matches.
FilterMatches NimbrelReader::filter_matches(const RawFilterNode* filter_tree, int tz_offset_seconds, int num_threads,
                                            const KeepGoing& keep_going, EventRange range) const {
    return std::move(scan(filter_tree, tz_offset_seconds, num_threads, false, keep_going, range).matches);
}

// Runs the scan with the count-only flag on and returns just the count.
int64_t NimbrelReader::filter_count(const RawFilterNode* filter_tree, int tz_offset_seconds, int num_threads,
                                    const KeepGoing& keep_going) const {
    return scan(filter_tree, tz_offset_seconds, num_threads, true, keep_going).count;
}

// ---------------------------------------------------------------- columns

std::unique_ptr<ColumnScan> NimbrelReader::scan_columns(
    const std::vector<std::string>& fields, const RawFilterNode* filter_tree, const std::vector<int64_t>* indices,
    EventRange range, int tz_offset_seconds, int64_t batch_size, int threads, const std::string& zone, bool as_text,
    const TextRowOptions& csv, const KeepGoing& keep_going, int64_t batch_bytes) const {
    // The requested field names are resolved first, so even a scan with no open log reports the
    // same columns.
    std::vector<ColumnField> columns = column_fields(fields, as_text);
    std::shared_ptr<const PmlReader> r = snapshot();
    // With no open log, the scan gets a null reader, no rows, no registry and zero threads.
    if (!r) {
        const EventSource none;
        return std::make_unique<ColumnScan>(nullptr, none, std::move(columns), std::vector<int64_t>{}, true, 0, 0,
                                            batch_size, 0, zone, csv);
    }
    EventSource src = event_source(*r, tz_offset_seconds);
    // A stack resolver is attached only when some column asks for stacks; it is the cached one,
    // shared with stack_frames.
    for (const ColumnField& c : columns)
        if (c.kind == COL_STACK) src.stacks = stack_resolver(r);
    // A filter tree takes precedence over indices. The filter runs first, within range and on at
    // least one thread, and its joined matches become the row list.
    if (filter_tree) {
        std::vector<int64_t> matches =
            filter_matches(filter_tree, tz_offset_seconds, std::max(threads, 1), keep_going, range).joined();
        return std::make_unique<ColumnScan>(r, src, std::move(columns), std::move(matches), false, 0, 0, batch_size,
                                            threads, zone, csv, scans_, batch_bytes);
    }
    // Explicit indices are copied into the scan; range is not applied to them.
    if (indices)
        return std::make_unique<ColumnScan>(r, src, std::move(columns), *indices, false, 0, 0, batch_size, threads,
                                            zone, csv, scans_, batch_bytes);
    // With neither a filter nor indices, the scan walks range clipped to the event count. It is
    // passed as first and end with the flag set to true instead of an index list.
    const auto [first, end] = range.within(static_cast<int64_t>(r->event_offsets().size()));
    return std::make_unique<ColumnScan>(r, src, std::move(columns), std::vector<int64_t>{}, true, first, end,
                                        batch_size, threads, zone, csv, scans_, batch_bytes);
}

}  // namespace nimbrel
