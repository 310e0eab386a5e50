#include "filter/slices.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "filter/scan.h"

namespace nimbrel {

void run_slices(int n, const KeepGoing& keep_going, const std::function<void(int, const std::atomic<bool>*)>& work) {
    if (n == 1 && !keep_going) {
        work(0, nullptr);
        return;
    }
    // The flag in a cache line of its own: workers read it after every
    // stretch of work; it is written once, to stop them.
    struct alignas(kDestructiveInterference) CancelFlag {
        std::atomic<bool> raised{false};
    } cancel;
    // A failure in a worker stops the others and is raised on this
    // thread once every worker has finished.
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    std::exception_ptr own_error;
    bool cancelled = false;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    int running = n;
    {
        std::vector<std::jthread> threads;
        threads.reserve(static_cast<size_t>(n));
        try {
            for (int t = 0; t < n; ++t) {
                threads.emplace_back([&, t] {
                    try {
                        work(t, &cancel.raised);
                    } catch (...) {
                        errors[static_cast<size_t>(t)] = std::current_exception();
                        cancel.raised.store(true, std::memory_order_relaxed);
                    }
                    std::lock_guard<std::mutex> lock(done_mutex);
                    --running;
                    done_cv.notify_one();
                });
            }
            if (keep_going) {
                // Wait in short slices, asking between them whether to go on.
                std::unique_lock<std::mutex> lock(done_mutex);
                while (!done_cv.wait_for(lock, kKeepGoingInterval, [&] { return running == 0; })) {
                    lock.unlock();
                    const bool go = keep_going();
                    lock.lock();
                    if (!go) {
                        cancelled = true;
                        break;
                    }
                }
            }
        } catch (...) {
            own_error = std::current_exception();
        }
        if (cancelled || own_error) cancel.raised.store(true, std::memory_order_relaxed);
    }  // joins every worker, also when starting one of them failed
    if (own_error) std::rethrow_exception(own_error);
    for (const auto& e : errors)
        if (e) std::rethrow_exception(e);
    if (cancelled) throw FilterCancelled();
}

}  // namespace nimbrel
