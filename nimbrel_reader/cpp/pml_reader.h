// The container reader: maps a PML log and decodes its header and tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pml_types.h"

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
    const std::unordered_map<std::string, std::string>& hostnames() const { return hostnames_; }
    const std::unordered_map<uint32_t, std::string>& ports() const { return ports_; }

    // The strings table, alive only while the constructor runs. Indices past
    // the offsets that fit in the region all point at region offset 0 and so
    // share one text (`beyond_text`): a corrupt count of four billion strings
    // then costs one text, not four billion.
    struct StringTable {
        std::vector<std::string> entries;
        uint32_t claimed = 0;
        std::string beyond_text;
        const std::string& at(uint32_t idx) const;
    };

private:
    void parse_header();
    void parse_event_offsets();
    void parse_strings_table(StringTable& strings);
    void parse_process_table(const StringTable& strings);
    void parse_hostnames_and_ports();

    std::unique_ptr<MmapFile> mmap_;
    PmlHeader header_;
    std::vector<int64_t> event_offsets_;
    std::unordered_map<uint32_t, PmlProcessInfo> processes_;
    std::unordered_map<std::string, std::string> hostnames_;
    std::unordered_map<uint32_t, std::string> ports_;
};
