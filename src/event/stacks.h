// Call stacks resolved against the modules of the processes of one log:
// "ntdll.dll+0x1234" for a return address inside a module, "0x..." for one
// outside every module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/container.h"

namespace nimbrel {

class StackResolver {
public:
    // The modules of one process as disjoint address ranges, each with the
    // module that owns it (see the constructor).
    struct Table {
        std::vector<uint64_t> starts;         // range starts, ascending
        std::vector<int32_t> owners;          // the module of each range, -1 for none
        std::vector<uint64_t> bases;          // per module
        std::vector<std::string_view> names;  // per module: the last component of its path
    };

    // Built once per log from its process table (O(n log n) in the modules).
    // A well-formed log lists modules that do not overlap; a damaged one may:
    // an address then belongs to the module with the highest base at or below
    // it that still holds it (of equal bases the shorter, then the one whose
    // name sorts first). Kernel-mode addresses (from 0xFFFF800000000000 in a
    // 64-bit log, 0x80000000 in a 32-bit one) that no module of the event's
    // process holds are looked up in the modules of the System process, where
    // these logs list the drivers.
    // The tables view the reader's texts: it must outlive every use of them.
    explicit StackResolver(const PmlReader* reader);

    // The table of a process (null for none or a process without modules).
    const Table* table_of(const PmlProcessInfo* process) const;
    // Appends the frame text of an address of a process with this table.
    void append_frame(std::string& out, const Table* table, uint64_t address) const;
    const PmlReader* reader() const { return reader_; }

private:
    const PmlReader* reader_;  // the texts the tables view
    std::unordered_map<uint32_t, Table> tables_;
    const Table* system_ = nullptr;
    uint64_t kernel_start_;
};

// The last component of a module's path (Windows or POSIX separators).
std::string_view module_name(std::string_view path);

}  // namespace nimbrel
