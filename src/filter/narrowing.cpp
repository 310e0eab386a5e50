// Narrowing of a filter's index range by bisection on event times.
#include "filter/cancel_poll.h"
#include "nimbrel_reader.h"

namespace nimbrel {

namespace {

// First index in [lo, hi) that is not "before" the threshold, for timestamps
// that never decrease. An event that cannot be read never matches, so it
// must not decide where the range starts: the first readable event at or
// after the probe decides in its place.
template <typename Before>
int64_t bisect_timestamps(const PmlReader& r, int64_t lo, int64_t hi, Before before) {
    if (lo >= hi) return lo;
    const ByteSpan file = r.file();
    const auto& offsets = r.event_offsets();
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        int64_t j = mid;
        uint64_t ts = 0;
        while (j < hi && !read_event_timestamp(file, offsets[static_cast<size_t>(j)], ts)) ++j;
        if (j < hi && before(ts))
            lo = j + 1;
        else
            hi = mid;  // [mid, j) cannot match; j (if any) is not before
    }
    return lo;
}

}  // namespace

bool NimbrelReader::times_never_decrease(const PmlReader& r, const KeepGoing& keep_going) const {
    // Once per open log. A cancelled pass leaves the flag unset (call_once
    // lets the exception through), so the next filter checks again.
    std::call_once(times_checked_once_, [&] {
        const ByteSpan file = r.file();
        const auto& offsets = r.event_offsets();
        const size_t n = offsets.size();
        CancelPoll poll(keep_going);
        uint64_t last = 0;
        bool ordered = true;
        for (size_t i = 0; i < n && ordered; ++i) {
            if ((i & 0xFFFF) == 0) poll.check();
            // Unreadable events never match and bisection passes over
            // them, so they take no part in the order.
            uint64_t ts = 0;
            if (!read_event_timestamp(file, offsets[i], ts)) continue;
            ordered = ts >= last;
            last = ts;
        }
        times_never_decrease_ = ordered;
    });
    return times_never_decrease_;
}

int64_t NimbrelReader::bisect_ge_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t threshold) {
    return bisect_timestamps(r, lo, hi, [threshold](uint64_t ts) { return ts < threshold; });
}

int64_t NimbrelReader::bisect_gt_timestamp(const PmlReader& r, int64_t lo, int64_t hi, uint64_t threshold) {
    return bisect_timestamps(r, lo, hi, [threshold](uint64_t ts) { return ts <= threshold; });
}

}  // namespace nimbrel
