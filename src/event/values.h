// The values of one event's fields for every reader of them: batch rows (as
// texts and numbers) and columns (as typed values) call these, which call the
// one function that forms each value, so the two cannot drift apart.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "names/name_tables.h"
#include "event/extract.h"
#include "event/stacks.h"
#include "log/container.h"
#include "log/records.h"
#include "text/time.h"

namespace nimbrel {

// What the field functions need from a log for one call: the container
// reader, the name tables and the offset at which times are shown (in ctx).
struct EventSource {
    const PmlReader* reader = nullptr;
    ScanContext ctx;
    int pvoid = 4;
    ByteSpan file;
    // The modules the "stack" column resolves frames with; set for scans that read it.
    std::shared_ptr<const StackResolver> stacks;
};

// One event's record, and its process.
struct EventValues {
    EventView ev;
    const PmlProcessInfo* proc = nullptr;  // null when the process index names no process

    // Reads the record at this offset; false when it does not lie in the file.
    // One EventValues serves one reader: it caches that reader's processes.
    bool load(const EventSource& src, int64_t event_offset);
    const PmlProcessInfo& process() const { return proc ? *proc : no_process(); }

private:
    static const PmlProcessInfo& no_process();
    struct ProcSlot {
        bool used = false;
        uint32_t index = 0;
        const PmlProcessInfo* proc = nullptr;
    };
    static constexpr size_t kProcSlots = 64;
    ProcSlot procs_[kProcSlots];
};

namespace event_values {

std::string event_class(const EventValues& v);
std::string operation(const EventSource& s, const EventValues& v);
std::string result(const EventSource& s, const EventValues& v);
std::string duration(const EventSource& s, const EventValues& v);
std::string timestamp(const EventSource& s, const EventValues& v);
std::string path(const EventSource& s, const EventValues& v);
// The same text appended to out.
void path_into(const EventSource& s, const EventValues& v, std::string& out);
// The category text, which lives as long as the name tables.
std::string_view category(const EventSource& s, const EventValues& v);
std::string detail(const EventSource& s, const EventValues& v);
std::string authentication_id(const EventValues& v);
// Appends the call stack's return addresses to out.
void stack(const EventSource& s, const EventValues& v, std::vector<uint64_t>& out);
// 1 or 0, or -1 for a stored value that is neither (shown as "n/a").
int virtualized(const EventValues& v);
int virtualized(const PmlProcessInfo& p);

// A key of everything the operation text depends on (class, operation and
// the first payload byte where there is one), for caches of that text.
uint64_t operation_key(const EventSource& s, const EventValues& v);

// Typed forms of the header values. The time in nanoseconds since 1970 (UTC)
// of a FILETIME, false when it does not fit a signed 64-bit count. Inline:
// column reads run it for every event.
inline bool filetime_to_unix_ns(uint64_t filetime, int64_t& ns) {
    // (filetime - epoch) * 100 within int64, worked out without overflow.
    constexpr uint64_t kMaxTicks = static_cast<uint64_t>(INT64_MAX / 100);
    const uint64_t epoch = FILETIME_UNIX_EPOCH;
    if (filetime >= epoch) {
        const uint64_t after = filetime - epoch;
        if (after > kMaxTicks) return false;
        ns = static_cast<int64_t>(after) * 100;
        return true;
    }
    const uint64_t before = epoch - filetime;
    if (before > kMaxTicks) return false;
    ns = -static_cast<int64_t>(before) * 100;
    return true;
}
// Whether the duration is shown (the result's name is not empty).
bool duration_shown(const EventSource& s, const EventValues& v);
// A duration of 100-nanosecond ticks in nanoseconds, false when it does not
// fit a signed 64-bit count (shown or not: see duration_ns).
inline bool duration_ticks_to_ns(uint64_t ticks, int64_t& ns) {
    if (ticks > static_cast<uint64_t>(INT64_MAX / 100)) return false;
    ns = static_cast<int64_t>(ticks) * 100;
    return true;
}
// The duration in nanoseconds; false when it is not shown or does not fit a
// signed 64-bit count. `known_shown`: the caller has asked duration_shown.
inline bool duration_ns(const EventSource& s, const EventValues& v, int64_t& ns, bool known_shown = false) {
    if (!known_shown && !duration_shown(s, v)) return false;
    return duration_ticks_to_ns(v.ev.duration, ns);
}

}  // namespace event_values

}  // namespace nimbrel
