// Network details: the length and the key/value pairs the driver recorded.
#include <string>
#include <unordered_set>

#include "detail/decoders.h"
#include "detail/common.h"

namespace nimbrel {

namespace {

constexpr int NET_PAIRS_OFFSET = 44;
constexpr uint16_t NET_OP_ACCEPT = 4;
constexpr uint16_t NET_OP_CONNECT = 5;

// One NUL-terminated UTF-16LE text of the pair list. `remaining` counts the
// bytes left from the reader's position; at most (remaining - 2, rounded down
// to even) + 2 bytes are scanned, which never passes the end.
struct PairText {
    std::string text;
    bool empty_first_unit = false;
};

PairText read_pair_text(DetailReader& dr, int64_t& remaining) {
    PairText out;
    remaining -= 2;
    const int64_t max_units = ((remaining & ~int64_t{1}) + 2) / 2;
    const ByteSpan scan = dr.peek(2 * max_units);
    int64_t len = 0;
    while (len < max_units && scan.u16(2 * len) != 0) ++len;
    out.empty_first_unit = len == 0;
    if (len > 0) append_utf16le_as_utf8(out.text, scan.data, static_cast<int>(len));
    dr.skip(2 * len + 2);
    remaining -= 2 * len;
    return out;
}

bool all_ascii_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool withheld_on_connect(const std::string& key) { return key == "sndwinscale" || key == "seqnum" || key == "connid"; }

}  // namespace

std::string extract_network_detail_json(const uint8_t* detail, int detail_size, uint16_t operation) {
    DetailReader dr(detail, detail_size);
    if (dr.size < 8) return "{}";
    JsonBuilder jb;
    jb.add_uint("Length", dr.span().u32(4));
    if (dr.size > NET_PAIRS_OFFSET + 1) {
        dr.seek(NET_PAIRS_OFFSET);
        int64_t remaining = dr.remaining();
        const bool connect_like = operation == NET_OP_ACCEPT || operation == NET_OP_CONNECT;
        // Keys written so far: a pair may not repeat a member, or a log could
        // give "Length" (or an earlier pair) a second value that readers of
        // the object would take instead of the first.
        std::unordered_set<std::string> written{"Length"};
        while (remaining >= 2) {
            const PairText key = read_pair_text(dr, remaining);
            if (key.empty_first_unit) break;
            if (remaining < 2) break;  // a key without a value is dropped
            const PairText value = read_pair_text(dr, remaining);
            if (key.text.empty()) continue;
            if (connect_like && withheld_on_connect(key.text)) continue;
            if (!written.insert(key.text).second) continue;
            // Keys come from the log: they are escaped like values.
            if (all_ascii_digits(value.text)) {
                uint64_t n = 0;
                for (char c : value.text) n = n * 10 + static_cast<uint64_t>(c - '0');  // wraps past 20 digits
                jb.add_uint_escaped_key(key.text, n);
            } else {
                jb.add_str_escaped_key(key.text, value.text);
            }
        }
    }
    return jb.build();
}

}  // namespace nimbrel
