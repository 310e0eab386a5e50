// File-system details as raw text, and decoding of cut and random payloads
// held in buffers of exactly their size (so a sanitizer build catches any read
// past a payload or extra block).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "detail/decoders.h"
#include "detail/common.h"

using namespace nimbrel;

// A little-endian byte buffer written at explicit offsets; grows with zeros.
struct Bytes {
    std::vector<uint8_t> b;

    Bytes& put(size_t off, uint64_t v, int width) {
        if (b.size() < off + width) b.resize(off + width);
        for (int i = 0; i < width; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Bytes& u8(size_t off, uint64_t v) { return put(off, v, 1); }
    Bytes& u16(size_t off, uint64_t v) { return put(off, v, 2); }
    Bytes& u32(size_t off, uint64_t v) { return put(off, v, 4); }
    Bytes& u64(size_t off, uint64_t v) { return put(off, v, 8); }
    Bytes& utf16(size_t off, std::u16string_view s) {
        for (size_t i = 0; i < s.size(); ++i) u16(off + 2 * i, s[i]);
        return *this;
    }
    size_t size() const { return b.size(); }
};

constexpr size_t kBlock = 4;  // payload offset of the I/O parameter block

// Sub-operation, then the UTF-16 path after the I/O parameter block; the
// fields after the path start at size().
static Bytes fs_payload(int pvoid, uint8_t sub_op, std::u16string_view path) {
    const size_t info_at = 5 * pvoid + 24;
    Bytes p;
    p.u8(0, sub_op).u16(info_at, path.size()).utf16(info_at + 4, path);
    p.b.resize(info_at + 4 + 2 * path.size());
    return p;
}

// Decodes copies of the first n bytes of d and x, each in an allocation of
// exactly that size (null when empty).
static std::string decode(const std::vector<uint8_t>& d, size_t dn, const std::vector<uint8_t>& x, size_t xn,
                          uint16_t operation, int pvoid) {
    std::unique_ptr<uint8_t[]> dc(dn ? new uint8_t[dn] : nullptr), xc(xn ? new uint8_t[xn] : nullptr);
    for (size_t i = 0; i < dn; ++i) dc[i] = d[i];
    for (size_t i = 0; i < xn; ++i) xc[i] = x[i];
    return extract_filesystem_detail_json(dc.get(), static_cast<int>(dn), operation, xc.get(), static_cast<int>(xn),
                                          pvoid, 0);
}

static std::string decode(const Bytes& d, const Bytes& x, uint16_t operation, int pvoid) {
    return decode(d.b, d.size(), x.b, x.size(), operation, pvoid);
}

static bool is_object(const std::string& s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; }

// Every cut of the payload and of the extra block decodes to an object.
static void check_cuts(const Bytes& d, const Bytes& x, uint16_t operation, int pvoid, const char* what) {
    for (size_t n = 0; n <= d.size(); ++n) {
        if (!is_object(decode(d.b, n, x.b, x.size(), operation, pvoid))) {
            std::printf("%s: payload cut to %zu is not an object\n", what, n);
            ++failures;
        }
    }
    for (size_t n = 0; n <= x.size(); ++n) {
        if (!is_object(decode(d.b, d.size(), x.b, n, operation, pvoid))) {
            std::printf("%s: extra cut to %zu is not an object\n", what, n);
            ++failures;
        }
    }
}

static void test_raw_texts() {
    {  // CreateFile, 64-bit: the allocation is a number, everything else text.
        Bytes p = fs_payload(8, 0, u"C:\\a");
        p.u32(kBlock + 20, 3u << 24).u16(kBlock + 28, 0x20).u16(kBlock + 30, 1).u32(kBlock + 52, 8192);
        const size_t after = p.size();
        p.u32(after, 0x120089).u8(after + 4, 0).b.resize(after + 8);
        Bytes x;
        x.u32(0, 2);
        check_text(decode(p, x, 20, 8),
                   R"({"Desired Access": "Generic Read", "Disposition": "OpenIf", "Options": "", "Attributes": "A", )"
                   R"("ShareMode": "Read", "AllocationSize": 8192, "OpenResult": "Created"})",
                   "create file");
        check_cuts(p, x, 20, 8, "create file");
    }
    {  // A rename relative to the source directory, 32-bit.
        Bytes p = fs_payload(4, 10, u"C:\\dir\\a.txt");
        const size_t after = p.size();
        p.u8(after, 1).u32(after + 8, 10).utf16(after + 12, u"b.txt");
        check_text(decode(p, Bytes{}, 26, 4), R"({"ReplaceIfExists": "True", "FileName": "C:\\dir\\b.txt"})", "rename");
        check_cuts(p, Bytes{}, 26, 4, "rename");
    }
    {  // Read with priority 6 and a directory query with an unlisted class.
        Bytes p = fs_payload(8, 0, u"");
        p.u32(kBlock + 4, 6u << 17);
        check_text(decode(p, Bytes{}, 23, 8), R"({"Offset": "0", "Length": "0", "Priority": "0x6"})", "read priority");
        Bytes q = fs_payload(4, 1, u"C:\\");
        q.u32(kBlock + 20, 60);
        check_text(decode(q, Bytes{}, 32, 4), R"({"FileInformationClass": 60})", "query directory");
    }
}

// Names written straight into the builder are escaped exactly as add_str does.
static void test_name_escaping() {
    std::u16string name;
    for (char16_t c = 1; c < 0x80; ++c) name += c;
    name += u"\u00e9\u20ac";
    name += char16_t(0xD83D);  // a surrogate pair
    name += char16_t(0xDE00);
    name += char16_t(0xD800);  // an unpaired one
    name += u"x\\\"";

    Bytes x;
    x.u32(0, 2 * name.size()).utf16(4, name);
    const std::string text = utf16le_to_utf8(x.b.data() + 4, static_cast<int>(name.size()));
    JsonBuilder want;
    want.add_str("Name", text);
    const Bytes p = fs_payload(8, 9, u"C:\\f");
    check_text(decode(p, x, 25, 8), want.build(), "query name escaping");
    check_cuts(p, x, 25, 8, "query name");

    // The same name as a directory entry, after a search pattern holding a quote.
    Bytes q = fs_payload(8, 1, u"C:\\d");
    q.u32(kBlock + 28, 12);
    const size_t after = q.size();
    q.u16(after, 2).utf16(after + 2, u"\"*");
    Bytes listing;
    listing.u32(8, 2 * name.size()).utf16(12, name);
    JsonBuilder want_dir;
    want_dir.add_str("FileInformationClass", "FileNamesInformation");
    want_dir.add_str("Filter", "\"*");
    want_dir.add_str("2", text);
    check_text(decode(q, listing, 32, 8), want_dir.build(), "directory entry escaping");
    check_cuts(q, listing, 32, 8, "directory entry");
}

// Random payloads for every handled operation: values drawn mostly from a
// palette of small counts, so that lengths and offsets often fit.
static void test_random_payloads() {
    struct Row {
        uint16_t operation;
        uint8_t sub_op;
    };
    static constexpr Row rows[] = {
        {30, 7},  {30, 4},  {30, 3},  {30, 5},  {30, 1},  {32, 1}, {32, 2},  {26, 4}, {26, 19}, {26, 20}, {26, 10},
        {26, 65}, {26, 66}, {26, 11}, {26, 13}, {26, 64}, {25, 4}, {25, 18}, {25, 5}, {25, 6},  {25, 34}, {25, 9},
        {25, 35}, {23, 0},  {24, 0},  {5, 0},   {3, 0},   {20, 0}, {19, 0},  {6, 0},  {2, 0},   {4, 0},   {7, 0},
        {17, 0},  {33, 0},  {34, 0},  {37, 1},  {40, 0},  {41, 0}, {32, 3},  {99, 0},
    };
    static constexpr uint8_t palette[] = {0, 0, 0, 1, 2, 4, 8, 12, 0x5C, 0x80, 0xFF};
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    auto fill = [&](std::vector<uint8_t>& v, size_t n) {
        v.resize(n);
        for (auto& byte : v) {
            const uint64_t r = next();
            byte = (r & 3) == 0 ? static_cast<uint8_t>(r >> 8) : palette[(r >> 8) % sizeof palette];
        }
    };
    std::vector<uint8_t> d, x;
    for (const Row& row : rows) {
        for (int pvoid : {4, 8}) {
            for (int i = 0; i < 400; ++i) {
                fill(d, next() % 200);
                fill(x, (next() % 3) ? next() % 400 : 0);
                if (!d.empty()) d[0] = row.sub_op;
                const size_t info_at = 5 * pvoid + 24;
                if (d.size() > info_at + 1) {  // a path of a few characters
                    d[info_at] = static_cast<uint8_t>(next() % 12);
                    d[info_at + 1] = (next() & 1) ? 0x80 : 0;
                }
                const std::string s = decode(d, d.size(), x, x.size(), row.operation, pvoid);
                if (!is_object(s)) {
                    std::printf("random payload for operation %u: [%s]\n", row.operation, s.c_str());
                    ++failures;
                }
            }
        }
    }
}

int main() {
    test_raw_texts();
    test_name_escaping();
    test_random_payloads();
    return report();
}
