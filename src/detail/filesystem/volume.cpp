// File-system details of volume queries.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "detail/filesystem/helpers.h"
#include "names/flag_texts.h"
#include "text/numbers.h"

namespace nimbrel {

using namespace fs_detail;

// The block holds three 64-bit unit counts followed by two 32-bit values, 32 bytes in all;
// anything shorter emits nothing.
void handle_fs_query_full_size_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 32) return;
    const ByteSpan x = extra(c);
    jb.add_dec_text("TotalAllocationUnits", x.u64(0));
    jb.add_dec_text("CallerAvailableAllocationUnits", x.u64(8));
    jb.add_dec_text("ActualAvailableAllocationUnits", x.u64(16));
    jb.add_dec_text("SectorsPerAllocationUnit", x.u32(24));
    jb.add_dec_text("BytesPerSector", x.u32(28));
}

// Two 64-bit counts and two 32-bit values make the 24 bytes required.
void handle_fs_query_size_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    if (c.extra_size < 24) return;
    const ByteSpan x = extra(c);
    jb.add_dec_text("TotalAllocationUnits", x.u64(0));
    jb.add_dec_text("AvailableAllocationUnits", x.u64(8));
    jb.add_dec_text("SectorsPerAllocationUnit", x.u32(16));
    jb.add_dec_text("BytesPerSector", x.u32(20));
}

// The device type is the word at offset 0 and the characteristics word is at 4.
void handle_fs_query_device_info_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    static constexpr NameRow device_types[] = {
        {1, "Beep"},
        {2, "CD-ROM"},
        {3, "CD-ROM File System"},
        {4, "Controller"},
        {5, "Datalink"},
        {6, "DFS"},
        {7, "Disk"},
        {8, "Disk File System"},
        {9, "File System"},
        {10, "Inport Port"},
        {11, "Keyboard"},
        {12, "Mailslot"},
        {13, "MIDI In"},
        {14, "MIDI Out"},
        {15, "Mouse"},
        {16, "Multi UNC Provider"},
        {17, "Named Pipe"},
        {18, "Network"},
        {19, "Network Browser"},
        {20, "Network File System"},
        {21, "NULL"},
        {22, "Parallel Port"},
        {23, "Physical Netcard"},
        {24, "Printer"},
        {25, "Scanner"},
        {26, "Serial Mouse Port"},
        {27, "Serial Port"},
        {28, "Screen"},
        {29, "Sound"},
        {30, "Streams"},
        {31, "Tape"},
        {32, "Tape File System"},
        {33, "Transport"},
        {34, "Unknown"},
        {35, "Video"},
        {36, "Virtual Disk"},
        {37, "Wave In"},
        {38, "Wave Out"},
        {39, "8042 Port"},
        {40, "Network Redirector"},
        {41, "Battery"},
        {42, "Bus Extender"},
        {43, "Filter"},
        {44, "Human Interface Device"},
        {45, "ACPI"},
    };
    static constexpr NameRow characteristics_tbl[] = {
        {0x1, "Removable"}, {0x2, "Read-Only"}, {0x4, "Floppy"},   {0x8, "Write-Once"},
        {0x10, "Remote"},   {0x20, "Mounted"},  {0x40, "Virtual"}, {0x80, "Secure Open"},
    };
    if (c.extra_size < 8) return;
    const ByteSpan x = extra(c);
    const uint32_t type = x.u32(0);
    const uint32_t characteristics = x.u32(4);
    // A type not in the table is shown in hex; 16 bytes hold "0x" and 8 hex digits.
    if (const char* name = name_of(device_types, type)) {
        jb.add_str("DeviceType", name);
    } else {
        char b[16];
        const int n = std::snprintf(b, sizeof b, "0x%x", type);
        jb.add_str("DeviceType", std::string_view(b, static_cast<size_t>(n)));
    }
    // The member is written only when some named bit is set, and unnamed characteristic bits are
    // dropped.
    if (any_bit_named(characteristics_tbl, characteristics)) {
        TextMember m(jb, "Characteristics");
        append_bit_names(m.out(), m.start(), characteristics_tbl, characteristics);
    }
}

void handle_fs_query_attribute_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    // Names come out in table order, not bit order, so 0x3 reads "Case Preserved, Case Sensitive".
    static constexpr NameRow fs_attribute_tbl[] = {
        {0x2, "Case Preserved"},  {0x1, "Case Sensitive"},    {0x4, "Unicode"}, {0x8, "ACLs"},
        {0x10, "Compression"},    {0x40000, "Named Streams"}, {0x20000, "EFS"}, {0x10000, "Object IDs"},
        {0x80, "Reparse Points"}, {0x40, "Sparse Files"},     {0x20, "Quotas"}, {0x200000, "Transactions"},
    };
    if (c.extra_size < 12) return;
    const ByteSpan x = extra(c);
    const uint32_t attributes = x.u32(0);
    {
        TextMember m(jb, "FileSystemAttributes");
        const uint32_t handled = append_bit_names(m.out(), m.start(), fs_attribute_tbl, attributes);
        // Bits no row claims are appended as one hex value. For example, 0x103 gives "Case
        // Preserved, Case Sensitive, 0x100", and 0 gives "n/a".
        const uint32_t remainder = attributes & ~handled;
        if (remainder != 0) {
            if (!m.empty()) m.append(", ");
            char b[16];
            const int n = std::snprintf(b, sizeof b, "0x%x", remainder);
            m.append(std::string_view(b, static_cast<size_t>(n)));
        }
        if (m.empty()) m.append("n/a");
    }
    // The maximum component name length is shown as a signed 32-bit number.
    jb.add_signed_dec_text("MaximumComponentNameLength", static_cast<int32_t>(x.u32(4)));
    const uint32_t name_length = x.u32(8);
    // The name's byte length is at offset 8 and the name itself starts at 12.
    const ByteSpan name = x.sub(12, name_length);
    if (name_length != 0 && !name.empty()) {
        TextMember m(jb, "FileSystemName");
        m.append_utf16(name);
    }
}

void handle_fs_query_info_vol(const FsDetailCtx& c, JsonBuilder& jb) {
    // The layout is the creation time at 0, the serial at 8, the label byte length at 12, the
    // objects flag at 16 and the label from 18.
    if (c.extra_size < 17) return;
    const ByteSpan x = extra(c);
    const uint32_t serial = x.u32(8);
    const uint32_t label_length = x.u32(12);
    add_time(jb, "VolumeCreationTime", x.u64(0), c.tz_offset_seconds, true);
    char b[16];
    // The serial is shown as two groups of four hex digits, so 0x12345678 prints "1234-5678".
    const int n = std::snprintf(b, sizeof b, "%04X-%04X", serial >> 16, serial & 0xFFFF);
    jb.add_str("VolumeSerialNumber", std::string_view(b, static_cast<size_t>(n)));
    jb.add_bool_str("SupportsObjects", x.u8(16) != 0);

    // The VolumeLabel member is opened before any check, so it is always present; an early return
    // leaves it empty and the destructor still closes it.
    TextMember m(jb, "VolumeLabel");
    if (label_length == 0) return;
    // At 17 bytes no label bytes remain, so avail is 0.
    const int64_t avail = c.extra_size - std::min(18, c.extra_size);
    if (avail <= 0) return;
    // A length of 2^31 or more reads as negative and shows no label.
    const int64_t length = static_cast<int32_t>(label_length);
    // A label longer than the data is cut to an even byte count. For example, 27 extra bytes give
    // avail 9; a stated length of 20 then reads 8 bytes, which is 4 units.
    const int64_t to_read = avail >= length ? length : (avail & ~int64_t{1});
    if (to_read > 0) m.append_utf16(x.sub(18, to_read));
}

}  // namespace nimbrel
