/*
 * Turns call-stack return addresses into "module+0xoffset" text for one log. build_table sorts
 * each process's modules by base, then sweeps every base and end point with a priority queue of
 * the modules open there, which cuts possibly overlapping modules into disjoint ranges that each
 * have one owner. owner_of finds an address's range by binary search. The constructor builds a
 * table for each process that has modules and keeps the System process's table. append_frame looks
 * an address up in the event process's table, falls back to System for kernel addresses, and
 * otherwise writes bare hex.
 */
#include "event/stacks.h"

#include <algorithm>
#include <queue>
#include <tuple>

namespace nimbrel {

std::string_view module_name(std::string_view path) {
    // Both separators are searched, so "C:\dir\ntdll.dll" gives "ntdll.dll"; a path without one is
    // returned whole, and one ending in a separator gives an empty name.
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

namespace {

struct Row {
    uint64_t base;
    uint64_t last;  // the module's last address (base + size - 1, at most 2^64 - 1)
    std::string_view name;
};

StackResolver::Table build_table(const std::vector<PmlModuleInfo>& modules) {
    std::vector<Row> rows;
    rows.reserve(modules.size());
    for (const PmlModuleInfo& m : modules) {
        // A zero-size module holds no address, and its size - 1 would wrap to 2^64 - 1.
        if (m.size == 0) continue;
        // Clamped instead of wrapping: base 0xFFFFFFFFFFFFF000 with size 0x2000 would pass the
        // top, so last becomes UINT64_MAX.
        const uint64_t last = m.base_address > UINT64_MAX - (m.size - 1) ? UINT64_MAX : m.base_address + (m.size - 1);
        rows.push_back({m.base_address, last, module_name(m.path)});
    }
    // The sweep below relies on ascending bases; the ties on last and name make the order, and so
    // every owner, independent of the log's listing order.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return std::tie(a.base, a.last, a.name) < std::tie(b.base, b.last, b.name);
    });
    StackResolver::Table t;
    for (const Row& r : rows) {
        // bases and names are indexed by row position after the sort, which is what owners hold.
        t.bases.push_back(r.base);
        t.names.push_back(r.name);
    }
    // The points where ownership can change: every base and every end (the
    // address after a last one, unless the module reaches the top).
    std::vector<uint64_t> points;
    points.reserve(2 * rows.size());
    for (const Row& r : rows) {
        points.push_back(r.base);
        // A module reaching UINT64_MAX has no end point, since last + 1 would wrap to 0.
        if (r.last != UINT64_MAX) points.push_back(r.last + 1);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    // The owner among the modules holding a point: highest base, then the
    // one that ends first, then the first in order.
    auto below = [&](size_t a, size_t b) {
        // The queue's top is the greatest under this order: highest base, then (through ~last) the
        // smallest last, then (through ~a) the lowest row.
        return std::make_tuple(rows[a].base, ~rows[a].last, ~a) < std::make_tuple(rows[b].base, ~rows[b].last, ~b);
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(below)> active(below);
    size_t j = 0;
    for (const uint64_t point : points) {
        while (j < rows.size() && rows[j].base <= point) active.push(j++);
        while (!active.empty() && rows[active.top()].last < point) active.pop();  // ended
        const int32_t owner = active.empty() ? -1 : static_cast<int32_t>(active.top());
        // Neighbouring points with the same owner merge into one range. Example: A 0x1000-0x1FFF
        // and B 0x1800-0x18FF give starts 0x1000, 0x1800, 0x1900, 0x2000 with owners A, B, A, -1.
        if (t.owners.empty() || t.owners.back() != owner) {
            t.starts.push_back(point);
            t.owners.push_back(owner);
        }
    }
    return t;
}

void append_hex(std::string& out, uint64_t v) {
    static constexpr char hex[] = "0123456789abcdef";
    char buf[16];
    char* end = buf + sizeof buf;
    char* p = end;
    // The do-while writes "0x0" for zero; 16 digits cover any 64-bit value, lower-case and
    // unpadded.
    do {
        *--p = hex[v & 15];
        v >>= 4;
    } while (v);
    out += "0x";
    out.append(p, static_cast<size_t>(end - p));
}

// The module of the table holding an address, or -1.
int32_t owner_of(const StackResolver::Table& t, uint64_t address) {
    // upper_bound gives the first start above the address, so the range before it holds the
    // address; an address below every start has no owner.
    const auto it = std::upper_bound(t.starts.begin(), t.starts.end(), address);
    if (it == t.starts.begin()) return -1;
    return t.owners[static_cast<size_t>(it - t.starts.begin()) - 1];
}

}  // namespace

StackResolver::StackResolver(const PmlReader* reader)
    : reader_(reader), kernel_start_(reader_ && reader_->header().is_64bit ? 0xFFFF800000000000ull : 0x80000000ull) {
    if (!reader_) return;
    const PmlProcessInfo* system = nullptr;
    for (const auto& [index, p] : reader_->process_table()) {
        // Processes without modules get no table, so table_of gives null for them.
        if (!p.modules.empty()) tables_.emplace(index, build_table(p.modules));
        // The System process: by name, the lowest process index (pid 4 first) when several are named so.
        if (p.process_name == "System" &&
            (!system || std::make_pair(p.process_id != 4, p.process_index) <
                            std::make_pair(system->process_id != 4, system->process_index)))
            system = &p;
    }
    if (system) {
        const auto it = tables_.find(system->process_index);
        // A System process without modules has no table, which leaves system_ null and disables
        // the kernel fallback.
        if (it != tables_.end()) system_ = &it->second;
    }
}

const StackResolver::Table* StackResolver::table_of(const PmlProcessInfo* process) const {
    if (!process) return nullptr;
    const auto it = tables_.find(process->process_index);
    return it == tables_.end() ? nullptr : &it->second;
}

void StackResolver::append_frame(std::string& out, const Table* table, uint64_t address) const {
    int32_t owner = table ? owner_of(*table, address) : -1;
    // The second look-up happens only when the event's own table found no owner, the address is
    // kernel-mode, and System's table is a different one, so the same table is never searched
    // twice.
    if (owner < 0 && address >= kernel_start_ && system_ && system_ != table) {
        table = system_;
        owner = owner_of(*table, address);
    }
    if (owner < 0) {
        append_hex(out, address);
        return;
    }
    const auto k = static_cast<size_t>(owner);
    out += table->names[k];
    out += '+';
    // The offset is taken from the owner's base even when overlaps gave it a range that starts
    // higher.
    append_hex(out, address - table->bases[k]);
}

}  // namespace nimbrel
