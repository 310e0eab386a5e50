// The native cost of a columnar read, without the interpreter: every event
// of a log read as Arrow columns of a field set, batch by batch, and each
// batch released at once. Prints rows per second of CPU time of the process
// (best of several passes) as "columns_rows_per_cpu_sec N", so that profilers
// (perf record) see only the decoding.
//
//   bench_columns LOG [PASSES [THREADS [FIELD...]]]
//
// The fields default to the header fields (event_class, operation, result,
// timestamp, duration, tid, pid); THREADS 0 decodes on the calling thread.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "nimbrel_reader.h"
#include "columns/columns.h"

using namespace nimbrel;

static double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LOG [PASSES [THREADS [FIELD...]]]\n", argv[0]);
        return 2;
    }
    const int passes = argc > 2 ? std::atoi(argv[2]) : 5;
    const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
    std::vector<std::string> fields;
    for (int k = 4; k < argc; ++k) fields.emplace_back(argv[k]);
    if (fields.empty()) fields = {"event_class", "operation", "result", "timestamp", "duration", "tid", "pid"};
    try {
        NimbrelReader reader(argv[1]);
        double best = 0.0;
        int64_t rows = 0;
        for (int p = 0; p < passes; ++p) {
            const double start = cpu_seconds();
            auto scan = reader.scan_columns(fields, nullptr, nullptr, {}, 0, 65536, threads, "+00:00", false, {});
            rows = 0;
            ArrowArray batch{};
            for (;;) {
                const ColumnScan::Status s = scan->next(&batch, 100);
                if (s == ColumnScan::END) break;
                if (s == ColumnScan::PENDING) continue;
                rows += batch.length;
                batch.release(&batch);
            }
            const double rate = static_cast<double>(rows) / (cpu_seconds() - start);
            if (rate > best) best = rate;
        }
        std::printf("rows %lld\ncolumns_rows_per_cpu_sec %.0f\n", static_cast<long long>(rows), best);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
