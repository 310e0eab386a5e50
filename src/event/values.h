// The values of one event's fields for every reader of them: batch rows (as
// texts and numbers) and columns (as typed values) call these, which call the
// one function that forms each value, so the two cannot drift apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "names/name_tables.h"
#include "event/extract.h"
#include "log/container.h"
#include "log/records.h"

namespace nimbrel {

// What the field functions need from a log for one call: the container
// reader, the name tables and the offset at which times are shown (in ctx).
struct EventSource {
    const PmlReader* reader = nullptr;
    ScanContext ctx;
    int pvoid = 4;
    ByteSpan file;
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

// A key of everything the operation text depends on (class, operation and
// the first payload byte where there is one), for caches of that text.
uint64_t operation_key(const EventSource& s, const EventValues& v);

// Typed forms of the header values. The time in nanoseconds since 1970 (UTC)
// of a FILETIME, false when it does not fit a signed 64-bit count.
bool filetime_to_unix_ns(uint64_t filetime, int64_t& ns);
// Whether the duration is shown (the result's name is not empty).
bool duration_shown(const EventSource& s, const EventValues& v);
// The duration in nanoseconds; false when it is not shown or does not fit a
// signed 64-bit count. `known_shown`: the caller has asked duration_shown.
bool duration_ns(const EventSource& s, const EventValues& v, int64_t& ns, bool known_shown = false);

}  // namespace event_values

}  // namespace nimbrel
