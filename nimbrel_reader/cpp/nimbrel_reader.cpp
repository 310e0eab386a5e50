/*
 * Wraps one opened log file behind a mutex-guarded shared pointer, and serves event counts, system
 * details, batches of decoded event rows, per-row cost estimates, filter results and column scans.
 * Each public call takes a snapshot of that pointer first, so a concurrent close() never pulls the
 * file out from under a running call. A filter goes through three steps: preprocess_leaf checks
 * each leaf and converts its value, convert_tree_recursive flattens the tree into nodes and rules,
 * and scan narrows the index range through required timestamp or index leaves. run_filter then
 * splits the remaining range across worker threads. The lookup tables are built once in the
 * constructor, and every scan context points into them.
 */
#include "nimbrel_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>

#include "pml_columns.h"
#include "pml_event_values.h"
#include "pml_filter_core.h"
#include "pml_format.h"

// Builds the operation, sub-operation, error and category lookup tables before the file is opened,
// so scan contexts can point at them for the object's whole life. If opening the file throws, the
// object is never constructed.
NimbrelReader::NimbrelReader(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()),
      scans_(std::make_shared<ColumnScanRegistry>()) {
    // Opens the file before taking the lock, so the slow open does not hold reader_mutex_. The
    // lock only guards publishing the pointer.
    auto reader = std::make_shared<PmlReader>(file_path);
    std::lock_guard<std::mutex> lock(reader_mutex_);
    reader_ = std::move(reader);
}

// Returns a copy of the shared pointer, taken under the lock. Any holder keeps the reader and its
// mapping alive after close(). The result is null once the reader is closed.
std::shared_ptr<const PmlReader> NimbrelReader::snapshot() const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    return reader_;
}

// The returned source stores a raw pointer to r, so it is only usable while the caller keeps r
// alive, for example through a snapshot.
EventSource NimbrelReader::event_source(const PmlReader& r, int tz_offset_seconds) const {
    EventSource src;
    src.reader = &r;
    src.file = r.file();
    src.pvoid = r.pvoid_size();
    src.ctx = scan_context(r, tz_offset_seconds);
    return src;
}

// Gathers the file bytes, event offsets, r's host and port tables and this object's lookup tables
// into one context by pointer. No data is copied, so both r and this object must outlive the
// context.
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

void NimbrelReader::close() {
    // The reader is moved into this local under the lock, so stopping scans and closing the file
    // below run without holding reader_mutex_.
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
    // use_count() of 1 means no snapshot taken by a running call still shares the reader, so the
    // file is closed here. Otherwise the last holder releases it.
    if (released && released.use_count() == 1) released->close();
}

// These accessors answer 0 or false once close() has run, instead of failing.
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

// The empty table is returned while the reader is closed, so callers always get a valid reference.
const std::unordered_map<uint32_t, PmlProcessInfo>& NimbrelReader::process_table() const {
    static const std::unordered_map<uint32_t, PmlProcessInfo> empty;
    // Callers hold the interpreter lock, as close() does, so the table cannot
    // go away while they read it.
    std::lock_guard<std::mutex> lock(reader_mutex_);
    return reader_ ? reader_->process_table() : empty;
}

namespace {

// Builds a display name from the header's version numbers. For example, major 6, minor 1, service
// pack "Service Pack 1" and build 7601.0 give "Windows 7, Service Pack 1 (build 7601.0)".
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
    // The service pack part is left out when the header has none.
    if (!h.service_pack_name.empty()) os += ", " + h.service_pack_name;
    os += " (build " + std::to_string(h.windows_build_number) + "." +
          std::to_string(h.windows_build_number_after_decimal) + ")";
    return os;
}

// Converts bytes to binary gigabytes, truncates to hundredths, then prints two significant digits.
// For example, 8455716864 bytes is 7.875, truncates to 7.87, and prints as "7.9 GB"; 17179869184
// bytes prints as "16 GB".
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

namespace {

// A field a batch asked for, resolved once per call. The name points at the
// registry's key, which lives as long as the process.
struct SelectedField {
    // A view into the registry's key, so it must not be compared against or outlive a temporary
    // string.
    std::string_view name;
    int fid;
};

// The known names among select_fields, in their order. Unknown names are
// passed over, and event_index too: every row starts with it anyway.
std::vector<SelectedField> selected_fields(const std::vector<std::string>& select_fields) {
    // A name given twice in select_fields yields two entries, so the row gets that field twice.
    std::vector<SelectedField> fields;
    fields.reserve(select_fields.size());
    const auto& registry = pml_pre::field_registry();
    for (const auto& name : select_fields) {
        auto it = registry.find(name);
        if (it != registry.end() && it->second.field_id != pml_pre::FID_EVENT_INDEX)
            fields.push_back({it->first, it->second.field_id});
    }
    return fields;
}

}  // namespace

// Returns an empty map while the reader is closed. Otherwise it fills six fixed keys from the file
// header.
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

// Decodes the events at the given indices into rows, in the order given. Each row starts with
// event_index, followed by the selected fields in request order. Field ids not handled by the
// switch below become process strings or empty text.
std::vector<EventOutput> NimbrelReader::read_events_batch(const std::vector<int64_t>& indices,
                                                          const std::vector<std::string>& select_fields,
                                                          int tz_offset_seconds) const {
    using namespace pml_pre;
    std::vector<EventOutput> rows;
    auto r = snapshot();
    // An empty request or a closed reader gives no rows. The field list is not even resolved in
    // that case.
    if (!r || indices.empty()) return rows;

    const std::vector<SelectedField> fields = selected_fields(select_fields);
    // Resolved once per process. It reuses the registry's own key, so the row's field name stays
    // valid for as long as the registry does.
    static const std::string_view kEventIndex = field_registry().find("event_index")->first;

    const auto& offsets = r->event_offsets();
    const int64_t count = static_cast<int64_t>(offsets.size());
    // One source is built for the whole batch. It holds a raw pointer into r, which the snapshot
    // above keeps alive until the function returns.
    const EventSource src = event_source(*r, tz_offset_seconds);

    rows.reserve(indices.size());
    EventValues ev;
    std::string path, category, detail;
    for (const int64_t i : indices) {
        // A single bad index aborts the whole batch with an exception, and the rows decoded so far
        // are discarded.
        if (i < 0 || i >= count)
            throw std::out_of_range("event index " + std::to_string(i) + " out of range [0, " +
                                    std::to_string(count) + ")");
        // An event whose stored offset cannot be loaded also aborts the batch, rather than
        // producing a partial row.
        if (!ev.load(src, offsets[static_cast<size_t>(i)]))
            throw std::runtime_error("event " + std::to_string(i) + " has invalid offset");
        const PmlProcessInfo& pi = ev.process();
        // These flags reset for every event. Path, category and detail are decoded at most once
        // per event, even if a field is requested more than once.
        bool have_path = false, have_category = false, have_detail = false;

        EventOutput row;
        row.reserve(fields.size() + 1);
        // The index is stored as given, so it matches the caller's list position by position.
        row.emplace_back(kEventIndex, OutputValue(std::in_place_type<int64_t>, i));
        for (const auto& f : fields) {
            OutputValue v;
            switch (f.fid) {
                case FID_EVENT_CLASS: v = event_values::event_class(ev); break;
                case FID_OPERATION_EXACT:
                case FID_OPERATION_REGEX: v = event_values::operation(src, ev); break;
                case FID_DURATION: v = event_values::duration(src, ev); break;
                case FID_TIMESTAMP: v = event_values::timestamp(src, ev); break;
                case FID_RESULT_EXACT:
                case FID_RESULT_REGEX: v = event_values::result(src, ev); break;
                case FID_TID: v = static_cast<int64_t>(ev.ev.tid); break;
                case FID_PROCESS_INDEX: v = static_cast<int64_t>(ev.ev.process_index); break;
                case FID_PID: v = static_cast<int64_t>(pi.process_id); break;
                case FID_PARENT_PID: v = static_cast<int64_t>(pi.parent_process_id); break;
                case FID_SESSION: v = static_cast<int64_t>(pi.session_number); break;
                case FID_AUTHENTICATION_ID: v = event_values::authentication_id(ev); break;
                case FID_VIRTUALIZED: {
                    // A negative answer means the event carries no virtualization state, and it is
                    // shown as the text "n/a" instead of a boolean.
                    const int virt = event_values::virtualized(ev);
                    if (virt >= 0)
                        v = virt == 1;
                    else
                        v = std::string("n/a");
                    break;
                }
                case FID_IS_64_BIT: v = pi.is_64bit; break;
                case FID_PATH:
                    // The decoded text is kept in a buffer that lives across loop iterations. A
                    // second request for the same field in one row copies it instead of decoding
                    // again.
                    if (!have_path) {
                        path = event_values::path(src, ev);
                        have_path = true;
                    }
                    v = path;
                    break;
                case FID_CATEGORY:
                    if (!have_category) {
                        category = event_values::category(src, ev);
                        have_category = true;
                    }
                    v = std::string(category);
                    break;
                case FID_DETAIL:
                    if (!have_detail) {
                        detail = event_values::detail(src, ev);
                        have_detail = true;
                    }
                    v = detail;
                    break;
                // Stack frames are returned as raw addresses, one 64-bit value per frame.
                case FID_STACKTRACE: {
                    std::vector<uint64_t> frames;
                    event_values::stack(src, ev, frames);
                    v = std::move(frames);
                    break;
                }
                default:
                    // Fields not listed above are taken as process strings when
                    // is_process_str_field accepts them; any other id yields an empty string.
                    if (is_process_str_field(f.fid))
                        v = std::string(get_proc_str(pi, f.fid));
                    else
                        v = std::string();
                    break;
            }
            row.emplace_back(f.name, std::move(v));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

namespace {

// Cost model of decode_costs, in bytes. A row is a dict with its keys; a
// value is a small object. Texts are counted once natively and up to four
// bytes per character in Python; a detail text is also parsed into a dict,
// whose members cost more than their JSON (a network pair of one-character
// texts is 8 payload bytes and about 150 bytes of Python objects); a stack
// frame is an int object and a list slot.
constexpr int64_t kRowCost = 256;
// Every selected field adds this amount on top of its text or frame costs.
constexpr int64_t kValueCost = 96;
constexpr int64_t kTextCostPerByte = 5;
// Detail text costs far more per byte than plain text because it is parsed into a dict, as the
// cost-model comment above explains.
constexpr int64_t kDetailCostPerByte = 24;
constexpr int64_t kFrameCost = 48;

}  // namespace

// Estimates how many bytes each row of read_events_batch would take for the same fields, without
// decoding the events. An index that is out of range or cannot be read gets -1. For example, a
// file event with 40 detail bytes and only path selected costs 256 + 96 + 5 × 40 = 552.
std::vector<int64_t> NimbrelReader::decode_costs(const std::vector<int64_t>& indices,
                                                 const std::vector<std::string>& select_fields) const {
    using namespace pml_pre;
    std::vector<int64_t> costs;
    auto r = snapshot();
    // While the reader is closed, every index gets -1, so the result always has one entry per
    // index.
    if (!r) return std::vector<int64_t>(indices.size(), -1);

    const std::vector<SelectedField> fields = selected_fields(select_fields);

    const ByteSpan file = r->file();
    const int pvoid = r->pvoid_size();
    const auto& offsets = r->event_offsets();
    const int64_t count = static_cast<int64_t>(offsets.size());
    const auto& hosts = r->hostnames();
    const auto& ports = r->ports();

    // Length of the name a network path shows for the address at `at` and the
    // port at `port_at` (at most the name table's longest entry).
    auto endpoint_name_bytes = [&](const ByteSpan& p, int64_t at, int64_t port_at, bool tcp) -> int64_t {
        // The fixed 48 covers the address and port digits. A host name is added only when the
        // 16-byte address lies inside the detail span. The port name lookup depends on whether the
        // connection is TCP.
        int64_t n = 48;
        if (const std::string* name = p.fits(at, 16) ? find_host_name(hosts, p.data + at) : nullptr)
            n += static_cast<int64_t>(name->size());
        if (const std::string* name = find_port_name(ports, p.u16(port_at), tcp))
            n += static_cast<int64_t>(name->size());
        return n;
    };

    costs.reserve(indices.size());
    EventView ev;
    for (const int64_t i : indices) {
        // Checking the index before indexing offsets keeps negative and too-large indices from
        // reading outside the vector. Both cases cost -1, the same as an unreadable event.
        if (i < 0 || i >= count || !read_event_view(file, offsets[static_cast<size_t>(i)], pvoid, ev)) {
            costs.push_back(-1);
            continue;
        }
        const PmlProcessInfo* proc = r->get_process(ev.process_index);
        int64_t extra_avail = -1;
        // Detail cost covers the event's extra data as well as its fixed detail span. The
        // available-size output is not used here.
        const int64_t extra_size = event_extra(file, ev.offset, ev.extra_offset, extra_avail).size;
        int64_t cost = kRowCost;
        for (const SelectedField& f : fields) {
            const int fid = f.fid;
            cost += kValueCost;
            switch (fid) {
                case FID_DETAIL: cost += kDetailCostPerByte * (ev.details.size + extra_size); break;
                case FID_PATH:
                    if (ev.event_class == pml_evt::CLASS_NETWORK) {
                        // Bit value 4 of the first detail byte selects TCP port names. The address
                        // fields start at offsets 8 and 24, and the two ports at 40 and 42.
                        const bool tcp = ev.details.u8(0) & 4;
                        cost += kTextCostPerByte * (endpoint_name_bytes(ev.details, 8, 40, tcp) +
                                                    endpoint_name_bytes(ev.details, 24, 42, tcp));
                    } else {
                        cost += kTextCostPerByte * ev.details.size;
                    }
                    break;
                case FID_STACKTRACE: cost += kFrameCost * ev.stack_depth; break;
                default:
                    // If the event's process index has no entry in the table, process string
                    // fields cost only kValueCost.
                    if (proc && is_process_str_field(fid))
                        cost += kTextCostPerByte * static_cast<int64_t>(get_proc_str(*proc, fid).size());
                    break;
            }
        }
        costs.push_back(cost);
    }
    return costs;
}

// Builds the name-to-code maps lazily, only once, and safely when several threads filter at the
// same time. Every leaf preprocessing call goes through here first.
void NimbrelReader::ensure_reverse_maps() const {
    std::call_once(reverse_maps_once_, [this] {
        op_name_to_value_ = pml_pre::build_op_name_to_value(op_lut_);
        result_name_to_code_ = pml_pre::build_result_name_to_code(err_lut_);
    });
}


// ---------------------------------------------------------------- filter

namespace {

// The exact value of a decimal integer text ("-5", "42"): digits only after an
// optional minus sign, within int64. A Python int reaches the filter as such
// a text, so its value is taken from here rather than through a double.
bool parse_exact_int(const std::string& text, int64_t& out) {
    // Rejects the empty text, a lone minus sign, a plus sign, spaces and any non-digit. So "-5"
    // and "42" pass, while "+5", "4.0" and "-" fail.
    if (text.empty()) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // Digit checks alone cannot catch overflow: "9223372036854775808" passes them, but strtoll
    // reports ERANGE, so the text is rejected.
    if (errno == ERANGE || end != text.c_str() + text.size()) return false;
    out = v;
    return true;
}

// A double truncated toward zero, when the result fits int64 (NaN does not).
bool truncate_to_int64(double d, int64_t& out) {
    // The lower bound is exactly -2^63 and is included. The upper bound 2^63 is excluded because
    // int64 cannot hold it. NaN fails both comparisons, so the negated test rejects it.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    out = static_cast<int64_t>(d);
    return true;
}

// The number carried by a numeric leaf, truncated toward zero; false when it
// does not fit a signed 64-bit integer.
bool leaf_number(const RawFilterNode& node, int64_t& out) {
    // The text form is tried first, so a large integer such as 9007199254740993 keeps its exact
    // value. Going through a double would round it to a neighbour.
    if (parse_exact_int(node.value_str, out)) return true;
    return truncate_to_int64(node.value_num, out);
}

// Asks a KeepGoing at most every kKeepGoingInterval, from a loop on the
// calling thread; throws FilterCancelled on a no.
class CancelPoll {
public:
    // The first real question is asked only after one interval has passed since construction, so
    // short loops never call keep_going at all.
    explicit CancelPoll(const KeepGoing& keep_going)
        : keep_going_(keep_going), next_(std::chrono::steady_clock::now() + kKeepGoingInterval) {}
    // An empty keep_going means the loop is never cancelled. Otherwise a no at a due check throws
    // out of the caller's loop.
    void check() {
        if (!keep_going_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        if (!keep_going_()) throw FilterCancelled();
        next_ = now + kKeepGoingInterval;
    }

private:
    const KeepGoing& keep_going_;
    std::chrono::steady_clock::time_point next_;
};

// Narrowing bound for "index <= v": v + 1 without overflow.
int64_t index_after(int64_t v) { return v == INT64_MAX ? INT64_MAX : v + 1; }

// The code lists of a pattern that names operations or results exactly: one
// name (^Name$) or alternatives of names (^A$|^B$), every one of them known
// to `lookup`. Anything else is left to the regular-expression engine.
template <typename Codes, typename Lookup>
std::optional<std::vector<const Codes*>> codes_of_exact_names(const std::string& text, Lookup lookup) {
    // A single exact name that lookup does not know falls through to the alternatives check below.
    // It does not return early.
    if (auto name = pml_pre::is_exact_regex(text)) {
        if (const Codes* codes = lookup(*name)) return std::vector<const Codes*>{codes};
    }
    if (auto names = pml_pre::is_multi_exact_regex(text); names && !names->empty()) {
        std::vector<const Codes*> found;
        for (const auto& n : *names) {
            const Codes* codes = lookup(n);
            // One unknown name among the alternatives sends the whole pattern to the
            // regular-expression engine, because a partial code list would miss matches.
            if (!codes) return std::nullopt;
            found.push_back(codes);
        }
        return found;
    }
    return std::nullopt;
}

}  // namespace

// Validates one leaf against the field registry and turns its value into the leaf's integer, code
// lists or pattern. Unknown fields or operators, unsupported operator and field pairs, and
// unparsable values throw invalid_argument. Exact operation and result patterns are rewritten here
// into equality tests on code sets.
void NimbrelReader::preprocess_leaf(const RawFilterNode& node, int tz_offset_seconds, PreprocessedLeaf& leaf) const {
    using namespace pml_pre;
    ensure_reverse_maps();
    const std::string& field = node.field_name;
    const FieldMeta* meta = get_field_meta(field);
    if (!meta) throw std::invalid_argument("Unknown field: '" + field + "'");
    if (!meta->filterable) throw std::invalid_argument("Field '" + field + "' is not filterable");
    const int op_id = parse_operator(node.op);
    if (op_id < 0) throw std::invalid_argument("Unknown operator: '" + node.op + "'");
    // Operator ids up to OP_ID_GT are the comparisons. Each comparison or regex operator must be
    // allowed by the field's metadata.
    if ((op_id <= OP_ID_GT && !meta->allows_comparison) || (op_id == OP_ID_REGEX && !meta->allows_regex))
        throw std::invalid_argument("Operator '" + node.op + "' not supported for '" + field + "'");

    leaf.field_id = meta->field_id;
    leaf.op_id = op_id;
    leaf.int_value = 0;
    leaf.check_event_class = false;
    leaf.has_regex = false;

    std::string text = node.value_str;
    // A numeric value with no text form gets its truncated decimal text, so messages and
    // text-based parsers see, for example, 3.7 as "3". A NaN leaves the text empty.
    if (node.value_is_num && text.empty()) {
        int64_t v = 0;
        if (truncate_to_int64(node.value_num, v)) text = std::to_string(v);
    }

    // The error is built from the text at throw time, so it reflects any number-to-text conversion
    // done above.
    auto invalid_integer = [&] {
        return std::invalid_argument("Invalid integer for '" + field + "': '" + text + "'");
    };
    auto set_regex = [&] {
        leaf.str_value = text;
        leaf.has_regex = true;
        // A pattern of plain alternatives is matched by substring tests and
        // never reaches the engine; it is compiled only when it is needed.
        if (!is_multi_substring(text)) leaf.regex = pml_regex::compile(text);
    };

    switch (meta->field_id) {
        case FID_EVENT_CLASS: {
            // A negative result from convert_event_class marks an unknown class name.
            const int v = convert_event_class(text);
            if (v < 0) throw std::invalid_argument("Unknown event_class: '" + text + "'");
            leaf.int_value = v;
            return;
        }
        case FID_OPERATION_REGEX: {
            using Codes = std::vector<std::pair<uint32_t, uint32_t>>;
            // Names are matched case-insensitively, first as given and then with spaces replaced
            // by underscores. For example, "Read File" is tried as "READ FILE" and then as
            // "READ_FILE".
            auto lookup = [&](const std::string& name) -> const Codes* {
                const std::string upper = to_upper(name);
                auto it = op_name_to_value_.find(upper);
                if (it == op_name_to_value_.end()) {
                    std::string underscored = upper;
                    std::replace(underscored.begin(), underscored.end(), ' ', '_');
                    it = op_name_to_value_.find(underscored);
                }
                return it == op_name_to_value_.end() ? nullptr : &it->second;
            };
            // Every known name expands to event-class and operation pairs, stored in two parallel
            // lists in the same order. The rule then also checks the event class, because an
            // operation code alone can be reused across classes.
            auto take = [&](const std::vector<const Codes*>& found) {
                leaf.field_id = FID_OPERATION_EXACT;
                leaf.op_id = OP_ID_EQ;
                leaf.check_event_class = true;
                for (const Codes* codes : found)
                    for (const auto& [event_class, operation] : *codes) {
                        leaf.int_values.push_back(operation);
                        leaf.ec_values.push_back(event_class);
                    }
            };
            if (auto found = codes_of_exact_names<Codes>(text, lookup))
                take(*found);
            else
                set_regex();
            return;
        }
        case FID_RESULT_REGEX: {
            using Codes = std::vector<uint32_t>;
            // Result names are looked up in upper case only, with no underscore fallback.
            auto lookup = [&](const std::string& name) -> const Codes* {
                auto it = result_name_to_code_.find(to_upper(name));
                return it == result_name_to_code_.end() ? nullptr : &it->second;
            };
            auto take = [&](const std::vector<const Codes*>& found) {
                leaf.field_id = FID_RESULT_EXACT;
                leaf.op_id = OP_ID_EQ;
                for (const Codes* codes : found)
                    for (const uint32_t code : *codes) leaf.int_values.push_back(code);
            };
            if (auto found = codes_of_exact_names<Codes>(text, lookup))
                take(*found);
            else
                set_regex();
            return;
        }
        case FID_DURATION: {
            int64_t ticks = -1;
            // A whole-second number is multiplied exactly, with an overflow check. A fractional
            // number is scaled in double precision and truncated, so 0.5 gives half of
            // TICKS_PER_SECOND ticks.
            if (node.value_is_num) {
                int64_t whole = 0;
                if (parse_exact_int(node.value_str, whole)) {
                    if (__builtin_mul_overflow(whole, static_cast<int64_t>(TICKS_PER_SECOND), &ticks))
                        throw std::invalid_argument("Invalid duration: '" + text + "'");
                } else if (!truncate_to_int64(node.value_num * static_cast<double>(TICKS_PER_SECOND), ticks)) {
                    throw std::invalid_argument("Invalid duration: '" + text + "'");
                }
            } else {
                // Text durations go through convert_duration_to_ticks. A negative result, whether
                // from this parser or from a negative number, is rejected below.
                ticks = convert_duration_to_ticks(text);
            }
            if (ticks < 0) throw std::invalid_argument("Invalid duration: '" + text + "'");
            leaf.int_value = ticks;
            return;
        }
        case FID_TIMESTAMP: {
            // A result of zero is treated as a parse failure, so a timestamp exactly at the
            // FILETIME epoch cannot be filtered on.
            const uint64_t ft = convert_timestamp_to_filetime(text, tz_offset_seconds);
            if (ft == 0) throw std::invalid_argument("Invalid timestamp: '" + text + "'");
            leaf.int_value = static_cast<int64_t>(ft);
            return;
        }
        case FID_EVENT_INDEX:
        case FID_PID:
        case FID_PARENT_PID:
        case FID_TID:
        case FID_SESSION: {
            int64_t v = -1;
            // convert_int returns -1 on failure. The check below lets through only a value whose
            // text is really "-1". Numeric leaves get that text from the conversion above.
            if (node.value_is_num) {
                if (!leaf_number(node, v)) throw invalid_integer();
            } else {
                v = convert_int(text);
            }
            if (v == -1 && text != "-1") throw invalid_integer();
            leaf.int_value = v;
            return;
        }
        case FID_AUTHENTICATION_ID: {
            int64_t v = 0;
            // Numbers go through the same exact-then-truncate path as the other integer fields.
            // Text is not checked for failure here.
            if (node.value_is_num) {
                if (!leaf_number(node, v)) throw invalid_integer();
            } else {
                v = static_cast<int64_t>(convert_authentication_id(text));
            }
            leaf.int_value = v;
            return;
        }
        case FID_VIRTUALIZED:
        case FID_IS_64_BIT: {
            int v = -1;
            // The check order matters: a real boolean wins over the number, and the number wins
            // over the text. Any non-zero number, NaN included, counts as true.
            if (node.value_is_bool)
                v = node.value_bool ? 1 : 0;
            else if (node.value_is_num)
                v = node.value_num != 0.0 ? 1 : 0;  // NaN counts as non-zero
            else
                v = convert_bool(text);
            if (v < 0) throw std::invalid_argument("Invalid bool for '" + field + "': '" + text + "'");
            leaf.int_value = v;
            return;
        }
        default: set_regex(); return;
    }
}

// Flattens the raw tree into nodes_out in pre-order and returns the index of this node. Each leaf
// appends exactly one entry to leaves and one to rules_out, so rule k and leaf k always belong
// together. Depth beyond kMaxFilterTreeDepth throws before any recursion.
int NimbrelReader::convert_tree_recursive(const PmlReader& r, const RawFilterNode& node, int tz_offset_seconds,
                                          std::vector<TreeRule>& rules_out, std::vector<TreeNode>& nodes_out,
                                          std::vector<PreprocessedLeaf>& leaves, const KeepGoing& keep_going,
                                          int depth) const {
    using namespace pml_pre;
    if (depth > kMaxFilterTreeDepth)
        throw std::invalid_argument("Filter tree is nested too deeply (more than " +
                                    std::to_string(kMaxFilterTreeDepth) + " levels)");
    // The parent's slot is reserved before its children are added, so a parent always has a
    // smaller index than its children, and the root is index 0.
    const int my_idx = static_cast<int>(nodes_out.size());
    if (node.type == RawFilterNode::NOT || node.type == RawFilterNode::AND || node.type == RawFilterNode::OR) {
        nodes_out.emplace_back();
        std::vector<int> children;
        if (node.type == RawFilterNode::NOT) {
            // A NOT without children gets an empty child list. Only its first child is used.
            if (!node.children.empty())
                children.push_back(convert_tree_recursive(r, node.children.front(), tz_offset_seconds, rules_out,
                                                          nodes_out, leaves, keep_going, depth + 1));
        } else {
            children.reserve(node.children.size());
            for (const auto& child : node.children)
                children.push_back(
                    convert_tree_recursive(r, child, tz_offset_seconds, rules_out, nodes_out, leaves, keep_going,
                                           depth + 1));
        }
        // The reference is taken only after the recursion, because the children's emplace_back may
        // have reallocated nodes_out.
        TreeNode& me = nodes_out[static_cast<size_t>(my_idx)];
        me.type = node.type == RawFilterNode::NOT ? NODE_NOT : node.type == RawFilterNode::AND ? NODE_AND : NODE_OR;
        me.rule_idx = 0;
        me.children = std::move(children);
        return my_idx;
    }

    PreprocessedLeaf leaf;
    preprocess_leaf(node, tz_offset_seconds, leaf);
    // The leaf is stored even when no rule type is chosen below. This keeps leaf and rule indices
    // aligned.
    leaves.push_back(leaf);

    TreeRule rule;
    const int fid = leaf.field_id;
    // Leaves rewritten to exact codes now carry the EXACT field id. They fall into the header
    // branch as in-set comparisons, and only leaves still holding a pattern become text rules.
    switch (get_field_category(fid)) {
        case CAT_DIRECT_HEADER:
            if (leaf.has_regex) {
                if (fid == FID_OPERATION_REGEX) rule.type = RULE_OPERATION_TEXT;
                if (fid == FID_RESULT_REGEX) rule.type = RULE_RESULT_TEXT;
            } else if (fid == FID_EVENT_INDEX) {
                rule.type = RULE_HEADER_COMPARE;
                // Event index is not stored in the header, so offset -1 marks a comparison against
                // the event's position.
                rule.field_offset = -1;
                rule.op_id = leaf.op_id;
                rule.int_value = static_cast<uint64_t>(leaf.int_value);
            } else {
                const auto& layout = header_field_spec();
                auto it = layout.find(fid);
                // A header field missing from the layout leaves the rule at its default type.
                if (it == layout.end()) break;
                rule.field_offset = it->second.first;
                rule.field_size = it->second.second;
                // An empty code list means a single comparison with op_id. Otherwise the rewritten
                // exact names become a set test.
                if (leaf.int_values.empty()) {
                    rule.type = RULE_HEADER_COMPARE;
                    rule.op_id = leaf.op_id;
                    rule.int_value = static_cast<uint64_t>(leaf.int_value);
                } else {
                    rule.type = RULE_HEADER_IN_SET;
                    for (const int64_t v : leaf.int_values) rule.int_values.push_back(static_cast<uint64_t>(v));
                    rule.ec_values = leaf.ec_values;
                    rule.check_event_class = leaf.check_event_class;
                }
            }
            break;
        case CAT_PROCESS:
            // Process fields are evaluated once against the process table here, so scanning then
            // only looks up each event's process index.
            rule.type = RULE_PROCESS_MASK;
            rule.proc_mask_data =
                build_process_mask(r, fid, leaf.op_id, leaf.str_value, leaf.regex, leaf.int_value, leaf.has_regex,
                                   keep_going);
            break;
        case CAT_DETAIL:
            // A path leaf becomes a text rule only with a pattern. Category and detail leaves
            // become text rules whatever the operator.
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
            // Plain alternatives keep lower-cased copies for case-insensitive substring tests.
            // Such patterns were never compiled, as set_regex shows.
            if (auto parts = is_multi_substring(leaf.str_value)) {
                rule.is_multi_substr = true;
                rule.multi_substrs = std::move(*parts);
                for (const auto& part : rule.multi_substrs) {
                    std::string folded;
                    ascii_lower_into(folded, part);
                    rule.multi_substrs_folded.push_back(std::move(folded));
                }
            } else {
                rule.regex = leaf.regex;
                rule.has_regex = true;
            }
            break;
        default: break;
    }

    rules_out.push_back(std::move(rule));
    TreeNode me;
    me.type = NODE_RULE;
    me.rule_idx = static_cast<int>(rules_out.size() - 1);
    nodes_out.push_back(std::move(me));
    return my_idx;
}

// Tests every process once and records the matches by process index. Patterns use the compiled
// regex or, for plain alternatives, a case-insensitive substring test. Numbers use op_id. An empty
// table returns the default mask.
ProcessMask NimbrelReader::build_process_mask(const PmlReader& r, int field_id, int op_id,
                                              const std::string& str_value, const pml_regex::RegexPtr& regex,
                                              int64_t int_value, bool is_regex, const KeepGoing& keep_going) const {
    using namespace pml_pre;
    ProcessMask mask;
    const auto& table = r.process_table();
    if (table.empty()) return mask;

    // A pattern of plain alternatives arrives uncompiled; a substring test
    // gives the same answer as the search would.
    std::vector<std::string> alternatives;
    // An uncompiled pattern that is not plain alternatives leaves the list empty.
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
        // Only pattern tests ask keep_going. Integer comparisons are cheap enough to finish
        // without asking.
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
                default: break;
            }
        }
        if (hit) matching.push_back(idx);
    }
    // The byte mask spans the largest process index; one corrupt index near
    // 2^32 would make it gigabytes, so such a table gets the sorted list.
    if (static_cast<uint64_t>(max_idx) < 4 * static_cast<uint64_t>(table.size()) + 1024) {
        mask.kind = ProcessMask::DENSE;
        mask.bytes.assign(static_cast<size_t>(max_idx) + 1, 0);
        for (const uint32_t idx : matching) mask.bytes[idx] = 1;
    } else {
        mask.kind = ProcessMask::SPARSE;
        std::sort(matching.begin(), matching.end());
        mask.matching = std::move(matching);
    }
    return mask;
}

namespace {

// First index in [lo, hi) that is not "before" the threshold, for timestamps
// that never decrease. An event that cannot be read never matches, so it
// must not decide where the range starts: the first readable event at or
// after the probe decides in its place.
template <typename Before>
int64_t bisect_timestamps(const PmlReader& r, int64_t lo, int64_t hi, Before before) {
    // Traced example with threshold 20, before = ts < 20, and timestamps [10, unreadable, 20, 20,
    // 30, 40]. Probe 3 reads 20, so hi becomes 3. Probe 1 skips to index 2, reads 20, so hi
    // becomes 1. Probe 0 reads 10, so lo becomes 1. The result is 1, and the unreadable index 1
    // never matches.
    if (lo >= hi) return lo;
    const ByteSpan file = r.file();
    const auto& offsets = r.event_offsets();
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        int64_t j = mid;
        uint64_t ts = 0;
        while (j < hi && !read_event_timestamp(file, offsets[static_cast<size_t>(j)], ts)) ++j;
        // If no readable event remains in [mid, hi), the whole tail is treated as not before, so
        // hi shrinks to mid.
        if (j < hi && before(ts))
            lo = j + 1;
        else
            hi = mid;  // [mid, j) cannot match; j (if any) is not before
    }
    return lo;
}

}  // namespace

// Checks whether timestamps never decrease across readable events. The answer is stored in a
// member and reused by every later filter on this object.
bool NimbrelReader::times_never_decrease(const PmlReader& r, const KeepGoing& keep_going) const {
    // Once per open log. A cancelled pass leaves the flag unset (call_once
    // lets the exception through), so the next filter checks again.
    std::call_once(times_checked_once_, [&] {
        const ByteSpan file = r.file();
        const auto& offsets = r.event_offsets();
        const size_t n = offsets.size();
        CancelPoll poll(keep_going);
        uint64_t last = 0;
        bool ordered = true;
        for (size_t i = 0; i < n && ordered; ++i) {
            // Asks about cancellation at most once per 65536 events, and CancelPoll also limits
            // how often it actually calls keep_going.
            if ((i & 0xFFFF) == 0) poll.check();
            // Unreadable events never match and bisection passes over
            // them, so they take no part in the order.
            uint64_t ts = 0;
            if (!read_event_timestamp(file, offsets[i], ts)) continue;
            ordered = ts >= last;
            last = ts;
        }
        times_never_decrease_ = ordered;
    });
    return times_never_decrease_;
}

// First index in [lo, hi) whose timestamp is at least threshold: the start of a ">=" or "=="
// range.
int64_t NimbrelReader::bisect_ge_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t threshold) {
    return bisect_timestamps(r, lo, hi, [threshold](uint64_t ts) { return ts < threshold; });
}

// First index in [lo, hi) whose timestamp exceeds threshold: the exclusive end of a "<=" or "=="
// range.
int64_t NimbrelReader::bisect_gt_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t threshold) {
    return bisect_timestamps(r, lo, hi, [threshold](uint64_t ts) { return ts <= threshold; });
}

// Total number of matches across all parts, without joining them.
size_t FilterMatches::size() const {
    size_t n = 0;
    for (const auto& p : parts) n += p.size();
    return n;
}

// Callable only on an rvalue. A single part is moved out without copying, and several parts are
// appended in their stored order.
std::vector<int64_t> FilterMatches::joined() && {
    if (parts.empty()) return {};
    if (parts.size() == 1) return std::move(parts.front());
    std::vector<int64_t> out;
    out.reserve(size());
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Returns the match list as one vector. filter_matches returns the parts, and filter_count returns
// only the count.
std::vector<int64_t> NimbrelReader::filter_events(const RawFilterNode* filter_tree, int tz_offset_seconds,
                                                  int num_threads, const KeepGoing& keep_going) const {
    return std::move(filter_matches(filter_tree, tz_offset_seconds, num_threads, keep_going)).joined();
}

FilterMatches NimbrelReader::filter_matches(const RawFilterNode* filter_tree, int tz_offset_seconds,
                                            int num_threads, const KeepGoing& keep_going) const {
    return std::move(scan(filter_tree, tz_offset_seconds, num_threads, false, keep_going).matches);
}

int64_t NimbrelReader::filter_count(const RawFilterNode* filter_tree, int tz_offset_seconds, int num_threads,
                                    const KeepGoing& keep_going) const {
    return scan(filter_tree, tz_offset_seconds, num_threads, true, keep_going).count;
}

// Runs a filter over one snapshot. A missing tree matches every event. Otherwise the tree is
// converted, the index range is narrowed through required leaves, and run_filter does the rest.
// count_only skips collecting indices.
NimbrelReader::ScanOutcome NimbrelReader::scan(const RawFilterNode* filter_tree, int tz_offset_seconds,
                                               int num_threads, bool count_only,
                                               const KeepGoing& keep_going) const {
    using namespace pml_pre;
    ScanOutcome out;
    // One snapshot for the whole call: a close() meanwhile leaves the mapping
    // to this call until it lets go.
    const std::shared_ptr<const PmlReader> snap = snapshot();
    // A closed reader or an empty log returns zero matches without converting the tree, so an
    // invalid tree is not reported then.
    if (!snap || snap->event_count() == 0) return out;
    const PmlReader& r = *snap;
    const int64_t count = static_cast<int64_t>(r.event_offsets().size());
    // A missing tree is different from an empty one: every event matches, and indices are built
    // only when they are wanted.
    if (!filter_tree) {
        out.count = count;
        if (!count_only && count > 0) {
            std::vector<int64_t> all(static_cast<size_t>(count));
            for (int64_t i = 0; i < count; ++i) all[static_cast<size_t>(i)] = i;
            out.matches.parts.push_back(std::move(all));
        }
        return out;
    }

    std::vector<TreeRule> rules;
    std::vector<TreeNode> nodes;
    std::vector<PreprocessedLeaf> leaves;
    // Converting the tree may throw invalid_argument for a bad leaf, or FilterCancelled while
    // building a process mask.
    const int root = convert_tree_recursive(r, *filter_tree, tz_offset_seconds, rules, nodes, leaves, keep_going);

    // Leaves that every match must satisfy: reached from the root through AND
    // nodes only. Rule k was made from leaf k.
    std::vector<int> required;
    std::vector<int> pending{root};
    // Descends only through AND nodes. A leaf under OR or NOT need not hold for every match, so it
    // cannot narrow the range.
    while (!pending.empty()) {
        const TreeNode& n = nodes[static_cast<size_t>(pending.back())];
        pending.pop_back();
        if (n.type == NODE_RULE)
            required.push_back(n.rule_idx);
        else if (n.type == NODE_AND)
            pending.insert(pending.end(), n.children.begin(), n.children.end());
    }
    std::sort(required.begin(), required.end());

    // These bounds only narrow where run_filter scans. Each required rule is still tested on every
    // event inside the range.
    int64_t lo = 0, hi = count;
    for (const int k : required) {
        const PreprocessedLeaf& leaf = leaves[static_cast<size_t>(k)];
        const int64_t v = leaf.int_value;
        if (leaf.field_id == FID_TIMESTAMP) {
            // Strict timestamp comparisons (< and >) are left to the scan and do not narrow the
            // range.
            const bool bisectable = leaf.op_id == OP_ID_EQ || leaf.op_id == OP_ID_GE || leaf.op_id == OP_ID_LE;
            // Bisection is only sound over times that never decrease; a log
            // whose times go back is scanned in full (the rule still tests
            // every event).
            if (!bisectable || !times_never_decrease(r, keep_going)) continue;
            const uint64_t ts = static_cast<uint64_t>(v);
            // Equality narrows both ends. The second search starts from the new lo, so it only
            // covers the equal run.
            if (leaf.op_id == OP_ID_EQ) {
                lo = bisect_ge_timestamp(r, lo, hi, ts);
                hi = bisect_gt_timestamp(r, lo, hi, ts);
            } else if (leaf.op_id == OP_ID_GE) {
                lo = bisect_ge_timestamp(r, lo, hi, ts);
            } else if (leaf.op_id == OP_ID_LE) {
                hi = bisect_gt_timestamp(r, lo, hi, ts);
            }
        } else if (leaf.field_id == FID_EVENT_INDEX) {
            if (leaf.op_id == OP_ID_EQ) {
                lo = std::max(lo, v);
                hi = std::min(hi, index_after(v));
            } else if (leaf.op_id == OP_ID_GE) {
                lo = std::max(lo, v);
            } else if (leaf.op_id == OP_ID_LE) {
                hi = std::min(hi, index_after(v));
            }
        }
    }
    // Required leaves that contradict each other, such as index >= 50 together with index <= 10,
    // give an empty range and skip the scan.
    if (lo >= hi) return out;
    return run_filter(r, rules, nodes, root, lo, hi, num_threads, tz_offset_seconds, count_only, keep_going);
}

// Evaluates the flattened tree over [lo, hi), split into contiguous slices, one per thread.
// Results come back per slice, in slice order. A worker's exception, the caller's own failure or a
// no from keep_going stops every worker. It is rethrown only after all of them have been joined.
NimbrelReader::ScanOutcome NimbrelReader::run_filter(const PmlReader& r, const std::vector<TreeRule>& rules,
                                                     const std::vector<TreeNode>& nodes, int root_index, int64_t lo,
                                                     int64_t hi, int num_threads, int tz_offset_seconds,
                                                     bool count_only, const KeepGoing& keep_going) const {
    ScanOutcome out;
    const auto& offsets = r.event_offsets();
    // The range is clamped again here because callers can pass bounds beyond the log, such as a
    // negative index value.
    lo = std::max<int64_t>(lo, 0);
    hi = std::min<int64_t>(hi, static_cast<int64_t>(offsets.size()));
    if (lo >= hi) return out;
    // A tree made only of AND, OR or NOT nodes has no rules. Every event in the range is then
    // counted as a match without evaluating the nodes.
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
    // The last slice takes the remainder. For example, lo 0, hi 10 and 3 threads give [0,3), [3,6)
    // and [6,10).
    const int64_t size = (hi - lo) / n;
    for (int t = 0; t < n; ++t) {
        parts[static_cast<size_t>(t)].lo = lo + t * size;
        parts[static_cast<size_t>(t)].hi = t == n - 1 ? hi : lo + (t + 1) * size;
    }

    // With one slice and no cancellation callback, the work runs on the calling thread, with no
    // threads or cancel flag.
    if (n == 1 && !keep_going) {
        worker_tree(ctx, nodes, rules, root_index, parts[0]);
    } else {
        // The flag in a cache line of its own: workers read it after every
        // stretch of work; it is written once, to stop them.
        struct alignas(kDestructiveInterference) CancelFlag {
            std::atomic<bool> raised{false};
        } cancel;
        // Workers read this flag through the context. Raising it makes every slice stop early.
        ctx.cancel = &cancel.raised;
        // A failure in a worker stops the others and is raised on this
        // thread once every worker has finished.
        std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
        std::exception_ptr own_error;
        bool cancelled = false;
        std::mutex done_mutex;
        std::condition_variable done_cv;
        // Counts workers still running, guarded by done_mutex. The waiting loop below is woken
        // when it reaches zero.
        int running = n;
        {
            std::vector<std::jthread> threads;
            threads.reserve(static_cast<size_t>(n));
            try {
                for (int t = 0; t < n; ++t) {
                    threads.emplace_back([&, t] {
                        try {
                            worker_tree(ctx, nodes, rules, root_index, parts[static_cast<size_t>(t)]);
                        } catch (...) {
                            errors[static_cast<size_t>(t)] = std::current_exception();
                            // The first failure raises the flag, so the other workers give up
                            // instead of finishing their slices.
                            cancel.raised.store(true, std::memory_order_relaxed);
                        }
                        std::lock_guard<std::mutex> lock(done_mutex);
                        --running;
                        done_cv.notify_one();
                    });
                }
                // Without keep_going, nothing waits here. The jthreads' destructors at the end of
                // the block do the joining.
                if (keep_going) {
                    // Wait in short slices, asking between them whether to go on.
                    std::unique_lock<std::mutex> lock(done_mutex);
                    while (!done_cv.wait_for(lock, kKeepGoingInterval, [&] { return running == 0; })) {
                        // The lock is released while keep_going runs, so finishing workers can
                        // update running without waiting on the callback.
                        lock.unlock();
                        const bool go = keep_going();
                        lock.lock();
                        if (!go) {
                            cancelled = true;
                            break;
                        }
                    }
                }
            } catch (...) {
                own_error = std::current_exception();
            }
            // Raising the flag before the jthreads are destroyed makes the joins quick after a
            // cancellation or a failed thread start.
            if (cancelled || own_error) cancel.raised.store(true, std::memory_order_relaxed);
        }  // joins every worker, also when starting one of them failed
        // The caller's own error is reported first, then the failure of the lowest-numbered failed
        // slice, and cancellation last.
        if (own_error) std::rethrow_exception(own_error);
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
        if (cancelled) throw FilterCancelled();
    }

    // The workers' vectors are handed over as they are, in slice order.
    for (auto& p : parts) {
        // Empty slices add no part, so the number of parts can be smaller than the number of
        // threads.
        out.count += p.count;
        if (!p.results.empty()) out.matches.parts.push_back(std::move(p.results));
    }
    return out;
}

// ---------------------------------------------------------------- columns

std::unique_ptr<ColumnScan> NimbrelReader::scan_columns(const std::vector<std::string>& fields,
                                                        const RawFilterNode* filter_tree,
                                                        const std::vector<int64_t>* indices, int tz_offset_seconds,
                                                        int64_t batch_size, int threads,
                                                        const std::string& zone, bool as_text,
                                                        const CsvOptions& csv, const KeepGoing& keep_going) const {
    // Builds a column scan over the filter matches, the given indices or the whole log, checked in
    // that order, so a filter wins over an index list. The column list is resolved before the
    // reader is checked.
    std::vector<ColumnField> columns = column_fields(fields, as_text);
    std::shared_ptr<const PmlReader> r = snapshot();
    // A closed reader gives a scan with no reader, no events and no registry, so close() has
    // nothing to stop for it.
    if (!r) {
        const EventSource none;
        return std::make_unique<ColumnScan>(nullptr, none, std::move(columns), std::vector<int64_t>{}, true, 0, 0,
                                            batch_size, 0, zone, csv);
    }
    const EventSource src = event_source(*r, tz_offset_seconds);
    // The filter runs to completion here, with at least one thread, before the scan exists. A
    // cancellation or bad leaf throws from this call.
    if (filter_tree) {
        std::vector<int64_t> matches =
            filter_matches(filter_tree, tz_offset_seconds, std::max(threads, 1), keep_going).joined();
        return std::make_unique<ColumnScan>(r, src, std::move(columns), std::move(matches), false, 0, 0, batch_size,
                                            threads, zone, csv, scans_);
    }
    // The index list is copied into the scan, so the caller's vector may change afterwards.
    if (indices)
        return std::make_unique<ColumnScan>(r, src, std::move(columns), *indices, false, 0, 0, batch_size, threads,
                                            zone, csv, scans_);
    // With neither a filter nor indices, the scan gets no list, the flag true and the bounds 0 and
    // the event count. It is registered in scans_ so close() can stop it.
    return std::make_unique<ColumnScan>(r, src, std::move(columns), std::vector<int64_t>{}, true, 0,
                                        static_cast<int64_t>(r->event_offsets().size()), batch_size, threads, zone,
                                        csv, scans_);
}
