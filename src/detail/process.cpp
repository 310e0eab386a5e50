// Process details: process and thread lifecycle, image loads and statistics.

#include "detail/decoders.h"
#include "detail/common.h"
#include "names/name_tables.h"

namespace nimbrel {

namespace {

// Takes the counted string described by `info` at the reader's position when
// all of its characters are inside; moves past them only then.
bool take_pml_string(DetailReader& dr, uint16_t info, std::string& out) {
    // A zero count means no string, and the reader does not move. A failed take also leaves `out`
    // untouched, so a caller can reuse one `out` for several strings and test each result.
    const int count = pml_string_count(info);
    if (count == 0 || !dr.has(pml_string_bytes(info))) return false;
    out = read_pml_string(dr.data, dr.pos, dr.size, pml_string_is_ascii(info), count);
    // The skip uses the raw byte size from the info word rather than the decoded text's length, so
    // the next field starts right after the stored characters.
    dr.skip(pml_string_bytes(info));
    return true;
}

void handle_process_defined_create(DetailReader& dr, JsonBuilder& jb) {
    // The layout is: PID at 4, two length bytes at 44 and 45, the image and command-line info
    // words at 46 and 48. The image string starts at 52 + a + b, and the command line follows it.
    dr.skip(4);
    jb.add_uint("PID", dr.u32());
    dr.skip(36);
    const uint8_t a = dr.u8();
    const uint8_t b = dr.u8();
    if (!dr.has(4)) return;  // both info words are needed
    const uint16_t image_info = dr.u16();
    const uint16_t cmd_info = dr.u16();
    // The image name is only stepped over, never shown, so without a command line there is nothing
    // more to add.
    if (pml_string_count(cmd_info) == 0) return;
    // For example, a = 8 and b = 4 put the image string at 64, and the command line then starts
    // pml_string_bytes(image_info) bytes later.
    dr.seek(52 + static_cast<int64_t>(a) + b);
    dr.skip(pml_string_bytes(image_info));
    std::string cmd;
    if (take_pml_string(dr, cmd_info, cmd)) jb.add_str("Command line", cmd);
}

void handle_process_exit_stats(DetailReader& dr, JsonBuilder& jb) {
    jb.add_uint("Exit Status", dr.u32());
    // The reads must stay in layout order: kernel, user, working set, peak working set, private,
    // peak private. The members are written in a different order.
    const uint64_t kernel = dr.u64();
    const uint64_t user = dr.u64();
    const uint64_t working_set = dr.u64();
    const uint64_t peak_working_set = dr.u64();
    const uint64_t private_bytes = dr.u64();
    const uint64_t peak_private_bytes = dr.u64();
    jb.add_str("User Time", format_profiling_ticks(user));
    jb.add_str("Kernel Time", format_profiling_ticks(kernel));
    jb.add_dec_text("Private Bytes", private_bytes);
    jb.add_dec_text("Peak Private Bytes", peak_private_bytes);
    jb.add_dec_text("Working Set", working_set);
    jb.add_dec_text("Peak Working Set", peak_working_set);
}

// The thread ID is the payload's first four bytes.
void handle_thread_create(DetailReader& dr, JsonBuilder& jb) { jb.add_uint("Thread ID", dr.u32()); }

void handle_thread_exit(DetailReader& dr, JsonBuilder& jb, uint32_t tid) {
    // This takes the thread ID from the event's tid, not the payload. The first four payload bytes
    // are passed over, and the times use format_cpu_ticks instead of format_profiling_ticks.
    jb.add_uint("Thread ID", tid);
    dr.skip(4);
    const uint64_t kernel = dr.u64();
    const uint64_t user = dr.u64();
    jb.add_str("User Time", format_cpu_ticks(user));
    jb.add_str("Kernel Time", format_cpu_ticks(kernel));
}

void handle_load_image(DetailReader& dr, JsonBuilder& jb, int pvoid_size) {
    const ByteSpan p = dr.span();
    // The size is read at its own offset, so a short image base is not taken
    // for the size.
    const uint64_t base = pvoid_size == 8 ? p.u64(0) : p.u32(0);
    // Any pvoid_size other than 8 is read as a 4-byte base with the size at offset 4.
    const uint32_t size = p.u32(pvoid_size == 8 ? 8 : 4);
    jb.add_hex("Image Base", base);
    jb.add_hex("Image Size", size);
}

void handle_process_start(DetailReader& dr, JsonBuilder& jb) {
    // Fixed fields at their own offsets, so that a short payload never shifts
    // one field onto another.
    const ByteSpan p = dr.span();
    jb.add_uint("Parent PID", p.u32(0));
    const uint16_t cmd_info = p.u16(4);
    const uint16_t dir_info = p.u16(6);
    const uint32_t env_units = p.u32(8);
    // The strings start at 12: command line, then current directory, then an environment block of
    // env_units UTF-16 units.
    dr.seek(12);

    std::string text;
    if (take_pml_string(dr, cmd_info, text)) jb.add_str("Command line", text);
    if (take_pml_string(dr, dir_info, text)) jb.add_str("Current directory", text);

    // The unit count is doubled in 64 bits so a count near 2^32 cannot overflow. A block that does
    // not fit whole is dropped entirely.
    const int64_t env_bytes = 2 * static_cast<int64_t>(env_units);
    if (env_units == 0 || !dr.has(env_bytes)) return;
    const ByteSpan env = dr.peek(env_bytes);
    std::string out;
    int64_t start = 0;
    const int64_t units = env_units;
    while (start < units) {
        int64_t end = start;
        while (end < units && env.u16(2 * end) != 0) ++end;
        if (end == start) break;  // an empty entry ends the block
        const ByteSpan entry = env.sub(2 * start, 2 * (end - start));
        const size_t before = out.size();
        // Each entry gets a "\n\n\t" prefix, which is cut back off if conversion added nothing.
        // For example, units "A=1", NUL, "B=2", NUL, NUL give "\n\n\tA=1\n\n\tB=2".
        out += "\n\n\t";
        append_utf16le_as_utf8(out, entry.data, static_cast<int>(end - start));
        if (out.size() == before + 3) out.resize(before);
        // Stepping past the NUL starts the next entry. A last entry with no NUL ends the loop
        // because end equals units.
        start = end + 1;
    }
    if (!out.empty()) jb.add_str("Environment", out);
}

}  // namespace

std::string extract_process_detail_json(const uint8_t* detail, int detail_size, uint16_t operation, uint32_t tid,
                                        int pvoid_size) {
    DetailReader dr(detail, detail_size);
    JsonBuilder jb;
    // Operations without a case add no members. Each pair of grouped operations shares one payload
    // layout.
    switch (operation) {
        case OP_PROCESS_DEFINED:
        case OP_PROCESS_CREATE: handle_process_defined_create(dr, jb); break;
        case OP_PROCESS_EXIT:
        case OP_PROCESS_STATISTICS: handle_process_exit_stats(dr, jb); break;
        case OP_THREAD_CREATE: handle_thread_create(dr, jb); break;
        case OP_THREAD_EXIT: handle_thread_exit(dr, jb, tid); break;
        case OP_LOAD_IMAGE: handle_load_image(dr, jb, pvoid_size); break;
        case OP_PROCESS_START: handle_process_start(dr, jb); break;
        default: break;
    }
    return jb.build();
}

}  // namespace nimbrel
