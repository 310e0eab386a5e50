// How the calling thread of a long filter step asks whether to go on.
#pragma once

#include <chrono>

#include "nimbrel_reader.h"

namespace nimbrel {

// Asks a KeepGoing at most every kKeepGoingInterval, from a loop on the
// calling thread; throws FilterCancelled on a no.
class CancelPoll {
public:
    explicit CancelPoll(const KeepGoing& keep_going)
        : keep_going_(keep_going), next_(std::chrono::steady_clock::now() + kKeepGoingInterval) {}
    void check() {
        if (!keep_going_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        if (!keep_going_()) throw FilterCancelled();
        next_ = now + kKeepGoingInterval;
    }

private:
    const KeepGoing& keep_going_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace nimbrel
