#include "event/values.h"

#include "text/format.h"
#include "text/ascii.h"
#include "text/time.h"

namespace nimbrel {

bool EventValues::load(const EventSource& src, int64_t event_offset) {
    if (!read_event_view(src.file, event_offset, src.pvoid, ev)) return false;
    // A small direct-mapped cache of process look-ups: events name few
    // processes, and the table is a hash map.
    ProcSlot& slot = procs_[ev.process_index & (kProcSlots - 1)];
    if (!slot.used || slot.index != ev.process_index) {
        slot.used = true;
        slot.index = ev.process_index;
        slot.proc = src.reader->get_process(ev.process_index);
    }
    proc = slot.proc;
    return true;
}

const PmlProcessInfo& EventValues::no_process() {
    static const PmlProcessInfo kNoProcess;
    return kNoProcess;
}

namespace event_values {

namespace {
constexpr auto kShown = pml_fmt::TextStyle::Shown;
}

std::string event_class(const EventValues& v) { return pml_fmt::format_event_class(v.ev.event_class); }

std::string operation(const EventSource& s, const EventValues& v) {
    return pml_fmt::format_operation(v.ev, s.file, kShown, *s.ctx.op_lut, *s.ctx.sub_op_lut);
}

uint64_t operation_key(const EventSource& s, const EventValues& v) {
    const EventView& ev = v.ev;
    // Only file-system (sub-operation) and network (protocol) texts read the
    // payload: the other classes leave it unread, which spares a load from
    // past the call stack for each of their events.
    uint64_t first = 256;  // none read
    uint64_t two = 0;
    if (ev.event_class == pml_evt::CLASS_FILESYSTEM || ev.event_class == pml_evt::CLASS_NETWORK) {
        // The first payload byte (256: none to read) and whether a second one
        // is there: more than the text needs, so never too little.
        if (ev.details_size != 0 && ev.details_offset >= 0 && ev.details_offset < s.file.size)
            first = s.file.u8(ev.details_offset);
        two = ev.details_size > 1 && s.file.fits(ev.details_offset, 2) ? 1 : 0;
    }
    return (static_cast<uint64_t>(ev.event_class) << 26) ^ (static_cast<uint64_t>(ev.operation) << 10) ^ (first << 1) ^
           two;
}

std::string result(const EventSource& s, const EventValues& v) {
    return pml_fmt::format_result(v.ev.result, *s.ctx.err_lut);
}

std::string duration(const EventSource& s, const EventValues& v) {
    return pml_fmt::format_duration(v.ev.duration, v.ev.result, *s.ctx.err_lut);
}

std::string timestamp(const EventSource& s, const EventValues& v) {
    return pml_fmt::format_timestamp(v.ev.timestamp, s.ctx.tz_offset_seconds);
}

std::string path(const EventSource& s, const EventValues& v) { return extract_path(s.ctx, v.ev, kShown); }

void path_into(const EventSource& s, const EventValues& v, std::string& out) { append_path(out, s.ctx, v.ev, kShown); }

std::string_view category(const EventSource& s, const EventValues& v) { return event_category(s.ctx, v.ev, kShown); }

std::string detail(const EventSource& s, const EventValues& v) { return extract_detail_json(s.ctx, v.ev); }

std::string authentication_id(const EventValues& v) { return pml_fmt::format_auth_id(v.process().authentication_id); }

void stack(const EventSource& s, const EventValues& v, std::vector<uint64_t>& out) {
    const size_t start = out.size();
    out.resize(start + v.ev.stack_depth);
    for (uint16_t k = 0; k < v.ev.stack_depth; ++k) {
        const int64_t at = event_frame_offset(v.ev.offset, k, s.pvoid);
        out[start + k] = s.pvoid == 8 ? s.file.u64(at) : s.file.u32(at);
    }
}

int virtualized(const EventValues& v) { return virtualized(v.process()); }

int virtualized(const PmlProcessInfo& p) {
    const uint32_t stored = p.is_virtualized;
    return stored <= 1 ? static_cast<int>(stored) : -1;
}

bool duration_shown(const EventSource& s, const EventValues& v) {
    return pml_fmt::duration_is_shown(v.ev.result, *s.ctx.err_lut);
}

}  // namespace event_values

}  // namespace nimbrel
