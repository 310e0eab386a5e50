// Events as columns in Arrow's memory layout, decoded on worker threads and
// handed out batch by batch through the Arrow C data interface.
//
// Every value comes from the field functions of event/values.h, the ones
// batch rows use; the files here only lay the values out in columns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "columns/arrow_abi.h"
#include "columns/text_rows.h"
#include "event/fields.h"
#include "event/values.h"

namespace nimbrel {

// The column a field name gives, with its Arrow type.
enum ColumnKind : int {
    COL_EVENT_INDEX,         // int64
    COL_TIMESTAMP,           // timestamp[ns, zone]; null when nanoseconds since 1970 do not fit int64
    COL_TIMESTAMP_FILETIME,  // uint64, the raw FILETIME
    COL_TIME_OF_DAY,         // utf8: the time part of the timestamp text
    COL_EVENT_CLASS,         // dictionary<int32, utf8>
    COL_OPERATION,
    COL_RESULT,
    COL_CATEGORY,
    COL_DURATION,  // duration[ns]; null when not shown or too large
    COL_TID,       // uint32
    COL_PROCESS_INDEX,
    COL_PID,
    COL_PARENT_PID,
    COL_SESSION,
    COL_PROCESS_TEXT,       // dictionary<int32, utf8>, per process (names, user, company...)
    COL_PROCESS_LONG_TEXT,  // utf8, per process (image path, command line)
    COL_AUTHENTICATION_ID,  // dictionary<int32, utf8>
    COL_VIRTUALIZED,        // bool; null for a stored value that is neither 0 nor 1
    COL_IS_64_BIT,          // bool
    COL_PATH,               // utf8
    COL_DETAIL,             // utf8: the JSON text
    COL_STACKTRACE,         // list<uint64>
    COL_TIMESTAMP_TEXT,     // utf8: the timestamp as batch rows show it
    COL_DURATION_TEXT,      // utf8: the duration as batch rows show it
    COL_STACK,              // list<utf8>: the stack's frames, module+0xoffset (see event/stacks.h)
};

struct ColumnField {
    std::string name;
    ColumnKind kind;
    int fid;  // the registry's field id, for the process texts
};

// The columns of these field names, in order, "event_index" first and once;
// std::invalid_argument for a name that is not a column. With `as_text`,
// timestamp and duration are the texts batch rows show (for writers of text
// formats) instead of typed values.
std::vector<ColumnField> column_fields(const std::vector<std::string>& names, bool as_text = false);

// Appends text to out as Arrow's utf8 must hold it. Valid UTF-8 is copied.
// Otherwise, as the Python layer shows such texts and then escapes what UTF-8
// cannot encode: when the only faults are surrogates written as three-byte
// sequences, each of those becomes "\udXXX"; else every byte that is not part
// of a valid sequence becomes "\udcXX" (lower-case hex digits). Returns
// whether anything was escaped. With `in_json_string` the text lies inside a
// JSON string (the detail column): the escape's backslash is escaped too,
// so that the JSON holds the six characters the string columns show rather
// than a \u escape of a lone surrogate, which strict JSON readers refuse.
bool append_utf8_escaped(std::string& out, const char* data, size_t size, bool in_json_string = false);

// An ArrowSchema (a struct of the columns) for these fields; the time zone
// text is "+hh:mm" or "-hh:mm".
void export_column_schema(const std::vector<ColumnField>& fields, const std::string& zone, ArrowSchema* out);

// Rows of text instead of Arrow columns: the cells of `columns` (positions
// in the field list) as CSV, written as Python's csv module writes them
// (minimal quoting, "\r\n" after each row; texts that a spreadsheet would
// run as formulas with a leading "'" when `safe`), or as JSON lines, written
// as Python's json module writes the event dicts (see columns/text_rows.h).
// Each batch is then one utf8 value, the text of its rows, in a struct array
// with the one column "rows".
// The per-event scratch of whoever decodes batches (pml_columns.cpp).
struct ColumnScanRows;

struct TextRowOptions {
    enum Format { NONE, CSV, JSON_LINES };
    Format format = NONE;
    bool enabled() const { return format != NONE; }
    std::vector<int> columns;
    bool safe = true;
    // A set's "log" cell, written before the first cell of every row when
    // `labelled` (UTF-8, surrogates as their three-byte sequences).
    bool labelled = false;
    std::string label;
    // JSON lines: code points written as "\uXXXX" (those unsafe on a terminal).
    CodeRanges unsafe;
};

class ColumnScan;

// The scans of one log that are alive, so that closing the log can stop
// their decoding threads: a scan that outlives the close of its log would
// otherwise keep decoding, and keep the mapping, until it is freed.
class ColumnScanRegistry {
public:
    // False once stop_all() has run: the scan is to stop at once.
    bool add(ColumnScan* scan);
    void remove(ColumnScan* scan);
    // Stops every scan (see ColumnScan::stop), and those added later.
    void stop_all();

private:
    std::mutex mu_;  // held through stop_all, so that no scan is freed while it stops
    std::vector<ColumnScan*> scans_;
    bool stopped_ = false;
};

// One selection of events read as columns. Batches of `batch_size` events
// are decoded by `threads` worker threads (0: none, the caller decodes in
// next()), at most a few batches ahead of the consumer; they come out in
// order. An event whose record cannot be read is left out and noted with
// its message, as batch reading would fail on it.
//
// Every batch is cut by the bytes it produces: it ends early once its texts
// and stacks pass `batch_bytes`, counting every row's own bytes even when
// several rows share one record. The batches decoded ahead together hold
// about twice that at most (judged by the size of the batch decoded last),
// so a crafted log cannot make them take gigabytes, however many threads.
class ColumnScan {
public:
    // `indices` ascending or not, any order is kept; or, with `use_range`,
    // the events [lo, hi). The reader keeps the mapping alive; the name
    // tables that `src` points into must outlive the scan.
    ColumnScan(std::shared_ptr<const PmlReader> reader, const EventSource& src, std::vector<ColumnField> fields,
               std::vector<int64_t> indices, bool use_range, int64_t lo, int64_t hi, int64_t batch_size, int threads,
               std::string zone, TextRowOptions text_rows = {}, std::shared_ptr<ColumnScanRegistry> registry = nullptr,
               int64_t batch_bytes = kDefaultBatchBytes);
    ~ColumnScan();
    ColumnScan(const ColumnScan&) = delete;
    ColumnScan& operator=(const ColumnScan&) = delete;

    void schema(ArrowSchema* out) const;

    enum Status { BATCH, END, PENDING };
    // The next batch into *out (BATCH), END after the last one, or PENDING
    // when none is ready within wait_ms milliseconds. A failure of the
    // decoding (not of one event: those are skipped) is thrown here.
    Status next(ArrowArray* out, int wait_ms);
    // The columns of the batch last returned by next() in which a text was
    // escaped (by position, event_index being 0).
    const std::vector<int>& last_escaped() const { return last_escaped_; }
    // Stops the workers; later next() calls return END.
    void cancel();
    // Cancels, waits for the workers to end and lets go of the mapping (a
    // next() already decoding on its own thread keeps it until it returns).
    // Not to be called while the scan is being freed: the registry sees to it.
    void stop();

    int64_t total() const { return total_; }
    // Events handed out or skipped so far, by position in the selection.
    int64_t position() const { return position_; }
    int64_t skipped_count() const { return skipped_count_; }
    // The first kMaxSkippedKept skipped events, (event index, message).
    const std::vector<std::pair<int64_t, std::string>>& skipped() const { return skipped_; }
    static constexpr size_t kMaxSkippedKept = 10000;

    // One decoded slice of the selection: its Arrow arrays (more than one
    // when a batch's texts grew too large for one array), the events it
    // covers and the ones it skipped.
    struct Decoded {
        std::vector<ArrowArray> arrays;
        std::vector<std::vector<int>> escaped;  // per array, the columns in which a text was escaped
        std::vector<std::pair<int64_t, std::string>> skipped;
        int64_t events = 0;
        size_t bytes = 0;  // of texts and stacks
        std::exception_ptr error;
        Decoded() = default;
        Decoded(Decoded&&) noexcept = default;
        Decoded& operator=(Decoded&&) noexcept = default;
        ~Decoded();
    };

private:
    int64_t index_at(int64_t pos) const { return use_range_ ? lo_ + pos : indices_[static_cast<size_t>(pos)]; }
    Decoded decode_batch(int64_t batch, ColumnScanRows& rows) const;
    Decoded decode(int64_t begin, int64_t end, ColumnScanRows& rows) const;
    void worker();
    bool may_claim() const;
    bool take_ready(ArrowArray* out);

    std::shared_ptr<const PmlReader> reader_;
    EventSource src_;
    std::vector<ColumnField> fields_;
    std::vector<int64_t> indices_;
    bool use_range_;
    int64_t lo_;
    int64_t total_;
    int64_t batch_size_;
    int64_t n_batches_;
    std::string zone_;
    TextRowOptions csv_;
    std::unique_ptr<ColumnScanRows> consumer_rows_;  // the consumer's, when it decodes

    std::atomic<bool> cancelled_{false};
    mutable std::mutex mu_;
    std::condition_variable work_cv_;   // workers wait for room ahead
    std::condition_variable ready_cv_;  // the consumer waits for its batch
    int64_t next_claim_ = 0;            // next batch a worker takes
    int64_t next_deliver_ = 0;          // next batch the consumer takes
    int64_t max_ahead_ = 2;
    // Bytes of texts and stacks after which a decoded batch ends, and what
    // the batches decoded ahead may hold together.
    size_t batch_bytes_ = static_cast<size_t>(kDefaultBatchBytes);
    size_t ahead_bytes_ = 2 * batch_bytes_;
    size_t done_bytes_ = 0;  // held by the batches in done_
    int64_t decoding_ = 0;   // batches claimed by workers, not yet in done_
    size_t last_bytes_ = 0;  // of the batch decoded last: what the next is taken to need
    std::map<int64_t, Decoded> done_;
    std::deque<ArrowArray> pending_arrays_;  // arrays of a delivered batch not yet handed out
    std::deque<std::vector<int>> pending_escaped_;
    // What is left of a batch that ended early (its events were large): the
    // consumer decodes it before the next batch.
    int64_t rest_begin_ = 0;
    int64_t rest_end_ = 0;
    std::vector<int> last_escaped_;
    std::vector<std::thread> workers_;
    std::shared_ptr<ColumnScanRegistry> registry_;

    int64_t position_ = 0;
    int64_t skipped_count_ = 0;
    std::vector<std::pair<int64_t, std::string>> skipped_;
};

}  // namespace nimbrel
