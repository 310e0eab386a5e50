// Profiling details: CPU times and memory sizes.
#include <string>

#include "detail/common.h"
#include "detail/decoders.h"

namespace nimbrel {

std::string extract_profiling_detail_json(const uint8_t* detail, int detail_size) {
    const ByteSpan p(detail, detail_size);
    // The payload needs 32 bytes: user ticks at 0, kernel at 8, working set at 16, private bytes
    // at 24. Private Bytes is written before Working Set.
    if (p.size < 32) return "{}";
    JsonBuilder jb;
    jb.add_str("User Time", format_profiling_ticks(p.u64(0)));
    jb.add_str("Kernel Time", format_profiling_ticks(p.u64(8)));
    jb.add_dec_text("Private Bytes", p.u64(24));
    jb.add_dec_text("Working Set", p.u64(16));
    return jb.build();
}

}  // namespace nimbrel
