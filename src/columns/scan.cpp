// The column scan: its decoding threads, the batches they hold ahead, the
// hand-out to the consumer, and the registry through which close() stops it.
#include <algorithm>
#include <chrono>

#include "columns/builders.h"
#include "columns/columns.h"

namespace nimbrel {

// ---------------------------------------------------------------- the scan

ColumnScan::Decoded::~Decoded() {
    for (auto& a : arrays)
        if (a.release) a.release(&a);
}

bool ColumnScanRegistry::add(ColumnScan* scan) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return false;
    scans_.push_back(scan);
    return true;
}

void ColumnScanRegistry::remove(ColumnScan* scan) {
    std::lock_guard<std::mutex> lock(mu_);
    scans_.erase(std::remove(scans_.begin(), scans_.end(), scan), scans_.end());
}

void ColumnScanRegistry::stop_all() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (ColumnScan* scan : scans_) scan->stop();
    scans_.clear();
}

ColumnScan::ColumnScan(std::shared_ptr<const PmlReader> reader, const EventSource& src, std::vector<ColumnField> fields,
                       std::vector<int64_t> indices, bool use_range, int64_t lo, int64_t hi, int64_t batch_size,
                       int threads, std::string zone, TextRowOptions csv, std::shared_ptr<ColumnScanRegistry> registry,
                       int64_t batch_bytes)
    : reader_(std::move(reader)),
      src_(src),
      fields_(std::move(fields)),
      indices_(std::move(indices)),
      use_range_(use_range),
      lo_(lo),
      total_(use_range ? std::max<int64_t>(hi - lo, 0) : static_cast<int64_t>(indices_.size())),
      batch_size_(std::max<int64_t>(batch_size, 1)),
      n_batches_((total_ + batch_size_ - 1) / batch_size_),
      zone_(std::move(zone)),
      csv_(std::move(csv)),
      consumer_rows_(std::make_unique<ColumnScanRows>()) {
    for (const int k : csv_.columns)
        if (k < 0 || static_cast<size_t>(k) >= fields_.size())
            throw std::invalid_argument("no such column of text rows");
    if (registry && !registry->add(this)) {
        // The log was closed while this scan was set up: it reads nothing.
        cancelled_ = true;
        reader_.reset();
        return;
    }
    registry_ = std::move(registry);
    if (threads < 0) threads = 0;
    const int64_t useful = std::min<int64_t>(threads, n_batches_);
    max_ahead_ = std::max<int64_t>(useful + 1, 2);
    batch_bytes_ = static_cast<size_t>(std::max<int64_t>(batch_bytes, 1));
    ahead_bytes_ = 2 * batch_bytes_;
    last_bytes_ = batch_bytes_;  // until a batch has shown otherwise, each may fill its bound
    try {
        for (int64_t t = 0; t < useful; ++t) workers_.emplace_back([this] { worker(); });
    } catch (...) {
        // No thread to be had: the ones started are stopped before the failure goes on.
        if (registry_) registry_->remove(this);
        cancel();
        for (auto& t : workers_) t.join();
        throw;
    }
}

ColumnScan::~ColumnScan() {
    // Out of the registry first: a close() that is stopping this scan is
    // waited for, and none starts afterwards.
    if (registry_) registry_->remove(this);
    stop();
    for (auto& a : pending_arrays_)
        if (a.release) a.release(&a);
}

void ColumnScan::schema(ArrowSchema* out) const {
    export_column_schema(fields_, csv_.enabled() ? std::string() : zone_, out);
}

void ColumnScan::cancel() {
    cancelled_ = true;
    std::lock_guard<std::mutex> lock(mu_);
    work_cv_.notify_all();
    ready_cv_.notify_all();
}

void ColumnScan::stop() {
    cancel();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    reader_.reset();
}

void ColumnScan::worker() {
    ColumnScanRows rows;
    for (;;) {
        int64_t k;
        {
            std::unique_lock<std::mutex> lock(mu_);
            work_cv_.wait(lock, [&] { return cancelled_ || next_claim_ >= n_batches_ || may_claim(); });
            if (cancelled_ || next_claim_ >= n_batches_) return;
            k = next_claim_++;
            ++decoding_;
        }
        Decoded d = decode_batch(k, rows);
        {
            std::lock_guard<std::mutex> lock(mu_);
            --decoding_;
            done_bytes_ += d.bytes;
            last_bytes_ = d.bytes;
            done_.emplace(k, std::move(d));
        }
        work_cv_.notify_all();  // the room ahead is judged by this batch's size now
        ready_cv_.notify_all();
    }
}

bool ColumnScan::may_claim() const {
    if (next_claim_ >= next_deliver_ + max_ahead_) return false;
    // The batch the consumer waits for is always decoded; those after it
    // only while the bytes held ahead stay within bounds.
    if (next_claim_ == next_deliver_) return true;
    return done_bytes_ + static_cast<size_t>(decoding_ + 1) * last_bytes_ <= ahead_bytes_;
}

bool ColumnScan::take_ready(ArrowArray* out) {
    if (pending_arrays_.empty()) return false;
    *out = pending_arrays_.front();
    pending_arrays_.pop_front();
    last_escaped_ = std::move(pending_escaped_.front());
    pending_escaped_.pop_front();
    return true;
}

ColumnScan::Status ColumnScan::next(ArrowArray* out, int wait_ms) {
    out->release = nullptr;
    for (;;) {
        if (cancelled_) return END;
        if (take_ready(out)) return BATCH;
        // What this thread decodes it reads through its own hold on the
        // mapping: a stop() from another thread cannot unmap it meanwhile.
        std::shared_ptr<const PmlReader> keep;
        {
            std::lock_guard<std::mutex> lock(mu_);
            keep = reader_;
        }
        if (!keep && total_ > 0) return END;
        Decoded d;
        if (rest_begin_ < rest_end_) {
            // The rest of a batch that ended early, decoded here.
            d = decode(rest_begin_, rest_end_, *consumer_rows_);
            rest_begin_ += d.events;
        } else {
            if (next_deliver_ >= n_batches_) return END;
            const int64_t batch = next_deliver_;
            if (workers_.empty()) {
                // No workers: this thread decodes the batch itself.
                d = decode_batch(batch, *consumer_rows_);
                ++next_deliver_;
            } else {
                {
                    std::unique_lock<std::mutex> lock(mu_);
                    const auto ready = [&] { return cancelled_ || done_.count(batch) > 0; };
                    if (!ready_cv_.wait_for(lock, std::chrono::milliseconds(std::max(wait_ms, 0)), ready))
                        return PENDING;
                    if (cancelled_) return END;
                    auto it = done_.find(batch);
                    d = std::move(it->second);
                    done_.erase(it);
                    done_bytes_ -= d.bytes;
                    ++next_deliver_;  // under the lock: the workers' room ahead depends on it
                }
                work_cv_.notify_all();
            }
            const int64_t begin = batch * batch_size_;
            const int64_t end = std::min(begin + batch_size_, total_);
            if (!d.error && begin + d.events < end) {
                rest_begin_ = begin + d.events;
                rest_end_ = end;
            }
        }
        if (d.error) {
            cancel();
            std::rethrow_exception(d.error);
        }
        if (cancelled_) return END;
        position_ += d.events;
        for (auto& s : d.skipped) {
            ++skipped_count_;
            if (skipped_.size() < kMaxSkippedKept) skipped_.push_back(std::move(s));
        }
        for (auto& a : d.arrays) {
            pending_arrays_.push_back(a);
            a.release = nullptr;
        }
        for (auto& e : d.escaped) pending_escaped_.push_back(std::move(e));
        d.arrays.clear();
    }
}

}  // namespace nimbrel
