/*
 * Derives an event's path text, its category and its detail JSON from the payload bytes, and reads
 * process fields by field id. Each entry point first checks the payload with decodable, then
 * dispatches on the event class to a helper that reads fixed offsets, some shifted by the log's
 * pointer size in ScanContext::pvoid_size. Path helpers append to the caller's string and return
 * quietly when a needed offset lies past the payload, so a short payload yields an empty or
 * partial path. The category starts from the category table and, for shown text, may be overridden
 * from the payload and the event's extra block.
 */
#include "event/extract.h"

#include <climits>

#include "detail/common.h"
#include "detail/decoders.h"
#include "event/fields.h"

namespace nimbrel {

namespace {

// Payload sizes beyond 2 GiB cannot be addressed by the decoders' 32-bit
// cursor; such a payload is treated as absent.
bool decodable(const ByteSpan& p) { return !p.empty() && p.size <= INT32_MAX; }

// Appends the PML string whose info word lies at info_at and whose characters
// start at chars_at; nothing when the count is 0 or the characters are not all
// inside.
void append_counted(std::string& out, const ByteSpan& p, int64_t info_at, int64_t chars_at) {
    // fits(info_at, 2) guards the read of the two-byte info word; for the characters, p.size is
    // passed on as the limit.
    if (!p.fits(info_at, 2)) return;
    const uint16_t info = p.u16(info_at);
    // A zero count returns before any character is read, so out stays unchanged.
    if (pml_string_count(info) == 0) return;
    append_pml_string(out, p.data, chars_at, p.size, pml_string_is_ascii(info), pml_string_count(info));
}

// Gives, per operation, how many bytes lie between the registry path's info word and its
// characters; operations of 21 or more skip nothing, which also keeps the table read in bounds.
int registry_skip_bytes(uint16_t operation) {
    static constexpr int8_t kSkip[21] = {6, 6, 0, 10, 14, 10, 14, 14, 14, 0, 0, 0, 2, 0, 2, 0, 0, 0, 6, 6, 6};
    return operation < 21 ? kSkip[operation] : 0;
}

// Define and create events read the info word at 46 and start the characters at 52 plus the two
// byte-sized lengths at 44 and 45, so lengths 8 and 12 put the characters at 72. Load-image events
// use pvoid_size + 4 and + 8, i.e. 12 and 16 with 8-byte pointers. Other operations append
// nothing.
void append_process_path(std::string& out, const ByteSpan& p, uint16_t operation, int pvoid_size) {
    if (operation == OP_PROCESS_DEFINED || operation == OP_PROCESS_CREATE) {
        // The 52-byte minimum covers the length bytes at 44 and 45 and the info word at 46 before
        // they are read.
        if (p.size < 52) return;
        append_counted(out, p, 46, 52 + static_cast<int64_t>(p.u8(44)) + p.u8(45));
    } else if (operation == OP_LOAD_IMAGE) {
        if (p.size < pvoid_size + 8) return;
        append_counted(out, p, pvoid_size + 4, pvoid_size + 8);
    }
}

// The info word sits at offset 0, so the characters start at 2 plus the per-operation skip.
void append_registry_path(std::string& out, const ByteSpan& p, uint16_t operation) {
    if (p.size < 2) return;
    append_counted(out, p, 0, 2 + registry_skip_bytes(operation));
}

void append_filesystem_path(std::string& out, const ByteSpan& p, uint16_t operation, int pvoid_size) {
    // 5 * pvoid_size + 24 puts the info word at 44 with 4-byte pointers and at 64 with 8-byte
    // ones; the characters start 4 bytes later.
    const int64_t info_at = 5 * static_cast<int64_t>(pvoid_size) + 24;
    if (p.size < info_at + 4) return;
    const size_t start = out.size();
    append_counted(out, p, info_at, info_at + 4);
    // A directory query names its filter right after the path.
    if (operation == FS_DIRECTORY_CONTROL && p.size > 0 && p.u8(0) == 1 && out.size() > start) {
        // The filter's info word follows the path characters, whose byte length pml_string_bytes
        // derives from the path's info word; the filter's characters start 2 bytes after it, not 4
        // as for the path.
        const int64_t filter_info = info_at + 4 + pml_string_bytes(p.u16(info_at));
        // mark is the length before any separator, so the separator can be withdrawn when no
        // filter text is appended.
        const size_t mark = out.size();
        // out.back() is safe to read because the condition above required the path to have
        // appended at least one character.
        if (out.back() != '\\') out += '\\';
        const size_t filter_start = out.size();
        append_counted(out, p, filter_info, filter_info + 2);
        if (out.size() == filter_start) out.resize(mark);  // no filter: no separator either
    }
}

// Dotted decimal from four bytes in order, e.g. bytes 10, 0, 0, 1 give 10.0.0.1.
void append_ipv4(std::string& out, const uint8_t* raw) {
    for (int i = 0; i < 4; ++i) {
        if (i) out += '.';
        append_decimal(out, raw[i]);
    }
}

// Writes the 16 bytes as eight groups of four lowercase hex digits joined by colons, with no zero
// compression, so bytes 0x20, 0x01 start the text with 2001.
void append_ipv6(std::string& out, const uint8_t* raw) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        if (i && i % 2 == 0) out += ':';
        out += kHex[raw[i] >> 4];
        out += kHex[raw[i] & 0xF];
    }
}

void append_address(std::string& out, const uint8_t* raw, bool v4) {
    if (v4)
        append_ipv4(out, raw);
    else
        append_ipv6(out, raw);
}

// Reads reach the destination port, two bytes at 42, so a payload needs at least 44 bytes.
constexpr int kNetworkEndpointsSize = 44;

// "source:port -> destination:port". Hosts and ports are named from the
// tables where given and found (a port name per port and protocol), and
// written as numbers otherwise.
void append_network_path(std::string& out, const ByteSpan& p, const HostNameMap* hostnames, const PortNameMap* ports) {
    if (p.size < kNetworkEndpointsSize) return;
    // Bit value 4 is passed to find_port_name as its tcp flag; bit values 1 and 2 choose four-byte
    // IPv4 text for source and destination, otherwise 16 bytes are printed as IPv6.
    const uint16_t flags = p.u16(0);
    const bool tcp = flags & 4;
    // A host name is used only when found and non-empty; otherwise the raw bytes at that offset
    // are printed as an address.
    auto host = [&](int64_t at, bool v4) {
        const std::string* name = hostnames ? find_host_name(*hostnames, p.data + at) : nullptr;
        if (name && !name->empty())
            out += *name;
        else
            append_address(out, p.data + at, v4);
    };
    auto port = [&](uint16_t number) {
        // A port name found empty is shown empty.
        if (const std::string* name = ports ? find_port_name(*ports, number, tcp) : nullptr)
            out += *name;
        else
            append_decimal(out, number);
    };
    // Source address at 8 with port at 40, destination at 24 with port at 42; the 16 bytes from 8
    // to 24 leave room for a full IPv6 address.
    host(8, flags & 1);
    out += ':';
    port(p.u16(40));
    out += " -> ";
    host(24, flags & 2);
    out += ':';
    port(p.u16(42));
}

}  // namespace

// Payloads failing decodable, and classes other than the four handled, leave out unchanged.
void append_path(std::string& out, const ScanContext& ctx, const EventView& ev, pml_fmt::TextStyle style) {
    const ByteSpan& p = ev.details;
    if (!decodable(p)) return;
    switch (ev.event_class) {
        case pml_evt::CLASS_PROCESS: append_process_path(out, p, ev.operation, ctx.pvoid_size); break;
        case pml_evt::CLASS_REGISTRY: append_registry_path(out, p, ev.operation); break;
        case pml_evt::CLASS_FILESYSTEM: append_filesystem_path(out, p, ev.operation, ctx.pvoid_size); break;
        case pml_evt::CLASS_NETWORK:
            if (style == pml_fmt::TextStyle::Shown)
                append_network_path(out, p, ctx.hostnames, ctx.ports);
            else
                append_network_path(out, p, nullptr, nullptr);
            break;
        default: break;
    }
}

std::string extract_path(const ScanContext& ctx, const EventView& ev, pml_fmt::TextStyle style) {
    std::string out;
    append_path(out, ctx, ev, style);
    return out;
}

namespace {

// The category table's entry for the event's class and operation.
std::string_view table_category(const ScanContext& ctx, const EventView& ev) {
    auto it = ctx.category_lut->find(lut_key(ev.event_class, ev.operation));
    return it == ctx.category_lut->end() ? std::string_view() : std::string_view(it->second);
}

// The category refined from the payload and the extra block.
std::string_view refined_category(const ScanContext& ctx, const EventView& ev) {
    // Each rule below either returns this table entry or one of the fixed literals, so the
    // returned view never points at temporary storage.
    const std::string_view category = table_category(ctx, ev);
    const ByteSpan& p = ev.details;
    if (!decodable(p)) return category;
    // Only the returned span x is used here, and x.size gates every read from the extra block
    // below.
    int64_t extra_avail = -1;
    const ByteSpan x = event_extra(ctx.file(), ev.offset, ev.extra_offset, extra_avail);
    const int64_t size = p.size;
    const bool wide = ctx.pvoid_size == 8;
    const uint16_t operation = ev.operation;

    if (ev.event_class == pml_evt::CLASS_REGISTRY) {
        // An open or create whose extra block holds 1 in the 32-bit word at offset 4 counts as
        // Write; the 8-byte check covers that word.
        if (x.size >= 8 && (operation == REG_OPEN_KEY || operation == REG_CREATE_KEY) && x.u32(4) == 1) return "Write";
        return category;
    }
    if (ev.event_class != pml_evt::CLASS_FILESYSTEM) return category;

    const uint8_t sub = p.u8(0);
    if (operation == FS_CREATE_FILE) {  // created or overwritten means written
        // An extra block of at least 4 bytes decides alone: values 0, 2 and 3 give Write, anything
        // else keeps the table entry, and the payload is not consulted.
        if (x.size >= 4) {
            const uint32_t v = x.u32(0);
            return (v == 0 || v == 2 || v == 3) ? "Write" : category;
        }
        // Without an extra block the byte at 23, or 27 with 8-byte pointers, decides: 0 and 2 to 5
        // give Write, while 1 and anything above 5 keep the table entry.
        if (size < (wide ? 28 : 24)) return category;
        const uint8_t disposition = p.u8(wide ? 27 : 23);
        return disposition <= 5 && disposition != 1 ? "Write" : category;
    }
    if (operation == FS_FILE_SYSTEM_CONTROL) {  // by control code
        // The code sits at 24, or at 32 with 8-byte pointers; the 40-byte check covers both reads.
        // Codes not in the table keep the table entry.
        if (size >= 40) {
            static constexpr struct {
                uint32_t code;
                const char* category;
            } ioctl_cat[] = {
                {0x000900BB, "Read Metadata"},  {0x000900C0, "Read Metadata"},  {0x000900EB, "Read Metadata"},
                {0x000900F4, "Read Metadata"},  {0x00090078, "Read Metadata"},  {0x000940CF, "Read Metadata"},
                {0x000900A8, "Read"},           {0x000900A4, "Write Metadata"}, {0x000900C4, "Write Metadata"},
                {0x000900D7, "Write Metadata"}, {0x0009C040, "Write Metadata"},
            };
            const uint32_t code = p.u32(wide ? 32 : 24);
            for (const auto& row : ioctl_cat)
                if (row.code == code) return row.category;
        }
        return category;
    }
    // The remaining rules apply only to operations with sub-operations and a nonzero sub byte at
    // offset 0; the sub-operation's name from sub_op_lut selects the rule.
    if (!fs_has_sub_op(operation) || sub == 0) return category;
    auto it = ctx.sub_op_lut->find(lut_key(operation, sub));
    if (it == ctx.sub_op_lut->end()) return category;
    const std::string& name = it->second;
    // Same info word offset as the file-system path.
    const int64_t info_at = 5 * static_cast<int64_t>(ctx.pvoid_size) + 24;
    if (name == "SetDispositionInformationFile" || name == "SetDispositionInformationEx") {
        if (size < info_at + 4) return category;
        // The byte right after the path characters decides: for the File form any nonzero byte
        // means Write; for the Ex form only bit 0 counts, and all four bytes from q must lie
        // inside the payload.
        const int64_t q = info_at + 4 + pml_string_bytes(p.u16(info_at));
        if (name == "SetDispositionInformationFile") return q < size && p.u8(q) != 0 ? "Write" : category;
        return q + 4 <= size && (p.u8(q) & 1) ? "Write" : category;
    }
    if (name == "SetRenameInformationFile" || name == "SetRenameInformationEx" ||
        name == "SetRenameInformationExBypassAccessCheck" || name == "SetLinkInformationFile")
        return "Write";
    if (name == "QueryDirectory" || name == "NotifyChangeDirectory") return "Read Metadata";
    return category;
}

}  // namespace

std::string_view event_category(const ScanContext& ctx, const EventView& ev, pml_fmt::TextStyle style) {
    return style == pml_fmt::TextStyle::Shown ? refined_category(ctx, ev) : table_category(ctx, ev);
}

std::string extract_detail_json(const ScanContext& ctx, const EventView& ev) {
    const ByteSpan& p = ev.details;
    // The cast of p.size to int below stays in range because decodable rejected anything above
    // INT32_MAX.
    if (!decodable(p)) return "{}";
    int64_t extra_avail = -1;
    const ByteSpan x = event_extra(ctx.file(), ev.offset, ev.extra_offset, extra_avail);
    const int s = static_cast<int>(p.size);
    const int xs = static_cast<int>(x.size);
    const uint16_t operation = ev.operation;
    switch (ev.event_class) {
        // Only process decoding gets the thread id, only registry gets extra_avail, and only
        // file-system gets the time zone offset.
        case pml_evt::CLASS_PROCESS: return extract_process_detail_json(p.data, s, operation, ev.tid, ctx.pvoid_size);
        case pml_evt::CLASS_REGISTRY:
            return extract_registry_detail_json(p.data, s, operation, x.data, xs, extra_avail);
        case pml_evt::CLASS_FILESYSTEM:
            return extract_filesystem_detail_json(p.data, s, operation, x.data, xs, ctx.pvoid_size,
                                                  ctx.tz_offset_seconds);
        case pml_evt::CLASS_PROFILING: return extract_profiling_detail_json(p.data, s);
        case pml_evt::CLASS_NETWORK: return extract_network_detail_json(p.data, s, operation);
        default: return "{}";
    }
}

// Unknown ids give an empty view; the views point into pi, so they live only as long as it does.
std::string_view get_proc_str(const PmlProcessInfo& pi, int fid) {
    switch (fid) {
        case pml_pre::FID_PROCESS_NAME: return pi.process_name;
        case pml_pre::FID_IMAGE_PATH: return pi.image_path;
        case pml_pre::FID_COMMAND_LINE: return pi.command_line;
        case pml_pre::FID_USER: return pi.user;
        case pml_pre::FID_COMPANY: return pi.company;
        case pml_pre::FID_VERSION: return pi.version;
        case pml_pre::FID_DESCRIPTION: return pi.description;
        case pml_pre::FID_INTEGRITY: return pi.integrity;
        default: return {};
    }
}

// Unknown ids give 0, which cannot be told apart from a real zero; is_64bit is mapped to 1 or 0.
int64_t get_proc_int(const PmlProcessInfo& pi, int fid) {
    switch (fid) {
        case pml_pre::FID_PID: return pi.process_id;
        case pml_pre::FID_PARENT_PID: return pi.parent_process_id;
        case pml_pre::FID_SESSION: return pi.session_number;
        case pml_pre::FID_AUTHENTICATION_ID: return static_cast<int64_t>(pi.authentication_id);
        case pml_pre::FID_VIRTUALIZED: return pi.is_virtualized;
        case pml_pre::FID_IS_64_BIT: return pi.is_64bit ? 1 : 0;
        default: return 0;
    }
}

}  // namespace nimbrel
