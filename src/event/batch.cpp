// Batch reading of events: the rows of selected fields, and what reading
// them will cost.
#include <stdexcept>
#include <string>
#include <vector>

#include "event/values.h"
#include "event/extract.h"
#include "nimbrel_reader.h"

namespace nimbrel {

namespace {

// A field a batch asked for, resolved once per call. The name points at the
// registry's key, which lives as long as the process.
struct SelectedField {
    std::string_view name;
    int fid;
};

// The known names among select_fields, in their order. Unknown names are
// passed over, and event_index too: every row starts with it anyway.
std::vector<SelectedField> selected_fields(const std::vector<std::string>& select_fields) {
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

std::vector<EventOutput> NimbrelReader::read_events_batch(const std::vector<int64_t>& indices,
                                                          const std::vector<std::string>& select_fields,
                                                          int tz_offset_seconds) const {
    using namespace pml_pre;
    std::vector<EventOutput> rows;
    auto r = snapshot();
    if (!r || indices.empty()) return rows;

    const std::vector<SelectedField> fields = selected_fields(select_fields);
    static const std::string_view kEventIndex = field_registry().find("event_index")->first;

    const auto& offsets = r->event_offsets();
    const int64_t count = static_cast<int64_t>(offsets.size());
    const EventSource src = event_source(*r, tz_offset_seconds);

    rows.reserve(indices.size());
    EventValues ev;
    std::string path, category, detail;
    for (const int64_t i : indices) {
        if (i < 0 || i >= count)
            throw std::out_of_range("event index " + std::to_string(i) + " out of range [0, " + std::to_string(count) +
                                    ")");
        if (!ev.load(src, offsets[static_cast<size_t>(i)]))
            throw std::runtime_error("event " + std::to_string(i) + " has invalid offset");
        const PmlProcessInfo& pi = ev.process();
        bool have_path = false, have_category = false, have_detail = false;

        EventOutput row;
        row.reserve(fields.size() + 1);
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
                    const int virt = event_values::virtualized(ev);
                    if (virt >= 0)
                        v = virt == 1;
                    else
                        v = std::string("n/a");
                    break;
                }
                case FID_IS_64_BIT: v = pi.is_64bit; break;
                case FID_PATH:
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
                case FID_STACKTRACE: {
                    std::vector<uint64_t> frames;
                    event_values::stack(src, ev, frames);
                    v = std::move(frames);
                    break;
                }
                default:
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
constexpr int64_t kValueCost = 96;
constexpr int64_t kTextCostPerByte = 5;
constexpr int64_t kDetailCostPerByte = 24;
constexpr int64_t kFrameCost = 48;

}  // namespace

std::vector<int64_t> NimbrelReader::decode_costs(const std::vector<int64_t>& indices,
                                                 const std::vector<std::string>& select_fields) const {
    using namespace pml_pre;
    std::vector<int64_t> costs;
    auto r = snapshot();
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
        if (i < 0 || i >= count || !read_event_view(file, offsets[static_cast<size_t>(i)], pvoid, ev)) {
            costs.push_back(-1);
            continue;
        }
        const PmlProcessInfo* proc = r->get_process(ev.process_index);
        int64_t extra_avail = -1;
        const int64_t extra_size = event_extra(file, ev.offset, ev.extra_offset, extra_avail).size;
        int64_t cost = kRowCost;
        for (const SelectedField& f : fields) {
            const int fid = f.fid;
            cost += kValueCost;
            switch (fid) {
                case FID_DETAIL: cost += kDetailCostPerByte * (ev.details.size + extra_size); break;
                case FID_PATH:
                    if (ev.event_class == pml_evt::CLASS_NETWORK) {
                        const bool tcp = ev.details.u8(0) & 4;
                        cost += kTextCostPerByte * (endpoint_name_bytes(ev.details, 8, 40, tcp) +
                                                    endpoint_name_bytes(ev.details, 24, 42, tcp));
                    } else {
                        cost += kTextCostPerByte * ev.details.size;
                    }
                    break;
                case FID_STACKTRACE: cost += kFrameCost * ev.stack_depth; break;
                default:
                    if (proc && is_process_str_field(fid))
                        cost += kTextCostPerByte * static_cast<int64_t>(get_proc_str(*proc, fid).size());
                    break;
            }
        }
        costs.push_back(cost);
    }
    return costs;
}

}  // namespace nimbrel
