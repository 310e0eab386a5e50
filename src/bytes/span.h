// Little-endian loads and bounded views over the mapped bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace nimbrel {

// Alignment-free little-endian loads. They are the only raw loads in the
// project; everything else reaches the bytes through ByteSpan or DetailReader,
// which check the bounds first.
inline uint16_t rd_u16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t rd_u32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t rd_u64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Reads a 2-, 4- or 8-byte field of an event record; the caller has checked
// that the 52-byte record lies inside the mapping.
inline uint64_t read_header_field(const uint8_t* evt, int off, int sz) {
    switch (sz) {
        case 2: return rd_u16(evt + off);
        case 4: return rd_u32(evt + off);
        case 8: return rd_u64(evt + off);
        default: return 0;
    }
}

// A read-only window [data, data + size) over mapped bytes. Every accessor
// checks its range: a read that does not fit yields 0, a sub-range that does
// not fit is empty. Offsets are signed 64-bit so that values taken from the
// file can be tested without overflow.
struct ByteSpan {
    const uint8_t* data = nullptr;
    int64_t size = 0;

    ByteSpan() = default;
    ByteSpan(const uint8_t* d, int64_t s) : data(d), size(d ? s : 0) {}

    bool empty() const { return size <= 0; }
    bool fits(int64_t off, int64_t n) const { return off >= 0 && n >= 0 && off <= size && n <= size - off; }
    uint8_t u8(int64_t off) const { return fits(off, 1) ? data[off] : 0; }
    uint16_t u16(int64_t off) const { return fits(off, 2) ? rd_u16(data + off) : 0; }
    uint32_t u32(int64_t off) const { return fits(off, 4) ? rd_u32(data + off) : 0; }
    uint64_t u64(int64_t off) const { return fits(off, 8) ? rd_u64(data + off) : 0; }
    // The bytes [off, off + n), or an empty span when they are not all inside.
    ByteSpan sub(int64_t off, int64_t n) const { return fits(off, n) ? ByteSpan(data + off, n) : ByteSpan(); }
    // The bytes from off to the end, or an empty span.
    ByteSpan from(int64_t off) const { return fits(off, 0) ? ByteSpan(data + off, size - off) : ByteSpan(); }
};

}  // namespace nimbrel
