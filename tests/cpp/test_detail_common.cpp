// Standalone checks of the detail reader, JSON builder and shared formatters.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "check.h"
#include "detail/common.h"
#include "names/flag_texts.h"

using namespace nimbrel;

// Prints the input as hex, with the program-wide failure count from check.h, when the texts
// differ; some callers pass a case index or an input length here instead of a value.
static void check_eq(const std::string& got, const std::string& want, const char* what, long long arg) {
    if (got != want) {
        std::printf("%s(0x%llx): got [%s], want [%s]\n", what, arg, got.c_str(), want.c_str());
        ++failures;
    }
}

// Turns a null name into "<null>", so a null result can be compared with a null expectation as
// text: both sides become "<null>" and match.
static std::string opt(const char* s) { return s ? s : "<null>"; }

// One input and the text it should give; run_names also uses a null want to mean that no name is
// expected.
struct U32Case {
    uint32_t in;
    const char* want;
};

// Passes each case's input through fn and reports any mismatch under the name what.
static void run_table(const char* what, std::string (*fn)(uint32_t), const std::vector<U32Case>& cases) {
    for (const U32Case& c : cases) check_eq(fn(c.in), c.want, what, c.in);
}

// For the name lookups that return a C string or null: both sides go through opt, so a missing
// name and an expected null compare as equal.
static void run_names(const char* what, const char* (*fn)(uint32_t), const std::vector<U32Case>& cases) {
    for (const U32Case& c : cases) check_eq(opt(fn(c.in)), opt(c.want), what, c.in);
}

// A read that does not fit in the bytes left returns 0 and leaves pos where it was: u32 on three
// bytes gives 0 at pos 0, while u16 reads 34 12 little-endian as 0x1234 and moves pos to 2.
static void test_detail_reader() {
    const uint8_t bytes[3] = {0x34, 0x12, 0x56};
    DetailReader r(bytes, 3);
    CHECK(r.u32() == 0);
    CHECK(r.pos == 0);
    CHECK(r.u16() == 0x1234);
    CHECK(r.pos == 2);
    CHECK(r.u16() == 0);
    CHECK(r.pos == 2);
    CHECK(r.u8() == 0x56);
    CHECK(r.u8() == 0);
    CHECK(r.pos == 3);

    // skip stops at the end rather than passing it; has(0) holds at the end, and negative or huge
    // counts are refused.
    DetailReader s(bytes, 3);
    s.skip(10);
    CHECK(s.pos == 3);
    CHECK(!s.has(1));
    CHECK(s.has(0));
    CHECK(!s.has(-1));
    CHECK(!s.has(INT64_MAX));

    // With one byte left, read_path_info still writes 0 over the 0xFFFF already in info; after
    // seek(0) it reads 0x1234.
    DetailReader t(bytes, 3);
    uint16_t info = 0xFFFF;
    t.skip(2);
    t.read_path_info(info);
    CHECK(info == 0);
    t.seek(0);
    t.read_path_info(info);
    CHECK(info == 0x1234);

    // The low byte comes first, so 01 … 80 is 0x8000000000000001, a negative int64_t.
    const uint8_t eight[8] = {1, 0, 0, 0, 0, 0, 0, 0x80};
    DetailReader e(eight, 8);
    CHECK(e.i64() == static_cast<int64_t>(0x8000000000000001ULL));
    CHECK(e.pos == 8);

    // A reader built with no bytes reads 0 and never moves.
    DetailReader empty;
    CHECK(empty.u64() == 0 && empty.pos == 0);
}

// A string is read only when all count characters from offset fit in size (count bytes when the
// flag is true, 2 × count bytes when it is false), and it stops at the first NUL; a negative
// value, a null base or an overflowing sum gives an empty text.
static void test_read_pml_string() {
    const uint8_t ascii[4] = {'A', 'B', 0, 0};
    CHECK(read_pml_string(ascii, 0, 4, true, 4) == "AB");
    CHECK(read_pml_string(ascii, 1, 4, true, 4).empty());  // one byte past the end
    CHECK(read_pml_string(ascii, 0, 3, true, 4).empty());
    CHECK(read_pml_string(ascii, 0, 4, true, 1) == "A");
    CHECK(read_pml_string(ascii, 0, 4, true, 0).empty());
    CHECK(read_pml_string(ascii, -1, 4, true, 1).empty());
    CHECK(read_pml_string(ascii, 0, 4, true, -1).empty());
    // Two bytes per character times INT64_MAX cannot fit, so the result must be empty rather than
    // wrapped.
    CHECK(read_pml_string(ascii, 0, 4, false, INT64_MAX).empty());
    CHECK(read_pml_string(ascii, INT64_MAX, 4, true, 1).empty());
    CHECK(read_pml_string(ascii, 2, INT64_MAX, true, INT64_MAX - 1).empty());  // offset + count overflows
    CHECK(read_pml_string(nullptr, 0, 4, true, 2).empty());

    // "hé" + NUL in UTF-16LE, then an unrelated byte.
    const uint8_t wide[7] = {'h', 0, 0xE9, 0, 0, 0, 'x'};
    // 'h' 00 E9 00 decodes to U+0068 and U+00E9, which is C3 A9 in UTF-8; the NUL ends the text,
    // so counts 2 and 3 give the same result.
    CHECK(read_pml_string(wide, 0, 7, false, 3) == "h\xC3\xA9");
    CHECK(read_pml_string(wide, 0, 7, false, 2) == "h\xC3\xA9");
    // Three wide characters from byte 2 need bytes 2 through 7, so 8 bytes are needed; size 7 is
    // one short, and size 8 allows the read.
    CHECK(read_pml_string(wide, 2, 7, false, 3).empty());  // needs 6 bytes from 2
    CHECK(read_pml_string(wide, 2, 8, false, 3) == "\xC3\xA9");
}

// Members are joined by ", " with ": " after each key, an empty builder gives "{}", and count
// follows the number of add calls.
static void test_json_builder() {
    {
        JsonBuilder b;
        CHECK(b.build() == "{}");
    }
    {
        JsonBuilder b;
        b.add_str("a", "x\"y");
        b.add_uint("n", 5);
        CHECK(b.build() == "{\"a\": \"x\\\"y\", \"n\": 5}");
        CHECK(b.count == 2);
    }
    {
        // add_bool_str writes quoted True/False; add_hex writes a quoted lower-case "0x" with no
        // padding; add_uint writes a bare decimal number, up to 18446744073709551615.
        JsonBuilder b;
        b.add_bool_str("t", true);
        b.add_bool_str("f", false);
        b.add_hex("h", 255);
        b.add_hex("z", 0);
        b.add_hex("m", UINT64_MAX);
        b.add_uint("u", UINT64_MAX);
        b.add_uint("u0", 0);
        CHECK(b.build() ==
              "{\"t\": \"True\", \"f\": \"False\", \"h\": \"0xff\", \"z\": \"0x0\", "
              "\"m\": \"0xffffffffffffffff\", \"u\": 18446744073709551615, \"u0\": 0}");
    }
    {
        JsonBuilder b;
        b.add_str("k", "a");
        b.add_str("k", "b");  // duplicate keys are kept in call order
        b.add_str_escaped_key("q\"\\", "v");
        CHECK(b.build() == "{\"k\": \"a\", \"k\": \"b\", \"q\\\"\\\\\": \"v\"}");
    }
    struct EscCase {
        std::string in;
        std::string want;
    };
    const std::vector<EscCase> esc = {
        {"", ""},
        {"plain", "plain"},
        {std::string("\x1f", 1), "\\u001f"},
        {std::string("\x01", 1), "\\u0001"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"\n\r\t", "\\n\\r\\t"},
        {"\b\f", "\\u0008\\u000c"},
        {"\\", "\\\\"},
        {"C:\\Windows\\\"x\"", "C:\\\\Windows\\\\\\\"x\\\""},
        {"\x7f", "\x7f"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF\x80", "\xFF\x80"},
        {"/", "/"},
    };
    // The "pre" prefix must survive, which shows that append_escaped appends rather than replaces;
    // the case is identified by its input length.
    for (const EscCase& c : esc) {
        std::string out = "pre";
        JsonBuilder::append_escaped(out, c.in);
        check_eq(out, "pre" + c.want, "append_escaped", static_cast<long long>(c.in.size()));
    }
}

// Dates are month/day/year with no leading zeros and a 12-hour clock; the offset is added in
// seconds and can cross a day or year boundary; parts of a second are dropped.
static void test_time() {
    // 2024-01-01 is 1704067200 Unix seconds, and 1704067200 × 10^7 + FILETIME_UNIX_EPOCH =
    // 133485408000000000; the leap day comes 59 days later, 50976000000000 ticks on.
    const uint64_t jan1_2024 = 133485408000000000ULL;  // 2024-01-01 00:00:00 UTC
    const uint64_t leap_day = 133536384000000000ULL;   // 2024-02-29 00:00:00 UTC
    const uint64_t unix_epoch = FILETIME_UNIX_EPOCH;
    struct TimeCase {
        uint64_t ft;
        int tz;
        bool allow_epoch;
        const char* want;
    };
    // Tick 0 gives "n/a" whatever the offset, unless allow_epoch is set; tick 1 already shows
    // 1601. An offset of 43200 is noon ("12:00:00 PM"), and 46800 + 307 seconds is 13:05:07, shown
    // as 1:05:07 PM.
    const std::vector<TimeCase> cases = {
        {0, 0, false, "n/a"},
        {0, 3600, false, "n/a"},
        {0, 0, true, "1/1/1601 12:00:00 AM"},
        {0, 3600, true, "1/1/1601 1:00:00 AM"},
        {0, -1, true, "12/31/1600 11:59:59 PM"},
        {1, 0, false, "1/1/1601 12:00:00 AM"},
        {9999999, 0, false, "1/1/1601 12:00:00 AM"},
        {10000000, 0, false, "1/1/1601 12:00:01 AM"},
        {unix_epoch, 0, false, "1/1/1970 12:00:00 AM"},
        {unix_epoch - 1, 0, false, "12/31/1969 11:59:59 PM"},
        {jan1_2024, 0, false, "1/1/2024 12:00:00 AM"},
        {jan1_2024, 3600, false, "1/1/2024 1:00:00 AM"},
        {jan1_2024, 43200, false, "1/1/2024 12:00:00 PM"},
        {jan1_2024, 1800, false, "1/1/2024 12:30:00 AM"},
        {jan1_2024, 46800 + 5 * 60 + 7, false, "1/1/2024 1:05:07 PM"},
        {jan1_2024, -3600, false, "12/31/2023 11:00:00 PM"},
        {jan1_2024 + 9999999, 0, false, "1/1/2024 12:00:00 AM"},
        {leap_day, 0, false, "2/29/2024 12:00:00 AM"},
        {leap_day, -1, false, "2/28/2024 11:59:59 PM"},
        {leap_day, 86400, false, "3/1/2024 12:00:00 AM"},
        // Wraps to one 100-ns tick before the 1601 epoch.
        {UINT64_MAX, 0, false, "12/31/1600 11:59:59 PM"},
    };
    for (const TimeCase& c : cases) {
        const std::string got = format_filetime_local(c.ft, c.tz, c.allow_epoch);
        if (got != c.want) {
            std::printf("format_filetime_local(%llu, %d, %d): got [%s], want [%s]\n",
                        static_cast<unsigned long long>(c.ft), c.tz, c.allow_epoch ? 1 : 0, got.c_str(), c.want);
            ++failures;
        }
    }
    // Extreme inputs must format without undefined behaviour.
    const uint64_t extremes[] = {UINT64_MAX, UINT64_MAX - 1, 1ULL << 63, (1ULL << 63) - 1,
                                 (1ULL << 63) + FILETIME_UNIX_EPOCH};
    // Each extreme is paired with the largest and the smallest offset; only a non-empty text is
    // required, not a particular date.
    for (uint64_t ft : extremes) {
        CHECK(!format_filetime_local(ft, INT_MAX, true).empty());
        CHECK(!format_filetime_local(ft, INT_MIN, true).empty());
    }

    struct TickCase {
        uint64_t ticks;
        const char* cpu;
    };
    // Both formatters show seconds with seven decimals; UINT64_MAX = 18446744073709551615 splits
    // into 1844674407370 seconds and .9551615. The profiling form adds " seconds".
    const std::vector<TickCase> ticks = {
        {0, "0.0000000"},
        {1, "0.0000001"},
        {12345678, "1.2345678"},
        {10000000, "1.0000000"},
        {UINT64_MAX, "1844674407370.9551615"},
    };
    for (const TickCase& c : ticks) {
        check_eq(format_cpu_ticks(c.ticks), c.cpu, "format_cpu_ticks", static_cast<long long>(c.ticks));
        check_eq(format_profiling_ticks(c.ticks), std::string(c.cpu) + " seconds", "format_profiling_ticks",
                 static_cast<long long>(c.ticks));
    }
}

// Lookups return null past the end of their table and also for gaps inside it, such as disposition
// 0 and set-info class 2.
static void test_names() {
    run_names("reg_type_name", reg_type_name,
              {{0, "REG_NONE"},
               {1, "REG_SZ"},
               {4, "REG_DWORD"},
               {7, "REG_MULTI_SZ"},
               {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
               {11, "REG_QWORD"},
               {12, nullptr},
               {UINT32_MAX, nullptr}});
    run_names("reg_key_info_class_name", reg_key_info_class_name,
              {{0, "Basic"}, {7, "HandleTags"}, {9, "Layer"}, {10, nullptr}});
    run_names("reg_disposition_name", reg_disposition_name,
              {{0, nullptr}, {1, "REG_CREATED_NEW_KEY"}, {2, "REG_OPENED_EXISTING_KEY"}, {3, nullptr}});
    run_names("reg_set_info_class_name", reg_set_info_class_name,
              {{0, "KeyWriteTimeInformation"},
               {1, "KeyWow64FlagsInformation"},
               {2, nullptr},
               {5, "KeySetHandleTagsInformation"}});
    run_names("fs_disposition_name", fs_disposition_name,
              {{0, "Supersede"}, {3, "OpenIf"}, {5, "OverwriteIf"}, {6, nullptr}});
    run_names("fs_open_result_name", fs_open_result_name,
              {{0, "Superseded"}, {4, "Exists"}, {5, "DoesNotExist"}, {6, nullptr}});
    run_names("sync_type_name", sync_type_name,
              {{0, "SyncTypeOther"}, {1, "SyncTypeCreateSection"}, {2, "SyncTypeCloseSection"}, {3, nullptr}});
}

// A whole-mask match gives one composite name; otherwise composite rows take their bits first and
// the rest are named one by one. Bits with no name are dropped ("Synchronize" from 0x100200), and
// with no named bit the text is "None 0x" plus the hex of the input.
static void test_flags() {
    run_table("format_file_desired_access", format_file_desired_access,
              {
                  {0x1F01FF, "All Access"},
                  {0xC0000000, "Generic Read/Write"},
                  {0x12019F, "Generic Read/Write"},
                  {0x1200A9, "Generic Read/Execute"},
                  {0x120089, "Generic Read"},
                  {0x80000000, "Generic Read"},
                  {0x120116, "Generic Write"},
                  {0x1200A0, "Generic Execute"},
                  {0x10000000, "Generic All"},
                  {0x120089 | 0x10000, "Generic Read, Delete"},
                  {0x80 | 0x100000, "Read Attributes, Synchronize"},
                  {0x200, "None 0x200"},
                  {0, "None 0x0"},
                  {0x1 | 0x2, "Read Data/List Directory, Write Data/Add File"},
                  {0x80000000 | 0x1, "Generic Read, Read Data/List Directory"},
                  // Not a whole-mask match, so the composite Read/Write row takes its bits first.
                  {0x1F01FF | 0x2000000,
                   "Generic Read/Write, Maximum Allowed, Execute/Traverse, Delete Child, Delete, Write DAC, "
                   "Write Owner"},
                  {0x100000 | 0x200, "Synchronize"},
              });
    // Options and share modes show unnamed bits as hex only when no named bit is present (0x40000
    // alone, 0x10), and drop them otherwise; a zero option mask gives an empty text and a zero
    // share mode gives "None".
    run_table("format_file_options", format_file_options,
              {
                  {0, ""},
                  {0x1, "Directory"},
                  {0x60, "Synchronous IO Non-Alert, Non-Directory File"},
                  {0x10000 | 0x100000, "Reserve OpFilter, Open Requiring Oplock"},
                  {0x20000 | 0x800000 | 0x1, "Directory, Open For Free Space Query, Disallow Exclusive"},
                  {0x40000, "0x40000"},
                  {0x40000 | 0x1, "Directory"},
              });
    run_table("format_file_share_mode", format_file_share_mode,
              {{0, "None"},
               {1, "Read"},
               {2, "Write"},
               {4, "Delete"},
               {5, "Read, Delete"},
               {7, "Read, Write, Delete"},
               {0x10, "0x10"},
               {0x11, "Read"}});
    // Attributes become letter codes run together, some of them several letters long ("NCI" for
    // 0x2000); 0 is "n/a", and an attribute with no letter shows as hex when it stands alone.
    run_table("format_file_attributes", format_file_attributes,
              {
                  {0, "n/a"},
                  {0x20, "A"},
                  {0x21, "RA"},
                  {0x80, "N"},
                  {0x10000, "0x10000"},
                  {0x100, "0x100"},
                  {0x8, "0x8"},
                  {0x40, "T"},
                  {0x10, "D"},
                  {0x7, "RHS"},
                  {0x5800, "COE"},
                  {0x2000, "NCI"},
                  {0x200 | 0x400 | 0x2000 | 0x80 | 0x1, "RNNCISFRP"},
                  {0xFFFF, "RHSDATCOENNCISFRP"},
              });
    // A single known protection is named, with "|PAGE_NOCACHE" added for 0x200; other low-byte
    // mixes such as 0x3 show as "0x" and three hex digits.
    run_table("format_section_page_protection", format_section_page_protection,
              {
                  {0x204, "PAGE_READWRITE|PAGE_NOCACHE"},
                  {0x3, "0x003"},
                  {0x203, "0x203"},
                  {0x0, "0x000"},
                  {0x1, "PAGE_NOACCESS"},
                  {0x2, "PAGE_READONLY"},
                  {0x8, "PAGE_WRITECOPY"},
                  {0x10, "PAGE_EXECUTE"},
                  {0x20, "PAGE_EXECUTE_READ"},
                  {0x40, "PAGE_EXECUTE_READWRITE"},
                  {0x80, "PAGE_EXECUTE_WRITECOPY"},
                  {0x60, "PAGE_EXECUTE_READ"},
                  {0x224, "PAGE_EXECUTE_READ|PAGE_NOCACHE"},
                  {0x102, "PAGE_READONLY"},
                  {0xFFFFFF03, "0xffffff0"},  // cut by the fixed 10-byte buffer
              });
    run_table("get_io_flags_string", get_io_flags_string,
              {{0, ""},
               {0x1, "Non-cached"},
               {0x43, "Non-cached, Paging I/O, Synchronous Paging I/O"},
               {0x400000, "Write Through"},
               {0x4, ""}});
    // 0x300, both WOW64 bits together, gives "WOW64_Res"; an unnamed bit alone gives "None 0x400".
    run_table("get_reg_access_mask_string", get_reg_access_mask_string,
              {
                  {0x80000000, "Read"},
                  {0x20019 | 0x2, "Read, Set Value"},
                  {0, "None 0x0"},
                  {0x40000000, "Write"},
                  {0x10000000, "All Access"},
                  {0xF003F, "All Access"},
                  {0x2001F, "Read/Write"},
                  {0xC0000000, "Read/Write"},
                  {0x300, "WOW64_Res"},
                  {0x200 | 0x1, "Query Value, WOW64_32Key"},
                  {0x100, "WOW64_64Key"},
                  {0x400, "None 0x400"},
                  {0x3000000, "Access System Security, Maximum Allowed"},
                  {0x20000, "Read Control"},
              });
}

// Lays out a SID as its revision, its count byte (count_override when it is 0 or more, to declare
// more sub-authorities than are written), six big-endian authority bytes, and four little-endian
// bytes for each sub-authority, 8 + 4n bytes in all.
static std::vector<uint8_t> make_sid(uint8_t rev, uint64_t authority, const std::vector<uint32_t>& subs,
                                     int count_override = -1) {
    std::vector<uint8_t> b;
    b.push_back(rev);
    b.push_back(static_cast<uint8_t>(count_override >= 0 ? count_override : static_cast<int>(subs.size())));
    for (int i = 5; i >= 0; --i) b.push_back(static_cast<uint8_t>(authority >> (8 * i)));
    for (uint32_t s : subs)
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(s >> (8 * i)));
    return b;
}

// Known SIDs map to "DOMAIN\Name", and any other gives "S-rev-authority-subs" in decimal with at
// most eight sub-authorities; all six authority bytes count, so 0x010000000005 is 1099511627781
// and not NT AUTHORITY.
static void test_sid() {
    struct SidCase {
        std::vector<uint8_t> bytes;
        const char* want;
    };
    const std::vector<SidCase> cases = {
        {make_sid(1, 5, {18}), "NT AUTHORITY\\SYSTEM"},
        {make_sid(1, 5, {2}), "NT AUTHORITY\\NETWORK"},
        {make_sid(1, 5, {11}), "NT AUTHORITY\\Authenticated Users"},
        {make_sid(1, 5, {20}), "NT AUTHORITY\\NETWORK SERVICE"},
        {make_sid(1, 5, {5}), "S-1-5-5"},
        {make_sid(1, 5, {32, 544}), "BUILTIN\\Administrators"},
        {make_sid(1, 5, {32, 543}), "BUILTIN\\Pre-Windows 2000 Compatible Access"},
        {make_sid(1, 5, {32, 556}), "BUILTIN\\Network Configuration Operators"},
        {make_sid(1, 5, {32, 553}), "S-1-5-32-553"},
        {make_sid(1, 5, {32, 999}), "S-1-5-32-999"},
        {make_sid(1, 5, {32}), "S-1-5-32"},
        {make_sid(1, 5, {18, 1}), "S-1-5-18-1"},
        {make_sid(1, 5, {21, 7, 512}), "S-1-5-21-7-512"},
        {make_sid(1, 16, {0x1000}), "Mandatory Label\\Untrusted Mandatory Level"},
        {make_sid(1, 16, {0x3000}), "Mandatory Label\\Medium Mandatory Level"},
        {make_sid(1, 16, {0x5000}), "Mandatory Label\\System Mandatory Level"},
        {make_sid(1, 16, {0x7000}), "Mandatory Label\\Protected Process Mandatory Level"},
        {make_sid(1, 16, {0}), "S-1-16-0"},
        {make_sid(1, 16, {0x6000}), "S-1-16-24576"},
        {make_sid(1, 4, {18}), "S-1-4-18"},
        {make_sid(1, 1, {0}), "S-1-1-0"},
        {make_sid(2, 0, {}), "S-2-0"},
        {make_sid(1, 0xFFFFFFFFFFFFULL, {UINT32_MAX}), "S-1-281474976710655-4294967295"},
        {make_sid(1, 0x010000000005ULL, {18}), "S-1-1099511627781-18"},
        {make_sid(1, 5, {21, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "S-1-5-21-1-2-3-4-5-6-7"},
        // Authority 5 with nine sub-authorities keeps eight, so no name applies.
        {make_sid(1, 5, {18, 1, 2, 3, 4, 5, 6, 7, 8}), "S-1-5-18-1-2-3-4-5-6-7"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& b = cases[i].bytes;
        check_eq(format_sid_name(b.data(), static_cast<int64_t>(b.size())), cases[i].want, "format_sid_name",
                 static_cast<long long>(i));
    }

    // One sub-authority makes 8 + 4 = 12 bytes; 7 bytes cut the header and 11 cut the
    // sub-authority, and both give an empty text, as do zero, negative and null inputs.
    const std::vector<uint8_t> system = make_sid(1, 5, {18});
    CHECK(system.size() == 12);
    CHECK(format_sid_name(system.data(), 7).empty());
    CHECK(format_sid_name(system.data(), 11).empty());
    CHECK(format_sid_name(system.data(), 0).empty());
    CHECK(format_sid_name(system.data(), -5).empty());
    CHECK(format_sid_name(nullptr, 12).empty());
    // Extra bytes past the last sub-authority are ignored.
    CHECK(format_sid_name(system.data(), 12) == "NT AUTHORITY\\SYSTEM");
    // A count byte of 255 needs 1028 bytes before anything is read.
    const std::vector<uint8_t> big = make_sid(1, 5, {1, 2, 3}, 255);
    CHECK(format_sid_name(big.data(), static_cast<int64_t>(big.size())).empty());
    // Ten declared sub-authorities need all 48 bytes even though eight are shown.
    const std::vector<uint8_t> ten = make_sid(1, 5, {21, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    CHECK(format_sid_name(ten.data(), 47).empty());

    // Inside a JSON member the single backslash is written as two.
    JsonBuilder j;
    j.add_str("user", format_sid_name(system.data(), 12));
    CHECK(j.build() == "{\"user\": \"NT AUTHORITY\\\\SYSTEM\"}");
}

// Every group adds to the one shared failure count, and report turns that count into the exit
// status.
int main() {
    test_detail_reader();
    test_read_pml_string();
    test_json_builder();
    test_time();
    test_names();
    test_flags();
    test_sid();
    return report();
}
