/*
 * Turns numeric codes and bit masks taken from events into display text: registry value types and
 * info classes, dispositions, file access, options, share modes and attributes, page protections,
 * I/O flags, registry access masks and SIDs. Single codes are looked up with name_of in constant
 * tables; masks are walked row by row, with the chosen names joined by append_joined. When nothing
 * matches, most formatters fall back to hexadecimal text. The functions share no state beyond
 * their constant tables and can be called in any order.
 */
#include "names/flag_texts.h"

#include <cstddef>
#include <cstdio>

#include "bytes/span.h"
#include "bytes/utf16.h"
#include "text/numbers.h"

namespace nimbrel {

namespace {

// Puts ", " before every name but the first, so an empty out gets the name bare.
inline void append_joined(std::string& out, const char* name) {
    if (!out.empty()) out += ", ";
    out += name;
}

// Walks rows in order; a row is taken when all of its bits are still in rem,
// and then its bits are cleared so composite rows hide the bits they cover.
template <size_t N>
bool append_all_bits_consuming(std::string& out, const NameRow (&rows)[N], uint32_t rem) {
    // Because rows are taken in table order and clear their bits, a composite row placed before
    // its single bits wins. For example, 0x12008B in the file access table takes "Generic Read"
    // (0x120089), leaving 0x2 for "Write Data/Add File".
    bool any = false;
    for (const NameRow& r : rows) {
        if ((rem & r.value) == r.value) {
            append_joined(out, r.name);
            rem &= ~r.value;
            any = true;
        }
    }
    return any;
}

// Lowercase hex with no padding, for example 255 gives "0xff"; eight hex digits plus "0x" and the
// terminator fit in the buffer.
std::string hex_text(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
    return buf;
}

// The fallback of the consuming formatters, for example "None 0x0" for a zero mask, since no
// nonzero row matches zero.
std::string none_hex_text(uint32_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "None 0x%x", static_cast<unsigned>(v));
    return buf;
}

}  // namespace

// Exact lookup of a registry value type number; codes outside 0..11 get whatever name_of gives for
// no match.
const char* reg_type_name(uint32_t typ) {
    static constexpr NameRow rows[] = {
        {0, "REG_NONE"},
        {1, "REG_SZ"},
        {2, "REG_EXPAND_SZ"},
        {3, "REG_BINARY"},
        {4, "REG_DWORD"},
        {5, "REG_DWORD_BIG_ENDIAN"},
        {6, "REG_LINK"},
        {7, "REG_MULTI_SZ"},
        {8, "REG_RESOURCE_LIST"},
        {9, "REG_FULL_RESOURCE_DESCRIPTOR"},
        {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
        {11, "REG_QWORD"},
    };
    return name_of(rows, typ);
}

// Exact lookup of a registry key information class, 0..9.
const char* reg_key_info_class_name(uint32_t cls) {
    static constexpr NameRow rows[] = {
        {0, "Basic"}, {1, "Node"},           {2, "Full"},       {3, "Name"},  {4, "Cached"},
        {5, "Flags"}, {6, "Virtualization"}, {7, "HandleTags"}, {8, "Trust"}, {9, "Layer"},
    };
    return name_of(rows, cls);
}

// Only 1 and 2 are named; any other disposition gets name_of's no-match result.
const char* reg_disposition_name(uint32_t d) {
    static constexpr NameRow rows[] = {
        {1, "REG_CREATED_NEW_KEY"},
        {2, "REG_OPENED_EXISTING_KEY"},
    };
    return name_of(rows, d);
}

// The table has gaps: classes 2..4 have no row.
const char* reg_set_info_class_name(uint32_t c) {
    static constexpr NameRow rows[] = {
        {0, "KeyWriteTimeInformation"},
        {1, "KeyWow64FlagsInformation"},
        {5, "KeySetHandleTagsInformation"},
    };
    return name_of(rows, c);
}

// Exact lookup of a file create disposition, 0..5.
const char* fs_disposition_name(uint32_t d) {
    static constexpr NameRow rows[] = {
        {0, "Supersede"}, {1, "Open"}, {2, "Create"}, {3, "OpenIf"}, {4, "Overwrite"}, {5, "OverwriteIf"},
    };
    return name_of(rows, d);
}

// Exact lookup of the outcome of a file open, 0..5.
const char* fs_open_result_name(uint32_t r) {
    static constexpr NameRow rows[] = {
        {0, "Superseded"}, {1, "Opened"}, {2, "Created"}, {3, "Overwritten"}, {4, "Exists"}, {5, "DoesNotExist"},
    };
    return name_of(rows, r);
}

// Exact lookup of a section synchronization type, 0..2.
const char* sync_type_name(uint32_t t) {
    static constexpr NameRow rows[] = {
        {0, "SyncTypeOther"},
        {1, "SyncTypeCreateSection"},
        {2, "SyncTypeCloseSection"},
    };
    return name_of(rows, t);
}

// A value equal to a row of `whole` returns that single name. For example, 0x80000000 gives
// "Generic Read". Any other value goes to the consuming walk, where a null from name_of counts as
// no match.
std::string format_file_desired_access(uint32_t mask) {
    // Masks that are shown as one name only when they make up the whole value.
    static constexpr NameRow whole[] = {
        {0x1F01FF, "All Access"},           {0xC0000000, "Generic Read/Write"}, {0x12019F, "Generic Read/Write"},
        {0x80120116, "Generic Read/Write"}, {0x40120089, "Generic Read/Write"}, {0xA0000000, "Generic Read/Execute"},
        {0x1200A9, "Generic Read/Execute"}, {0x80000000, "Generic Read"},       {0x120089, "Generic Read"},
        {0x40000000, "Generic Write"},      {0x120116, "Generic Write"},        {0x20000000, "Generic Execute"},
        {0x1200A0, "Generic Execute"},      {0x10000000, "Generic All"},
    };
    // Generic and composite masks come before the single bits so that, when all their bits are
    // present, they hide the bits they cover.
    static constexpr NameRow rows[] = {
        {0xC0000000, "Generic Read/Write"},
        {0x12019F, "Generic Read/Write"},
        {0x80120116, "Generic Read/Write"},
        {0x40120089, "Generic Read/Write"},
        {0xA0000000, "Generic Read/Execute"},
        {0x1200A9, "Generic Read/Execute"},
        {0x80000000, "Generic Read"},
        {0x40000000, "Generic Write"},
        {0x20000000, "Generic Execute"},
        {0x10000000, "Generic All"},
        {0x2000000, "Maximum Allowed"},
        {0x1000000, "Access System Security"},
        {0x1F01FF, "All Access"},
        {0x120116, "Generic Write"},
        {0x120089, "Generic Read"},
        {0x1200A0, "Generic Execute"},
        {0x1, "Read Data/List Directory"},
        {0x2, "Write Data/Add File"},
        {0x4, "Append Data/Add Subdirectory/Create Pipe Instance"},
        {0x8, "Read EA"},
        {0x10, "Write EA"},
        {0x20, "Execute/Traverse"},
        {0x40, "Delete Child"},
        {0x80, "Read Attributes"},
        {0x100, "Write Attributes"},
        {0x10000, "Delete"},
        {0x20000, "Read Control"},
        {0x40000, "Write DAC"},
        {0x80000, "Write Owner"},
        {0x100000, "Synchronize"},
    };
    if (const char* name = name_of(whole, mask)) return name;
    std::string out;
    out.reserve(64);
    // Bits that no row covers are dropped silently once some row has matched; only a mask with no
    // match at all shows as "None 0x…".
    if (!append_all_bits_consuming(out, rows, mask)) return none_hex_text(mask);
    return out;
}

// Each row is one bit, tested on its own, so the output follows row order, with 0x10000 and
// 0x20000 last. Unnamed bits are dropped. A nonzero value with no named bit shows as hex, and zero
// gives an empty string.
std::string format_file_options(uint32_t opts) {
    static constexpr NameRow rows[] = {
        {0x1, "Directory"},
        {0x2, "Write Through"},
        {0x4, "Sequential Access"},
        {0x8, "No Buffering"},
        {0x10, "Synchronous IO Alert"},
        {0x20, "Synchronous IO Non-Alert"},
        {0x40, "Non-Directory File"},
        {0x80, "Create Tree Connection"},
        {0x100, "Complete If Oplocked"},
        {0x200, "No EA Knowledge"},
        {0x400, "Open for Recovery"},
        {0x800, "Random Access"},
        {0x1000, "Delete On Close"},
        {0x2000, "Open By ID"},
        {0x4000, "Open For Backup"},
        {0x8000, "No Compression"},
        {0x100000, "Reserve OpFilter"},
        {0x200000, "Open Reparse Point"},
        {0x400000, "Open No Recall"},
        {0x800000, "Open For Free Space Query"},
        {0x10000, "Open Requiring Oplock"},
        {0x20000, "Disallow Exclusive"},
    };
    std::string out;
    out.reserve(64);
    uint32_t rem = opts;
    for (const NameRow& r : rows) {
        if (rem & r.value) {
            append_joined(out, r.name);
            rem &= ~r.value;
        }
    }
    if (out.empty() && opts != 0) return hex_text(opts);
    return out;
}

// Zero gives "None", and 0x3 gives "Read, Write". Bits above 0x4 are ignored unless they are the
// only ones set; 0x8 alone gives "0x8".
std::string format_file_share_mode(uint32_t mode) {
    static constexpr NameRow rows[] = {
        {0x1, "Read"},
        {0x2, "Write"},
        {0x4, "Delete"},
    };
    if (mode == 0) return "None";
    std::string out;
    out.reserve(20);
    for (const NameRow& r : rows)
        if (mode & r.value) append_joined(out, r.name);
    if (out.empty()) return hex_text(mode);
    return out;
}

// Letters are joined with no separator, then the suffixes are added in suffix order. For example,
// 0x21 gives "RA", 0x80 gives "N", and zero gives "n/a".
std::string format_file_attributes(uint32_t attr) {
    // Bits 0x1..0x8000 in order; a null letter means the bit shows nothing here.
    static constexpr NameRow letters[] = {
        {0x1, "R"},    {0x2, "H"},        {0x4, "S"},       {0x8, nullptr},    {0x10, "D"},      {0x20, "A"},
        {0x40, "T"},   {0x80, nullptr},   {0x100, nullptr}, {0x200, nullptr},  {0x400, nullptr}, {0x800, "C"},
        {0x1000, "O"}, {0x2000, nullptr}, {0x4000, "E"},    {0x8000, nullptr},
    };
    static constexpr NameRow suffixes[] = {
        {0x80, "N"},
        {0x2000, "NCI"},
        {0x200, "SF"},
        {0x400, "RP"},
    };
    // A value whose bits all have null letters and no suffix, such as 0x8, falls through to hex.
    if (attr == 0) return "n/a";
    std::string out;
    out.reserve(16);
    for (const NameRow& r : letters)
        if (r.name && (attr & r.value)) out += r.name;
    for (const NameRow& r : suffixes)
        if (attr & r.value) out += r.name;
    if (out.empty()) return hex_text(attr);
    return out;
}

// Builds one protection name plus an optional "|PAGE_NOCACHE" when bit 0x200 is set.
std::string format_section_page_protection(uint32_t prot_info) {
    static constexpr NameRow executable[] = {
        {0x10, "PAGE_EXECUTE"},
        {0x20, "PAGE_EXECUTE_READ"},
        {0x40, "PAGE_EXECUTE_READWRITE"},
        {0x80, "PAGE_EXECUTE_WRITECOPY"},
    };
    static constexpr NameRow plain[] = {
        {0x1, "PAGE_NOACCESS"},
        {0x2, "PAGE_READONLY"},
        {0x4, "PAGE_READWRITE"},
        {0x8, "PAGE_WRITECOPY"},
    };
    const char* name = nullptr;
    // When any bit of 0xF0 is set, the lowest executable bit wins: 0x60 gives "PAGE_EXECUTE_READ".
    // Otherwise the low byte must equal one plain row exactly, so 0x3 gives hex.
    if (prot_info & 0xF0) {
        for (const NameRow& r : executable) {
            if (prot_info & r.value) {
                name = r.name;
                break;
            }
        }
    } else {
        name = name_of(plain, prot_info & 0xFF);
    }
    if (!name) {
        char buf[10];
        // Hex is padded to at least three digits, for example 0x3 gives "0x003".
        std::snprintf(buf, sizeof buf, "0x%03x", static_cast<unsigned>(prot_info));
        return buf;
    }
    std::string out(name);
    // For example, 0x204 gives "PAGE_READWRITE|PAGE_NOCACHE".
    if (prot_info & 0x200) out += "|PAGE_NOCACHE";
    return out;
}

// Names every row whose bits are all set. It returns an empty string when none match and has no
// hex fallback.
std::string get_io_flags_string(uint32_t flags) {
    static constexpr NameRow rows[] = {
        {0x1, "Non-cached"},
        {0x2, "Paging I/O"},
        {0x40, "Synchronous Paging I/O"},
        {0x400000, "Write Through"},
    };
    std::string out;
    for (const NameRow& r : rows)
        if ((flags & r.value) == r.value) append_joined(out, r.name);
    return out;
}

// Expands generic rights into the specific rights they stand for, then names the result by
// consuming rows.
std::string get_reg_access_mask_string(uint32_t mask) {
    // Generic rights and the specific rights each one stands for; the generic
    // bit itself stays in the mask.
    struct GenericRow {
        uint32_t bit;
        uint32_t rights;
    };
    static constexpr GenericRow generic[] = {
        {0x80000000, 0x20019},
        {0x40000000, 0x20006},
        {0x20000000, 0x20019},
        {0x10000000, 0xF003F},
    };
    // "WOW64_Res" (0x300) comes before its two bits so that both together show as one name.
    static constexpr NameRow rows[] = {
        {0xF003F, "All Access"},
        {0x2001F, "Read/Write"},
        {0x20019, "Read"},
        {0x20006, "Write"},
        {0x1, "Query Value"},
        {0x2, "Set Value"},
        {0x4, "Create Sub Key"},
        {0x8, "Enumerate Sub Keys"},
        {0x10, "Notify"},
        {0x20, "Create Link"},
        {0x300, "WOW64_Res"},
        {0x200, "WOW64_32Key"},
        {0x100, "WOW64_64Key"},
        {0x10000, "Delete"},
        {0x20000, "Read Control"},
        {0x40000, "Write DAC"},
        {0x80000, "Write Owner"},
        {0x100000, "Synchronize"},
        {0x1000000, "Access System Security"},
        {0x2000000, "Maximum Allowed"},
    };
    // For example, a mask of 0x80000000 maps to 0x80020019. The walk then takes "Read" (0x20019),
    // and the generic bit matches no row, so the result is just "Read".
    uint32_t mapped = mask;
    for (const GenericRow& g : generic)
        if (mask & g.bit) mapped |= g.rights;
    std::string out;
    out.reserve(64);
    // The fallback prints the mapped mask, not the one passed in.
    if (!append_all_bits_consuming(out, rows, mapped)) return none_hex_text(mapped);
    return out;
}

// Reads a binary SID: byte 0 is the revision, byte 1 the sub-authority count, bytes 2..7 a
// big-endian 48-bit authority, then 4-byte sub-authorities.
std::string format_sid_name(const uint8_t* sid, int64_t sid_len) {
    static constexpr NameRow nt_authority[] = {
        {2, "NT AUTHORITY\\NETWORK"},
        {3, "NT AUTHORITY\\BATCH"},
        {4, "NT AUTHORITY\\INTERACTIVE"},
        {6, "NT AUTHORITY\\SERVICE"},
        {7, "NT AUTHORITY\\ANONYMOUS LOGON"},
        {10, "NT AUTHORITY\\ENTERPRISE DOMAIN CONTROLLERS"},
        {11, "NT AUTHORITY\\Authenticated Users"},
        {13, "NT AUTHORITY\\TERMINAL SERVER USER"},
        {14, "NT AUTHORITY\\REMOTE INTERACTIVE LOGON"},
        {18, "NT AUTHORITY\\SYSTEM"},
        {19, "NT AUTHORITY\\LOCAL SERVICE"},
        {20, "NT AUTHORITY\\NETWORK SERVICE"},
    };
    static constexpr NameRow builtin[] = {
        {543, "BUILTIN\\Pre-Windows 2000 Compatible Access"},
        {544, "BUILTIN\\Administrators"},
        {545, "BUILTIN\\Users"},
        {546, "BUILTIN\\Guests"},
        {547, "BUILTIN\\Power Users"},
        {548, "BUILTIN\\Account Operators"},
        {549, "BUILTIN\\Server Operators"},
        {550, "BUILTIN\\Print Operators"},
        {551, "BUILTIN\\Backup Operators"},
        {552, "BUILTIN\\Replicators"},
        {555, "BUILTIN\\Remote Desktop Users"},
        {556, "BUILTIN\\Network Configuration Operators"},
    };
    static constexpr NameRow mandatory_label[] = {
        {0x1000, "Mandatory Label\\Untrusted Mandatory Level"},
        {0x2000, "Mandatory Label\\Low Mandatory Level"},
        {0x3000, "Mandatory Label\\Medium Mandatory Level"},
        {0x4000, "Mandatory Label\\High Mandatory Level"},
        {0x5000, "Mandatory Label\\System Mandatory Level"},
        {0x7000, "Mandatory Label\\Protected Process Mandatory Level"},
    };
    constexpr int MAX_SUB_AUTHORITIES = 8;

    // A null pointer, or fewer than the 8 fixed bytes, gives an empty string.
    if (!sid || sid_len < 8) return {};
    const unsigned revision = sid[0];
    const int count = sid[1];
    // The length must cover every sub-authority the count claims, even though at most eight are
    // read.
    if (sid_len < 8 + 4 * static_cast<int64_t>(count)) return {};
    uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
    const int kept = count < MAX_SUB_AUTHORITIES ? count : MAX_SUB_AUTHORITIES;
    uint32_t sub[MAX_SUB_AUTHORITIES] = {};
    for (int i = 0; i < kept; ++i) sub[i] = rd_u32(sid + 8 + 4 * i);

    const char* name = nullptr;
    // Well-known names need an exact shape. For example, authority 5 with subs 32 and 544
    // (S-1-5-32-544) gives "BUILTIN\\Administrators". An unmatched shape falls through to the
    // numeric form.
    if (authority == 5 && kept == 1)
        name = name_of(nt_authority, sub[0]);
    else if (authority == 5 && kept == 2 && sub[0] == 32)
        name = name_of(builtin, sub[1]);
    else if (authority == 16 && kept == 1)
        name = name_of(mandatory_label, sub[0]);
    if (name) return name;

    std::string out;
    // Room for the "S-r-a" prefix plus up to 11 characters for each "-" and its decimal
    // sub-authority.
    out.reserve(16 + 11 * static_cast<size_t>(kept));
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "S-%u-%llu", revision, static_cast<unsigned long long>(authority));
    out.append(buf, static_cast<size_t>(n));
    // A SID claiming more than eight sub-authorities is printed with only the first eight.
    for (int i = 0; i < kept; ++i) {
        n = std::snprintf(buf, sizeof buf, "-%u", static_cast<unsigned>(sub[i]));
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace nimbrel
