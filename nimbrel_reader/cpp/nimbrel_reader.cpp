#include "nimbrel_reader.h"

#include <cstdio>
#include <stdexcept>

#include "pml_filter_core.h"
#include "pml_format.h"

NimbrelReader::NimbrelReader(const std::string& file_path)
    : op_lut_(build_operation_lut()),
      sub_op_lut_(build_sub_operation_lut()),
      err_lut_(build_error_lut()),
      cat_lut_(build_category_lut()) {
    auto reader = std::make_shared<PmlReader>(file_path);
    std::lock_guard<std::mutex> lock(reader_mutex_);
    reader_ = std::move(reader);
}

std::shared_ptr<const PmlReader> NimbrelReader::snapshot() const {
    std::lock_guard<std::mutex> lock(reader_mutex_);
    return reader_;
}

void NimbrelReader::close() {
    std::shared_ptr<PmlReader> released;
    {
        std::lock_guard<std::mutex> lock(reader_mutex_);
        released = std::move(reader_);
        reader_.reset();
    }
    // A scan still running holds its own reference; the mapping goes away
    // when the last holder lets go of it.
    if (released && released.use_count() == 1) released->close();
}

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

const std::unordered_map<uint32_t, PmlProcessInfo>& NimbrelReader::process_table() const {
    static const std::unordered_map<uint32_t, PmlProcessInfo> empty;
    // Callers hold the interpreter lock, as close() does, so the table cannot
    // go away while they read it.
    std::lock_guard<std::mutex> lock(reader_mutex_);
    return reader_ ? reader_->process_table() : empty;
}

namespace {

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

std::vector<EventOutput> NimbrelReader::read_events_batch(const std::vector<int64_t>& indices,
                                                          const std::vector<std::string>& select_fields,
                                                          int tz_offset_seconds) const {
    using namespace pml_pre;
    std::vector<EventOutput> rows;
    auto r = snapshot();
    if (!r || indices.empty()) return rows;

    // Field names resolved once per call; names point at the registry's keys.
    struct Selected {
        std::string_view name;
        int fid;
    };
    std::vector<Selected> fields;
    fields.reserve(select_fields.size());
    const auto& registry = field_registry();
    for (const auto& name : select_fields) {
        auto it = registry.find(name);
        if (it != registry.end() && it->second.field_id != FID_EVENT_INDEX)
            fields.push_back({it->first, it->second.field_id});
    }
    static const std::string_view kEventIndex = field_registry().find("event_index")->first;

    const ByteSpan file = r->file();
    const int pvoid = r->pvoid_size();
    const auto& offsets = r->event_offsets();
    const int64_t count = static_cast<int64_t>(offsets.size());
    const auto& hosts = r->hostnames();
    const auto& ports = r->ports();
    ScanContext ctx;
    ctx.buf = file.data;
    ctx.buf_len = file.size;
    ctx.offsets = offsets.data();
    ctx.op_lut = &op_lut_;
    ctx.sub_op_lut = &sub_op_lut_;
    ctx.err_lut = &err_lut_;
    ctx.category_lut = &cat_lut_;
    ctx.pvoid_size = pvoid;
    ctx.tz_offset_seconds = tz_offset_seconds;

    static const std::string kTcp = "TCP", kUdp = "UDP";
    static const PmlProcessInfo kNoProcess;

    rows.reserve(indices.size());
    EventView ev;
    std::string path, category, detail;
    for (const int64_t i : indices) {
        if (i < 0 || i >= count)
            throw std::out_of_range("event index " + std::to_string(i) + " out of range [0, " +
                                    std::to_string(count) + ")");
        if (!read_event_view(file, offsets[static_cast<size_t>(i)], pvoid, ev))
            throw std::runtime_error("event " + std::to_string(i) + " has invalid offset");

        const bool is_fs = ev.event_class == pml_evt::CLASS_FILESYSTEM;
        int sub_operation = -1;
        if (is_fs && ev.details_size != 0 && ev.details_offset >= 0 && ev.details_offset < file.size)
            sub_operation = file.u8(ev.details_offset);
        const bool op_has_sub_ops = is_fs && fs_has_sub_op(ev.operation);
        const std::string* protocol = nullptr;
        if (ev.event_class == pml_evt::CLASS_NETWORK && ev.details_size > 1 && file.fits(ev.details_offset, 2))
            protocol = (file.u8(ev.details_offset) & 4) ? &kTcp : &kUdp;
        const PmlProcessInfo* proc = r->get_process(ev.process_index);
        const PmlProcessInfo& pi = proc ? *proc : kNoProcess;
        bool have_path = false, have_category = false, have_detail = false;

        EventOutput row;
        row.reserve(fields.size() + 1);
        row.emplace_back(kEventIndex, OutputValue(std::in_place_type<int64_t>, i));
        for (const auto& f : fields) {
            OutputValue v;
            switch (f.fid) {
                case FID_EVENT_CLASS: v = pml_fmt::format_event_class(ev.event_class); break;
                case FID_OPERATION_EXACT:
                case FID_OPERATION_REGEX:
                    v = pml_fmt::format_operation(ev.event_class, ev.operation, sub_operation, op_has_sub_ops,
                                                  protocol, op_lut_, sub_op_lut_);
                    break;
                case FID_DURATION: v = pml_fmt::format_duration(ev.duration, ev.result, err_lut_); break;
                case FID_TIMESTAMP: v = pml_fmt::format_timestamp(ev.timestamp, tz_offset_seconds); break;
                case FID_RESULT_EXACT:
                case FID_RESULT_REGEX: v = pml_fmt::format_result(ev.result, err_lut_); break;
                case FID_TID: v = static_cast<int64_t>(ev.tid); break;
                case FID_PROCESS_INDEX: v = static_cast<int64_t>(ev.process_index); break;
                case FID_PID: v = static_cast<int64_t>(pi.process_id); break;
                case FID_PARENT_PID: v = static_cast<int64_t>(pi.parent_process_id); break;
                case FID_SESSION: v = static_cast<int64_t>(pi.session_number); break;
                case FID_AUTHENTICATION_ID: v = pml_fmt::format_auth_id(pi.authentication_id); break;
                case FID_VIRTUALIZED:
                    if (pi.is_virtualized <= 1)
                        v = pi.is_virtualized == 1;
                    else
                        v = std::string("n/a");
                    break;
                case FID_IS_64_BIT: v = pi.is_64bit; break;
                case FID_PATH:
                    if (!have_path) {
                        if (ev.event_class == pml_evt::CLASS_NETWORK && ev.details_size != 0) {
                            path = ev.details.empty() || ev.details.size > INT32_MAX
                                       ? std::string()
                                       : extract_network_path_resolved(ev.details.data,
                                                                       static_cast<int>(ev.details.size), &hosts,
                                                                       &ports);
                        } else {
                            path = extract_path(file.data, file.size, ev.offset, ev.event_class, ev.operation,
                                                ev.stack_depth, ev.details_size, pvoid);
                        }
                        have_path = true;
                    }
                    v = path;
                    break;
                case FID_CATEGORY:
                    if (!have_category) {
                        category = resolve_category_detailed(ctx, file.data, file.size, ev.offset, ev.event_class,
                                                             ev.operation, ev.stack_depth, ev.details_size,
                                                             ev.extra_offset);
                        have_category = true;
                    }
                    v = category;
                    break;
                case FID_DETAIL:
                    if (!have_detail) {
                        detail = extract_detail_json(file.data, file.size, ev.offset, ev.event_class, ev.operation,
                                                     ev.tid, ev.stack_depth, ev.details_size, pvoid,
                                                     tz_offset_seconds);
                        have_detail = true;
                    }
                    v = detail;
                    break;
                case FID_STACKTRACE: {
                    std::vector<uint64_t> frames(ev.stack_depth);
                    const int64_t base = ev.offset + pml_evt::RECORD_SIZE;
                    for (uint16_t s = 0; s < ev.stack_depth; ++s) {
                        const int64_t at = base + static_cast<int64_t>(s) * pvoid;
                        frames[s] = pvoid == 8 ? file.u64(at) : file.u32(at);
                    }
                    v = std::move(frames);
                    break;
                }
                default:
                    if (is_process_str_field(f.fid))
                        v = get_proc_str(pi, f.fid);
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

void NimbrelReader::ensure_reverse_maps() const {
    std::call_once(reverse_maps_once_, [this] {
        op_name_to_value_ = pml_pre::build_op_name_to_value(op_lut_);
        result_name_to_code_ = pml_pre::build_result_name_to_code(err_lut_);
    });
}

std::vector<int64_t> NimbrelReader::filter_events(const RawFilterNode* filter_tree, int /*tz_offset_seconds*/,
                                                  int /*num_threads*/) const {
    std::vector<int64_t> out;
    auto r = snapshot();
    if (!r || r->event_count() == 0) return out;
    if (!filter_tree) {
        out.resize(r->event_count());
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int64_t>(i);
        return out;
    }
    ensure_reverse_maps();
    throw std::runtime_error("filtering is not available yet");
}
