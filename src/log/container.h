// The container reader: maps a PML log and decodes its header and tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "log/records.h"

namespace nimbrel {

// Storage of the decoded texts that process and module records view. Texts
// are copied into large chunks that never move, so a view stays valid for the
// pool's lifetime.
class TextPool {
public:
    TextPool() = default;
    TextPool(const TextPool&) = delete;
    TextPool& operator=(const TextPool&) = delete;

    // A view of a copy of text kept in the pool (an empty view for an empty text).
    std::string_view add(std::string_view text);
    void clear();

private:
    static constexpr size_t kChunk = size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> chunks_;
    char* free_ = nullptr;
    size_t free_left_ = 0;
};

// The log's names of network hosts (keyed by the 16 address bytes as they
// stand in a network payload; an IPv4 address fills the first four) and of
// ports (keyed by port_name_key: TCP and UDP ports are named apart).
using HostNameMap = std::unordered_map<std::string, std::string>;
using PortNameMap = std::unordered_map<uint32_t, std::string>;
inline uint32_t port_name_key(uint32_t port, bool tcp) { return port * 2 + (tcp ? 1 : 0); }
// The name of the address at raw (16 bytes), or nullptr.
inline const std::string* find_host_name(const HostNameMap& hosts, const uint8_t* raw) {
    if (hosts.empty()) return nullptr;
    auto it = hosts.find(std::string(reinterpret_cast<const char*>(raw), 16));
    return it == hosts.end() ? nullptr : &it->second;
}
// The name of a TCP or UDP port, or nullptr.
inline const std::string* find_port_name(const PortNameMap& ports, uint16_t port, bool tcp) {
    if (ports.empty()) return nullptr;
    auto it = ports.find(port_name_key(port, tcp));
    return it == ports.end() ? nullptr : &it->second;
}

// One read-only, private mapping of a whole file.
class MmapFile {
public:
    explicit MmapFile(const std::string& path);
    ~MmapFile();
    MmapFile(const MmapFile&) = delete;
    MmapFile& operator=(const MmapFile&) = delete;

    const uint8_t* data() const { return data_; }
    int64_t size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    int64_t size_ = 0;
    int fd_ = -1;
};

class PmlReader {
public:
    explicit PmlReader(const std::string& file_path);
    ~PmlReader() = default;
    PmlReader(const PmlReader&) = delete;
    PmlReader& operator=(const PmlReader&) = delete;

    void close();

    const PmlHeader& header() const { return header_; }
    uint32_t event_count() const { return header_.number_of_events; }
    bool is_64bit() const { return header_.is_64bit; }
    int pvoid_size() const { return header_.is_64bit ? 8 : 4; }
    const uint8_t* mmap_data() const { return mmap_ ? mmap_->data() : nullptr; }
    int64_t mmap_size() const { return mmap_ ? mmap_->size() : 0; }
    ByteSpan file() const { return ByteSpan(mmap_data(), mmap_size()); }
    const std::vector<int64_t>& event_offsets() const { return event_offsets_; }
    const int64_t* event_offsets_data() const { return event_offsets_.data(); }
    const std::unordered_map<uint32_t, PmlProcessInfo>& process_table() const { return processes_; }
    const PmlProcessInfo* get_process(uint32_t process_index) const;
    const HostNameMap& hostnames() const { return hostnames_; }
    const PortNameMap& ports() const { return ports_; }

    // The texts that process and module records view.
    const TextPool& texts() const { return texts_; }

    // The strings table, alive only while the constructor runs; its entries
    // view texts kept in `texts_`. Indices past the offsets that fit in the
    // region all point at region offset 0 and so share one text
    // (`beyond_text`): a corrupt count of four billion strings then costs one
    // text, not four billion.
    struct StringTable {
        std::vector<std::string_view> entries;
        uint32_t claimed = 0;
        std::string_view beyond_text;
        std::string_view at(uint32_t idx) const;
    };

private:
    void parse_header();
    void parse_event_offsets();
    void parse_strings_table(StringTable& strings);
    void parse_process_table(const StringTable& strings);
    void parse_hostnames_and_ports();

    std::unique_ptr<MmapFile> mmap_;
    PmlHeader header_;
    TextPool texts_;
    std::vector<int64_t> event_offsets_;
    std::unordered_map<uint32_t, PmlProcessInfo> processes_;
    HostNameMap hostnames_;
    PortNameMap ports_;
};

}  // namespace nimbrel
