/*
 * Maps a Process Monitor backing file read-only and decodes its header, event offset array, string
 * table, process table and hostname/port tables into a PmlReader. The constructor parses in a
 * fixed order. The header comes first because every later parse starts from its offsets, and
 * strings come before processes because process and module fields are string-table indices.
 * Decoded strings are copied into the TextPool `texts_`, which outlives the local StringTable and
 * stays until close(). Corrupt tables are bounded by per-table budgets, so overlapping or repeated
 * records cannot multiply decoding cost.
 */
#include "log/container.h"

#include "errors.h"
#include "text/ascii.h"
#include "text/time.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nimbrel {

// A throwing constructor gets no destructor call, so every failure path below closes the
// descriptor itself before throwing InvalidLog.
MmapFile::MmapFile(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer forever.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        fd_ = -1;
        throw InvalidLog("Cannot open file: " + path);
    }
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
        ::close(fd_);
        fd_ = -1;
        throw InvalidLog("Cannot stat file: " + path);
    }
    // A FIFO, socket or directory cannot be mapped, whatever size it reports.
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        throw InvalidLog("Cannot mmap file: " + path);
    }
    size_ = static_cast<int64_t>(st.st_size);
    // A zero-length mapping would fail in mmap anyway. Here an empty file is reported with its own
    // message.
    if (size_ <= 0) {
        ::close(fd_);
        fd_ = -1;
        throw InvalidLog("File is empty: " + path);
    }
    // The descriptor stays open next to the private read-only mapping until the destructor.
    void* p = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (p == MAP_FAILED) {
        ::close(fd_);
        fd_ = -1;
        throw InvalidLog("Cannot mmap file: " + path);
    }
    data_ = static_cast<const uint8_t*>(p);
}

// data_ is set only after a successful mmap, so a partially built object never unmaps.
MmapFile::~MmapFile() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
    if (fd_ != -1) ::close(fd_);
}

namespace {

// Budget of module records for the whole process table: what the region can
// hold plus the per-process limit. A well-formed table never reaches it;
// overlapping records in a corrupt one cannot multiply the cost.
constexpr uint32_t kMaxModulesPerProcess = 100000;
constexpr uint32_t kMaxProcesses = 1000000;
// Distinct process records decoded: one per 32 bytes of the region plus a
// margin. A well-formed record takes more than 100 bytes, so only records
// that overlap each other, which no real table has, can reach it.
constexpr int64_t kRegionBytesPerProcess = 32;
constexpr uint64_t kExtraProcesses = 10000;

// `p` is the pointer size, 4 or 8. With p = 8 the base is read at +8, the size at +16, the four
// string indices at +20..+32 and the timestamp at +36, and pos advances by 64. With p = 4, pos
// advances by 56.
void read_single_module(const ByteSpan& region, int64_t& pos, int p, const PmlReader::StringTable& strings,
                        PmlModuleInfo& m) {
    m.base_address = p == 8 ? region.u64(pos + p) : region.u32(pos + p);
    m.size = region.u32(pos + 2 * p);
    m.path = strings.at(region.u32(pos + 2 * p + 4));
    m.version = strings.at(region.u32(pos + 2 * p + 8));
    m.company = strings.at(region.u32(pos + 2 * p + 12));
    m.description = strings.at(region.u32(pos + 2 * p + 16));
    m.timestamp = region.u32(pos + 2 * p + 20);
    pos += 2 * p + 48;
}

// When no module count fits in the region, the process keeps no modules. A count above
// kMaxModulesPerProcess also gives none. Otherwise the count is clipped to the shared budget and
// then subtracted from it. Example: with a budget of 50 and a count of 80, 50 modules are read and
// later processes get none.
void read_single_process(const ByteSpan& region, int64_t rec, int p, const PmlReader::StringTable& strings,
                         uint64_t& module_budget, PmlProcessInfo& pi) {
    pi.process_index = region.u32(rec + 0);
    pi.process_id = region.u32(rec + 4);
    pi.parent_process_id = region.u32(rec + 8);
    pi.parent_process_index = region.u32(rec + 12);
    pi.authentication_id = region.u64(rec + 16);
    pi.session_number = region.u32(rec + 24);
    pi.start_time = region.u64(rec + 32);
    pi.end_time = region.u64(rec + 40);
    pi.is_virtualized = region.u32(rec + 48);
    pi.is_64bit = region.u32(rec + 52) != 0;
    pi.integrity = trim_trailing_blanks(strings.at(region.u32(rec + 56)));
    pi.user = trim_trailing_blanks(strings.at(region.u32(rec + 60)));
    pi.process_name = trim_trailing_blanks(strings.at(region.u32(rec + 64)));
    pi.image_path = trim_trailing_blanks(strings.at(region.u32(rec + 68)));
    // The command line is trimmed at both ends. The other texts lose only trailing blanks.
    pi.command_line = trim_blanks(strings.at(region.u32(rec + 72)));
    pi.company = trim_trailing_blanks(strings.at(region.u32(rec + 76)));
    pi.version = trim_trailing_blanks(strings.at(region.u32(rec + 80)));
    pi.description = trim_trailing_blanks(strings.at(region.u32(rec + 84)));

    const int64_t m_off = rec + 96 + p;
    if (!region.fits(m_off, 4)) return;
    uint32_t m = region.u32(m_off);
    if (m > kMaxModulesPerProcess) return;
    if (m > module_budget) m = static_cast<uint32_t>(module_budget);
    module_budget -= m;
    pi.modules.resize(m);
    int64_t pos = m_off + 4;
    for (uint32_t i = 0; i < m; ++i) read_single_module(region, pos, p, strings, pi.modules[i]);
}

}  // namespace

// Returns null for an unknown index. The pointer stays valid only while processes_ is unchanged,
// that is, until close().
const PmlProcessInfo* PmlReader::get_process(uint32_t process_index) const {
    auto it = processes_.find(process_index);
    return it == processes_.end() ? nullptr : &it->second;
}

// Indices whose offsets lay inside the region return their decoded text. Indices the table counted
// but could not list return beyond_text. Any index past the count returns an empty view.
std::string_view PmlReader::StringTable::at(uint32_t idx) const {
    if (idx < entries.size()) return entries[idx];
    if (idx < claimed) return beyond_text;
    return {};
}

// Returns a view of the pool's own copy of the text. Chunks are held through unique_ptr, so the
// vector growing never moves the bytes, and views stay valid until clear(). When a small text does
// not fit in the rest of the open chunk, that rest is abandoned. It is at most kChunk/4 bytes,
// since no larger text goes through this path.
std::string_view TextPool::add(std::string_view text) {
    if (text.empty()) return {};
    char* at = nullptr;
    if (text.size() > kChunk / 4) {
        // A large text gets an allocation of its own; the open chunk stays
        // open, so no chunk wastes more than a quarter of itself.
        chunks_.push_back(std::unique_ptr<char[]>(new char[text.size()]));
        at = chunks_.back().get();
    } else {
        if (text.size() > free_left_) {
            chunks_.push_back(std::unique_ptr<char[]>(new char[kChunk]));
            free_ = chunks_.back().get();
            free_left_ = kChunk;
        }
        at = free_;
        free_ += text.size();
        free_left_ -= text.size();
    }
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
}

// Invalidates every view add() has returned.
void TextPool::clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    free_ = nullptr;
    free_left_ = 0;
}

PmlReader::PmlReader(const std::string& file_path) {
    mmap_ = std::make_unique<MmapFile>(file_path);
    parse_header();
    parse_event_offsets();
    StringTable strings;
    parse_strings_table(strings);
    parse_process_table(strings);
    parse_hostnames_and_ports();
}

// After close(), every view into texts_ and every pointer from get_process is invalid.
void PmlReader::close() {
    mmap_.reset();
    event_offsets_.clear();
    event_offsets_.shrink_to_fit();
    processes_.clear();
    texts_.clear();
    hostnames_.clear();
    ports_.clear();
}

// Accepts only version 9, with the signature at offset 0 and a header_size equal to
// PmlHeader::SIZE. A zero table offset is reported as a capture that was not closed cleanly.
void PmlReader::parse_header() {
    const ByteSpan f = file();
    if (f.size < PmlHeader::SIZE) throw InvalidLog("File too small to contain a valid PML header.");
    if (f.u32(0x000) != 0x5F4C4D50u) throw InvalidLog("Not a Process Monitor backing file (signature missing).");
    PmlHeader& h = header_;
    h.version = f.u32(0x004);
    if (h.version != 9) throw InvalidLog("PML version " + std::to_string(h.version) + " is not supported (only v9).");
    h.is_64bit = f.u32(0x008) != 0;
    h.computer_name = read_utf16le_fixed(f.data + 0x00C, 32);
    h.system_root = read_utf16le_fixed(f.data + 0x02C, 520);
    h.number_of_events = f.u32(0x234);
    h.events_offset = f.u64(0x240);
    h.events_offsets_array_offset = f.u64(0x248);
    h.process_table_offset = f.u64(0x250);
    h.strings_table_offset = f.u64(0x258);
    h.icon_table_offset = f.u64(0x260);
    h.windows_major_number = f.u32(0x274);
    h.windows_minor_number = f.u32(0x278);
    h.windows_build_number = f.u32(0x27C);
    h.windows_build_number_after_decimal = f.u32(0x280);
    h.service_pack_name = read_utf16le_fixed(f.data + 0x284, 50);
    h.number_of_logical_processors = f.u32(0x38C);
    h.ram_memory_size = f.u64(0x390);
    h.header_size = f.u64(0x398);
    h.hosts_and_ports_tables_offset = f.u64(0x3A0);
    if (h.events_offset == 0 || h.events_offsets_array_offset == 0 || h.process_table_offset == 0 ||
        h.strings_table_offset == 0 || h.icon_table_offset == 0)
        throw InvalidLog("PML was not closed cleanly during capture and is corrupt.");
    if (h.hosts_and_ports_tables_offset == 0 || h.header_size != PmlHeader::SIZE)
        throw InvalidLog("PML is corrupt and cannot be opened.");
}

void PmlReader::parse_event_offsets() {
    const ByteSpan f = file();
    const uint64_t n = header_.number_of_events;
    const uint64_t start = header_.events_offsets_array_offset;
    const uint64_t size = static_cast<uint64_t>(f.size);
    // Written as 5n > size - start rather than start + 5n > size, which cannot overflow. n comes
    // from a 32-bit field, so 5n fits in 64 bits.
    if (start > size || 5 * n > size - start) throw InvalidLog("Event offsets array extends beyond file.");
    event_offsets_.resize(n);
    const ByteSpan arr = f.sub(static_cast<int64_t>(start), static_cast<int64_t>(5 * n));
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t at = static_cast<int64_t>(5 * i);
        // Each entry is 5 bytes: a 32-bit offset plus a byte whose low bit becomes bit 32.
        // Example: a low part of 0x10 with byte 0x01 gives 0x100000010. Higher bits of that byte
        // are ignored.
        event_offsets_[i] = static_cast<int64_t>(arr.u32(at)) + (static_cast<int64_t>(arr.u8(at + 4) & 1) << 32);
    }
}

namespace {
// Region [start, end) of a table, or an empty span when it is inverted, starts
// at a negative offset, ends past the file or holds 4 bytes or less.
bool table_region(const ByteSpan& f, uint64_t start, uint64_t end, ByteSpan& out) {
    // An offset above INT64_MAX turns negative in this cast and is rejected by the next check.
    const int64_t s = static_cast<int64_t>(start);
    const int64_t e = static_cast<int64_t>(end);
    if (s < 0 || e < 0 || e > f.size) return false;
    const int64_t data_size = e - s;
    if (data_size <= 4) return false;
    out = f.sub(s, data_size);
    return true;
}
}  // namespace

// The region holds a 32-bit count, then a 32-bit offset per string relative to the region start.
// Each offset points at a 32-bit byte length followed by UTF-16LE text. Example: a 44-byte region
// gives in_region = 10, so a claimed count of 15 lists 10 entries, and indices 10 to 14 read
// beyond_text.
void PmlReader::parse_strings_table(StringTable& strings) {
    ByteSpan region;
    if (!table_region(file(), header_.strings_table_offset, header_.icon_table_offset, region))
        throw InvalidLog("Invalid strings table region.");
    const uint32_t n = region.u32(0);
    strings.claimed = n;
    if (n == 0) return;
    const int64_t data_size = region.size;
    // Offsets that lie inside the region; every later index reads offset 0.
    const uint64_t in_region = static_cast<uint64_t>((data_size - 4) / 4);
    const uint32_t listed = static_cast<uint32_t>(std::min<uint64_t>(n, in_region));

    // A well-formed table decodes each byte once; overlapping entries of a
    // corrupt one may not multiply that beyond a few times the region. Runs
    // of entries at one offset decode it once.
    int64_t budget = 4 * data_size + (1 << 20);
    std::string decoded;
    int64_t last_pos = -1;
    std::string_view last_text;
    auto decode_at = [&](uint32_t pos) -> std::string_view {
        const int64_t p = pos;
        // last_pos is updated before the bounds checks, so a repeated bad offset also returns its
        // cached empty result.
        if (p == last_pos) return last_text;
        last_pos = p;
        last_text = {};
        if (!region.fits(p, 4)) return {};
        const uint32_t len = region.u32(p);
        if (len == 0 || !region.fits(p + 4, len)) return {};
        if (budget <= 0) return {};
        decoded = read_utf16le_bounded(region, p + 4, static_cast<int32_t>(len));
        budget -= static_cast<int64_t>(decoded.size()) + 16;
        last_text = texts_.add(decoded);
        return last_text;
    };
    strings.entries.resize(listed);
    for (uint32_t i = 0; i < listed; ++i) strings.entries[i] = decode_at(region.u32(4 + 4 * static_cast<int64_t>(i)));
    if (listed < n) strings.beyond_text = decode_at(0);
}

// The region holds a count, n 32-bit record offsets and then the records. A count above
// kMaxProcesses throws. Offsets at or past the end of the region are skipped. Sorting by (index,
// position) puts the highest position last within each index, and that is the record a table-order
// insertion would keep. Example: positions 0, 3 and 7 under index 5 decode only position 7. The
// kept positions are then restored to table order.
void PmlReader::parse_process_table(const StringTable& strings) {
    ByteSpan region;
    if (!table_region(file(), header_.process_table_offset, header_.strings_table_offset, region))
        throw InvalidLog("Invalid process table region.");
    const int p = pvoid_size();
    const uint32_t n = region.u32(0);
    if (n > kMaxProcesses) throw InvalidLog("Corrupt PML: process count too large");
    if (n == 0) return;
    const int64_t offsets_at = 4 + 4 * static_cast<int64_t>(n);
    auto record_at = [&](uint32_t i) -> int64_t { return region.u32(offsets_at + 4 * static_cast<int64_t>(i)); };

    // The last record read under a process index is the one kept, so only
    // that one is decoded: a table that lists one record a million times
    // decodes it once. Entries are (process index, table position).
    std::vector<std::pair<uint32_t, uint32_t>> keyed;
    keyed.reserve(std::min<uint64_t>(n, static_cast<uint64_t>(region.size) / 4 + 1));
    for (uint32_t i = 0; i < n; ++i) {
        const int64_t rec = record_at(i);
        if (rec >= region.size) continue;
        keyed.emplace_back(region.u32(rec), i);
    }
    std::sort(keyed.begin(), keyed.end());
    std::vector<uint32_t> kept;  // table positions of the records kept
    for (size_t k = 0; k < keyed.size(); ++k)
        if (k + 1 == keyed.size() || keyed[k + 1].first != keyed[k].first) kept.push_back(keyed[k].second);
    keyed.clear();
    keyed.shrink_to_fit();
    std::sort(kept.begin(), kept.end());
    // Example: a 64,000-byte region allows 2,000 + 10,000 = 12,000 records. Any beyond that, in
    // table order, are dropped.
    const uint64_t max_records = static_cast<uint64_t>(region.size / kRegionBytesPerProcess) + kExtraProcesses;
    if (kept.size() > max_records) kept.resize(static_cast<size_t>(max_records));

    // One module record per 2p + 48 bytes of the region, plus the per-process limit. Example: p =
    // 8 with a 6,400-byte region gives 100 + 100,000.
    uint64_t module_budget = static_cast<uint64_t>(region.size) / (2 * p + 48) + kMaxModulesPerProcess;
    processes_.reserve(kept.size());
    for (const uint32_t i : kept) {
        PmlProcessInfo pi;
        read_single_process(region, record_at(i), p, strings, module_budget, pi);
        processes_[pi.process_index] = std::move(pi);
    }
}

// The table is optional, and malformed parts end the parse quietly instead of throwing. The
// hostname entries are a raw 16-byte key, a 32-bit byte length and UTF-16LE text. Port entries are
// a 16-bit port, a 16-bit TCP flag, a 32-bit length and text. A hostname count above a million
// skips ports as well.
void PmlReader::parse_hostnames_and_ports() {
    const ByteSpan f = file();
    const int64_t start = static_cast<int64_t>(header_.hosts_and_ports_tables_offset);
    if (start < 0 || start > f.size) return;
    const ByteSpan region = f.from(start);
    const int64_t total = region.size;
    if (total <= 4) return;
    const uint32_t h = region.u32(0);
    if (h > 1000000) return;
    int64_t pos = 4;
    for (uint32_t i = 0; i < h; ++i) {
        if (!region.fits(pos, 16)) break;
        std::string key(reinterpret_cast<const char*>(region.data + pos), 16);
        if (!region.fits(pos + 16, 4)) {
            // The ports count is read from wherever the hostname loop stopped, so pos is moved
            // past the fields already consumed.
            pos += 16;
            break;
        }
        const uint32_t len = region.u32(pos + 16);
        if (!region.fits(pos + 20, len)) {
            pos += 20;
            break;
        }
        hostnames_[std::move(key)] = read_utf16le_bounded(region, pos + 20, len);
        pos += 20 + static_cast<int64_t>(len);
    }
    if (!region.fits(pos, 4)) return;
    const uint32_t q = region.u32(pos);
    // A port count of zero or above a million leaves ports_ empty.
    if (q == 0 || q > 1000000) return;
    pos += 4;
    for (uint32_t i = 0; i < q; ++i) {
        if (!region.fits(pos, 8)) break;
        const uint32_t port = region.u16(pos);
        const bool tcp = region.u16(pos + 2) != 0;
        const uint32_t len = region.u32(pos + 4);
        if (!region.fits(pos + 8, len)) break;
        ports_[port_name_key(port, tcp)] = read_utf16le_bounded(region, pos + 8, len);
        pos += 8 + static_cast<int64_t>(len);
    }
}

}  // namespace nimbrel
