// Standalone checks of the event record decoder, the operation and result
// texts in both styles, and the text and time helpers: cases that need a
// record placed at the very edge of a buffer, every byte value, or integer
// extremes that no log written from Python reaches.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "check.h"
#include "names/name_tables.h"
#include "text/format.h"
#include "text/ascii.h"
#include "text/time.h"
#include "log/records.h"
#include "bytes/span.h"
#include "bytes/utf16.h"
#include "text/numbers.h"

using namespace nimbrel;

// A little-endian field of `width` bytes written at `at`.
static void put(std::vector<uint8_t>& buf, int64_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) buf[static_cast<size_t>(at + i)] = static_cast<uint8_t>(v >> (8 * i));
}

struct RecordFields {
    uint32_t process_index = 0, tid = 0, event_class = 0;
    uint16_t operation = 0;
    uint64_t duration = 0, timestamp = 0;
    uint32_t result = 0;
    uint16_t stack_depth = 0;
    uint32_t details_size = 0, extra_offset = 0;
};

// Writes the common record of `f` at offset e of buf.
static void put_record(std::vector<uint8_t>& buf, int64_t e, const RecordFields& f) {
    using namespace pml_evt;
    put(buf, e + OFF_PROCESS_INDEX, f.process_index, 4);
    put(buf, e + OFF_TID, f.tid, 4);
    put(buf, e + OFF_EVENT_CLASS, f.event_class, 4);
    put(buf, e + OFF_OPERATION, f.operation, 2);
    put(buf, e + OFF_DURATION, f.duration, 8);
    put(buf, e + OFF_TIMESTAMP, f.timestamp, 8);
    put(buf, e + OFF_RESULT, f.result, 4);
    put(buf, e + OFF_STACK_DEPTH, f.stack_depth, 2);
    put(buf, e + OFF_DETAILS_SIZE, f.details_size, 4);
    put(buf, e + OFF_EXTRA_OFFSET, f.extra_offset, 4);
}

static void test_record_fields_and_payload() {
    for (const int pvoid : {4, 8}) {
        RecordFields f;
        f.process_index = 7;
        f.tid = 0xFFFFFFFF;
        f.event_class = 3;
        f.operation = 0xBEEF;
        f.duration = 0x0123456789ABCDEFULL;
        f.timestamp = ~0ULL;
        f.result = 0xC0000034;
        f.stack_depth = 3;
        f.details_size = 10;
        f.extra_offset = 200;
        const int64_t e = 5;  // records need not be aligned
        const int64_t payload = e + 52 + 3 * pvoid;
        std::vector<uint8_t> buf(static_cast<size_t>(payload + 10), 0);
        put_record(buf, e, f);
        const ByteSpan file(buf.data(), static_cast<int64_t>(buf.size()));
        EventView ev;
        CHECK(read_event_view(file, e, pvoid, ev));
        CHECK(ev.offset == e && ev.process_index == 7 && ev.tid == 0xFFFFFFFF && ev.event_class == 3);
        CHECK(ev.operation == 0xBEEF && ev.duration == 0x0123456789ABCDEFULL && ev.timestamp == ~0ULL);
        CHECK(ev.result == 0xC0000034 && ev.stack_depth == 3 && ev.details_size == 10 && ev.extra_offset == 200);
        CHECK(ev.record.data == buf.data() + e && ev.record.size == 52);
        CHECK(ev.details_offset == payload);
        CHECK(event_frame_offset(e, 2, pvoid) == e + 52 + 2 * pvoid);
        // The payload ends exactly at the end of the file: usable.
        CHECK(ev.details.data == buf.data() + payload && ev.details.size == 10);
        // One byte more than the file holds: absent, not cut.
        put(buf, e + pml_evt::OFF_DETAILS_SIZE, 11, 4);
        CHECK(read_event_view(file, e, pvoid, ev) && ev.details.empty() && ev.details_size == 11);
        // A size of 0 means no payload even where bytes follow.
        put(buf, e + pml_evt::OFF_DETAILS_SIZE, 0, 4);
        CHECK(read_event_view(file, e, pvoid, ev) && ev.details.empty());
        // A stack that reaches past the end leaves the payload outside.
        put(buf, e + pml_evt::OFF_DETAILS_SIZE, 1, 4);
        put(buf, e + pml_evt::OFF_STACK_DEPTH, 0xFFFF, 2);
        CHECK(read_event_view(file, e, pvoid, ev) && ev.details.empty());
        CHECK(ev.details_offset == e + 52 + 0xFFFF * static_cast<int64_t>(pvoid));
    }
}

static void test_record_bounds() {
    std::vector<uint8_t> buf(60, 0);
    const ByteSpan file(buf.data(), 60);
    EventView ev;
    CHECK(read_event_view(file, 8, 8, ev));    // ends exactly at the end
    CHECK(!read_event_view(file, 9, 8, ev));   // one byte short
    CHECK(!read_event_view(file, -1, 8, ev));  // before the start
    CHECK(!read_event_view(file, INT64_MAX, 8, ev));
    CHECK(!read_event_view(ByteSpan(), 0, 8, ev));
    put(buf, 8 + pml_evt::OFF_TIMESTAMP, 0x1122334455667788ULL, 8);
    uint64_t ts = 0;
    CHECK(read_event_timestamp(file, 8, ts) && ts == 0x1122334455667788ULL);
    ts = 7;
    CHECK(!read_event_timestamp(file, 9, ts) && ts == 7);
    CHECK(!read_event_timestamp(file, -52, ts));
}

static void test_extra_block() {
    std::vector<uint8_t> buf(64, 0);
    const ByteSpan file(buf.data(), 64);
    int64_t avail = 0;
    CHECK(event_extra(file, 0, 0, avail).empty() && avail == -1);  // offset 0: none
    put(buf, 40, 6, 2);                                            // count 6 at 40, data 42..47
    ByteSpan x = event_extra(file, 10, 30, avail);
    CHECK(x.data == buf.data() + 42 && x.size == 6 && avail == 64 - 42);
    put(buf, 40, 23, 2);  // data would end at 65: absent
    CHECK(event_extra(file, 10, 30, avail).empty() && avail == -1);
    put(buf, 40, 22, 2);  // ends exactly at the end
    CHECK(event_extra(file, 10, 30, avail).size == 22);
    put(buf, 40, 0, 2);  // a count of 0: absent
    CHECK(event_extra(file, 10, 30, avail).empty() && avail == -1);
    CHECK(event_extra(file, 10, 53, avail).empty());          // count word cut by the end
    CHECK(event_extra(file, 10, 0xFFFFFFFF, avail).empty());  // far outside
}

static void test_read_header_field() {
    std::vector<uint8_t> buf(52, 0);
    put(buf, 12, 0xBEEF, 2);
    put(buf, 36, 0xC0000034, 4);
    put(buf, 28, 0x0102030405060708ULL, 8);
    CHECK(read_header_field(buf.data(), 12, 2) == 0xBEEF);
    CHECK(read_header_field(buf.data(), 36, 4) == 0xC0000034);
    CHECK(read_header_field(buf.data(), 28, 8) == 0x0102030405060708ULL);
    CHECK(read_header_field(buf.data(), 28, 3) == 0);
    CHECK(read_header_field(buf.data(), 28, 0) == 0);
}

// The operation text of an event whose payload starts with `head`.
static std::string operation(uint32_t event_class, uint16_t op, std::vector<uint8_t> head, pml_fmt::TextStyle style,
                             uint32_t details_size = 0) {
    static const NameLut ops = build_operation_lut(), subs = build_sub_operation_lut();
    std::vector<uint8_t> buf(52);
    buf.insert(buf.end(), head.begin(), head.end());
    RecordFields f;
    f.event_class = event_class;
    f.operation = op;
    f.details_size = details_size ? details_size : static_cast<uint32_t>(head.size());
    put_record(buf, 0, f);
    EventView ev;
    const ByteSpan file(buf.data(), static_cast<int64_t>(buf.size()));
    if (!read_event_view(file, 0, 8, ev)) return "<no record>";
    return pml_fmt::format_operation(ev, file, style, ops, subs);
}

static void test_operation_texts() {
    using pml_fmt::TextStyle;
    struct Case {
        uint32_t event_class;
        uint16_t op;
        std::vector<uint8_t> head;
        uint32_t details_size;
        const char* shown;
        const char* matched;
    };
    const std::vector<Case> cases = {
        {3, 25, {5}, 0, "QueryStandardInformationFile", "QueryStandardInformationFile"},
        {3, 25, {0}, 0, "QueryInformationFile", "QueryInformationFile"},
        {3, 25, {200}, 0, "<Unknown>", "<Unknown>"},
        {3, 47, {0}, 0, "StartDevice", "PlugAndPlay"},
        {3, 47, {14}, 0, "<Unknown>", "<Unknown>"},
        {3, 20, {3}, 0, "CreateFile", "CreateFile"},
        {3, 25, {}, 0, "QueryInformationFile", "QueryInformationFile"},  // no payload, no sub-operation
        // The payload is said to be larger than the file: the sub-operation
        // byte is still read where it lies inside.
        {3, 25, {5}, 1000, "QueryStandardInformationFile", "QueryStandardInformationFile"},
        {3, 99, {}, 0, "<Unknown: 99>", "<Unknown: 99>"},
        {5, 2, {4, 0}, 0, "TCP Send", "TCP Send"},
        {5, 2, {0, 0}, 0, "UDP Send", "UDP Send"},
        {5, 2, {4}, 0, "Send", "Send"},  // one byte: no room for the flags word
        {5, 12, {4, 0}, 0, "TCP <Unknown: 12>", "<Unknown: 12>"},
        {5, 65535, {0, 0}, 0, "UDP <Unknown: 65535>", "<Unknown: 65535>"},
        {1, 1, {}, 0, "Process Create", "Process Create"},
        {0, 0, {}, 0, "<Unknown: 0>", "<Unknown: 0>"},
        {7, 3, {}, 0, "<Unknown: 3>", "<Unknown: 3>"},
    };
    for (const Case& c : cases) {
        char what[64];
        std::snprintf(what, sizeof what, "operation %u/%u", c.event_class, c.op);
        check_text(operation(c.event_class, c.op, c.head, TextStyle::Shown, c.details_size), c.shown, what);
        check_text(operation(c.event_class, c.op, c.head, TextStyle::Matched, c.details_size), c.matched, what);
    }
}

static void test_result_texts() {
    const NameLut results = build_error_lut();
    check_text(pml_fmt::format_result(0, results), "SUCCESS", "result 0");
    check_text(pml_fmt::format_result(0x103, results), "", "result 0x103");
    check_text(pml_fmt::format_result(0xC0000000, results), "0xC0000000", "result 0xC0000000");
    check_text(pml_fmt::format_result(0xFFFFFFFF, results), "0xFFFFFFFF", "result 0xFFFFFFFF");
    std::string out = "x";
    pml_fmt::append_result(out, 1, results);
    check_text(out, "x0x1", "append_result");
}

static void test_ascii_folding() {
    // Every byte, against the C library in the C locale (the program never
    // sets another): letters change, nothing else does.
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const int want_lower = c < 128 ? std::tolower(c) : c;
        const int want_upper = c < 128 ? std::toupper(c) : c;
        CHECK(static_cast<unsigned char>(ascii_lower(ch)) == want_lower);
        CHECK(static_cast<unsigned char>(ascii_upper(ch)) == want_upper);
    }
    std::string folded = "left over from before";
    ascii_lower_into(folded, "AbC\xC9z@[`{");
    check_text(folded, "abc\xC9z@[`{", "ascii_lower_into");
}

static void test_trimming() {
    check_text(std::string(trim_blanks(" \t\r\nx y\n ")), "x y", "trim_blanks");
    check_text(std::string(trim_blanks(" \t\r\n")), "", "trim_blanks of blanks");
    check_text(std::string(trim_blanks("\vx\f")), "\vx\f", "trim_blanks keeps other controls");
    check_text(std::string(trim_trailing_blanks("  x \r\n")), "  x", "trim_trailing_blanks");
    check_text(std::string(trim_trailing_blanks("\n")), "", "trim_trailing_blanks of blanks");
}

static void test_civil_dates() {
    // Against the C library's calendar, day by day, from well before 1601
    // (the FILETIME origin) to past 9999, and around the era boundaries.
    auto same_as_gmtime = [](int64_t days) {
        int64_t year;
        unsigned month, day;
        civil_from_days(days, year, month, day);
        const time_t t = static_cast<time_t>(days * 86400);
        struct tm tm{};
        gmtime_r(&t, &tm);
        return year == tm.tm_year + 1900LL && month == static_cast<unsigned>(tm.tm_mon + 1) &&
               day == static_cast<unsigned>(tm.tm_mday);
    };
    int wrong = 0;
    for (int64_t days = -800000; days <= 3000000; ++days)
        if (!same_as_gmtime(days)) ++wrong;
    CHECK(wrong == 0);
    CHECK(floor_div(-1, 86400) == -1 && floor_div(-86400, 86400) == -1 && floor_div(86399, 86400) == 0);
}

static void test_decimal_writers() {
    std::string out;
    append_signed_decimal(out, INT64_MIN);
    check_text(out, "-9223372036854775808", "append_signed_decimal INT64_MIN");
    out.clear();
    append_signed_decimal(out, -1);
    append_signed_decimal(out, 0);
    append_decimal(out, UINT64_MAX);
    check_text(out, "-1018446744073709551615", "decimal writers");
    CHECK(decimal_width(0) == 1 && decimal_width(9) == 1 && decimal_width(10) == 2);
    out.clear();
    append_ticks_as_seconds(out, 0);
    out += ' ';
    append_ticks_as_seconds(out, 12345);
    out += ' ';
    append_ticks_as_seconds(out, UINT64_MAX);
    check_text(out, "0.0000000 0.0012345 1844674407370.9551615", "append_ticks_as_seconds");
    CHECK(decimal_width(UINT64_MAX) == 20 && decimal_width(9999999999999999999ULL) == 19);
}

int main() {
    test_record_fields_and_payload();
    test_record_bounds();
    test_extra_block();
    test_read_header_field();
    test_operation_texts();
    test_result_texts();
    test_ascii_folding();
    test_trimming();
    test_civil_dates();
    test_decimal_writers();
    return report();
}
