/*
 * EventValues::load reads one event record and derives the file-system sub-operation byte, whether
 * the operation has sub-operations, the network protocol text and the owning process. The process
 * comes through a direct-mapped cache that persists across loads. The event_values functions
 * combine the last loaded EventValues with its EventSource to produce display texts, stack
 * addresses and nanosecond times. They read only what a successful load stored, so load must come
 * first.
 */
#include "pml_event_values.h"

#include "pml_format.h"

bool EventValues::load(const EventSource& src, int64_t event_offset) {
    // Static, so the protocol pointer stored below stays valid however long a caller keeps it.
    static const std::string kTcp = "TCP", kUdp = "UDP";
    // On failure nothing below runs, so sub_operation, protocol and proc keep the previous event's
    // values.
    if (!read_event_view(src.file, event_offset, src.pvoid, ev)) return false;
    const ByteSpan& file = src.file;
    const bool is_fs = ev.event_class == pml_evt::CLASS_FILESYSTEM;
    // -1 marks no sub-operation; format_operation then skips the sub-operation table.
    sub_operation = -1;
    if (is_fs && ev.details_size != 0 && ev.details_offset >= 0 && ev.details_offset < file.size)
        sub_operation = file.u8(ev.details_offset);
    op_has_sub_ops = is_fs && fs_has_sub_op(ev.operation);
    protocol = nullptr;
    // Bit 2 of the first detail byte picks the protocol: 0x05 gives TCP, 0x01 gives UDP. Without
    // two readable detail bytes, protocol stays null.
    if (ev.event_class == pml_evt::CLASS_NETWORK && ev.details_size > 1 && file.fits(ev.details_offset, 2))
        protocol = (file.u8(ev.details_offset) & 4) ? &kTcp : &kUdp;
    // A small direct-mapped cache of process look-ups: events name few
    // processes, and the table is a hash map.
    ProcSlot& slot = procs_[ev.process_index & (kProcSlots - 1)];
    // A miss, or a slot held by another index, is overwritten. Whatever get_process returns, null
    // included, is cached.
    if (!slot.used || slot.index != ev.process_index) {
        slot.used = true;
        slot.index = ev.process_index;
        slot.proc = src.reader->get_process(ev.process_index);
    }
    proc = slot.proc;
    return true;
}

// A static default-constructed record, so the returned reference never dangles.
const PmlProcessInfo& EventValues::no_process() {
    static const PmlProcessInfo kNoProcess;
    return kNoProcess;
}

namespace event_values {

std::string event_class(const EventValues& v) { return pml_fmt::format_event_class(v.ev.event_class); }

std::string operation(const EventSource& s, const EventValues& v) {
    return pml_fmt::format_operation(v.ev.event_class, v.ev.operation, v.sub_operation, v.op_has_sub_ops,
                                     v.protocol, *s.op_lut, *s.sub_op_lut);
}

std::string result(const EventSource& s, const EventValues& v) {
    return pml_fmt::format_result(v.ev.result, *s.err_lut);
}

std::string duration(const EventSource& s, const EventValues& v) {
    return pml_fmt::format_duration(v.ev.duration, v.ev.result, *s.err_lut);
}

std::string timestamp(const EventSource& s, const EventValues& v) {
    return pml_fmt::format_timestamp(v.ev.timestamp, s.tz_offset_seconds);
}

std::string path(const EventSource& s, const EventValues& v) {
    const EventView& ev = v.ev;
    // Network events with details take their path from the details through the host and port
    // tables. The size test keeps the int cast from overflowing.
    if (ev.event_class == pml_evt::CLASS_NETWORK && ev.details_size != 0) {
        if (ev.details.empty() || ev.details.size > INT32_MAX) return {};
        return extract_network_path_resolved(ev.details.data, static_cast<int>(ev.details.size), s.hosts, s.ports);
    }
    return extract_path(s.file.data, s.file.size, ev.offset, ev.event_class, ev.operation, ev.stack_depth,
                        ev.details_size, s.pvoid);
}

// Appends to out instead of returning a string; the network case still builds a temporary through
// path.
void path_into(const EventSource& s, const EventValues& v, std::string& out) {
    const EventView& ev = v.ev;
    if (ev.event_class == pml_evt::CLASS_NETWORK && ev.details_size != 0) {
        out += path(s, v);
        return;
    }
    extract_path_into(out, s.file.data, s.file.size, ev.offset, ev.event_class, ev.operation, ev.stack_depth,
                      ev.details_size, s.pvoid);
}

std::string category(const EventSource& s, const EventValues& v) {
    const EventView& ev = v.ev;
    return resolve_category_detailed(s.ctx, s.file.data, s.file.size, ev.offset, ev.event_class, ev.operation,
                                     ev.stack_depth, ev.details_size, ev.extra_offset);
}

std::string detail(const EventSource& s, const EventValues& v) {
    const EventView& ev = v.ev;
    return extract_detail_json(s.file.data, s.file.size, ev.offset, ev.event_class, ev.operation, ev.tid,
                               ev.stack_depth, ev.details_size, s.pvoid, s.tz_offset_seconds);
}

std::string authentication_id(const EventValues& v) {
    return pml_fmt::format_auth_id(v.process().authentication_id);
}

void stack(const EventSource& s, const EventValues& v, std::vector<uint64_t>& out) {
    // Return addresses follow the fixed record, each pvoid bytes wide. With pvoid 8 and depth 3
    // they are read at base, base+8 and base+16 and appended after out's existing entries; a read
    // past the file yields 0.
    const int64_t base = v.ev.offset + pml_evt::RECORD_SIZE;
    const size_t start = out.size();
    out.resize(start + v.ev.stack_depth);
    for (uint16_t k = 0; k < v.ev.stack_depth; ++k) {
        const int64_t at = base + static_cast<int64_t>(k) * s.pvoid;
        out[start + k] = s.pvoid == 8 ? s.file.u64(at) : s.file.u32(at);
    }
}

int virtualized(const EventValues& v) {
    const uint32_t stored = v.process().is_virtualized;
    // Only 0 and 1 pass through; any other stored value becomes -1.
    return stored <= 1 ? static_cast<int>(stored) : -1;
}

// FILETIME counts 100 ns ticks: 15 ticks past the Unix epoch give 1500 ns, 10 before give -1000.
// Returns false when the result would not fit in int64.
bool filetime_to_unix_ns(uint64_t filetime, int64_t& ns) {
    // (filetime - epoch) * 100 within int64, worked out without overflow.
    constexpr int64_t kMaxTicks = INT64_MAX / 100;   // ticks after 1970 that still fit
    constexpr int64_t kMinTicks = -(INT64_MAX / 100); // and before (the exact bound is one tick further)
    const uint64_t epoch = pml_fmt::FILETIME_UNIX_EPOCH;
    if (filetime >= epoch) {
        const uint64_t after = filetime - epoch;
        if (after > static_cast<uint64_t>(kMaxTicks)) return false;
        ns = static_cast<int64_t>(after) * 100;
        return true;
    }
    const uint64_t before = epoch - filetime;
    if (before > static_cast<uint64_t>(-kMinTicks)) return false;
    ns = -static_cast<int64_t>(before) * 100;
    return true;
}

bool duration_shown(const EventSource& s, const EventValues& v) {
    return pml_fmt::duration_is_shown(v.ev.result, *s.err_lut);
}

bool duration_ns(const EventSource& s, const EventValues& v, int64_t& ns, bool known_shown) {
    if (!known_shown && !duration_shown(s, v)) return false;
    // Durations are 100 ns ticks. known_shown lets a caller that already asked duration_shown skip
    // a second table lookup.
    if (v.ev.duration > static_cast<uint64_t>(INT64_MAX / 100)) return false;
    ns = static_cast<int64_t>(v.ev.duration) * 100;
    return true;
}

}  // namespace event_values
