// The memory-bound floor of a filter scan: one pass over every event that
// locates its 52-byte record through the offsets array and reads the header
// fields a scan reads, with nothing else. Prints events per second (best of
// several passes) as "floor_events_per_sec N".
//
//   bench_floor LOG [PASSES]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "log/container.h"

using namespace nimbrel;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LOG [PASSES]\n", argv[0]);
        return 2;
    }
    const int passes = argc > 2 ? std::atoi(argv[2]) : 5;
    try {
        PmlReader reader(argv[1]);
        const ByteSpan file = reader.file();
        const auto& offsets = reader.event_offsets();
        double best = 0.0;
        uint64_t checksum = 0;
        for (int p = 0; p < passes; ++p) {
            const auto start = std::chrono::steady_clock::now();
            uint64_t sum = 0;
            for (const int64_t off : offsets) {
                const ByteSpan rec = file.sub(off, pml_evt::RECORD_SIZE);
                if (rec.empty()) continue;
                sum += rec.u32(pml_evt::OFF_PROCESS_INDEX) + rec.u32(pml_evt::OFF_TID) +
                       rec.u32(pml_evt::OFF_EVENT_CLASS) + rec.u16(pml_evt::OFF_OPERATION) +
                       rec.u32(pml_evt::OFF_RESULT) + rec.u16(pml_evt::OFF_STACK_DEPTH) +
                       rec.u32(pml_evt::OFF_DETAILS_SIZE);
            }
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            checksum += sum;
            if (secs > 0) best = std::max(best, static_cast<double>(offsets.size()) / secs);
        }
        std::printf("floor_events_per_sec %.0f\nchecksum %llu\n", best, static_cast<unsigned long long>(checksum));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
