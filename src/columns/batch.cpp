// One batch of events as Arrow arrays: the builder that reads events into
// its columns and exports them, and ColumnScan::decode, which drives it.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "columns/builders.h"
#include "text/ascii.h"

namespace nimbrel {

namespace {

// The rows of one batch, column by column.
class BatchBuilder {
public:
    using Row = ColumnScanRows::Row;

    // `raw_texts`: the batch is written as rows of text, which escape texts as they write them.
    BatchBuilder(const EventSource& src, const std::vector<ColumnField>& fields, ColumnScanRows& scratch,
                 size_t expected_rows, bool raw_texts)
        : src_(src), rows_(scratch.rows), rows_per_text_(scratch), expected_(expected_rows), raw_texts_(raw_texts) {
        rows_.clear();
        rows_.reserve(expected_);
        cols_.reserve(fields.size());
        for (const auto& f : fields) cols_.emplace_back(f);
        note_variable();
    }

    size_t rows() const { return rows_.size(); }
    // The bytes of the columns whose size per event has no fixed bound
    // (texts and stacks); the others take a few bytes per row. A text of a
    // dictionary column counts for every row that shows it: whoever turns
    // the rows into objects or text lines pays for it row by row.
    size_t variable_bytes() const {
        size_t b = shown_dictionary_bytes_;
        for (const ColumnBuilder* c : variable_)
            if (!is_dictionary(c->field.kind)) b += c->texts.data.size() + c->u64.size() * 8;
        return b;
    }

    // Appends event `index` (at `offset`); false when its record is not in
    // the file. A failure while forming its values leaves no row of it behind.
    bool append(int64_t index, int64_t offset) {
        if (!ev_.load(src_, offset)) return false;
        if (!per_event_.empty()) {
            const size_t n = rows_.size();
            const auto seen = long_records_.find(offset);
            same_as_ = seen == long_records_.end() ? kNoRow : seen->second;
            try {
                for (ColumnBuilder* c : per_event_) add(*c);
            } catch (...) {
                for (ColumnBuilder* c : per_event_) c->truncate(n);
                throw;
            }
            if (same_as_ == kNoRow && long_texts(n) >= kLongRecordText) long_records_.emplace(offset, n);
            for (const ColumnBuilder* c : per_event_) {
                if (!is_dictionary(c->field.kind)) continue;
                const auto code = static_cast<size_t>(c->codes.back());
                shown_dictionary_bytes_ += static_cast<size_t>(c->texts.offsets[code + 1] - c->texts.offsets[code]);
            }
        }
        const EventView& e = ev_.ev;
        rows_.push_back(Row{index, offset, e.timestamp, e.duration,
                            needs_op_key_ ? event_values::operation_key(src_, ev_) : 0, &ev_.process(), e.event_class,
                            e.result, e.tid, e.process_index});
        return true;
    }

    // The batch as a struct array; the builder starts empty again (its
    // dictionaries too, as every array carries its own). `escaped` gets the
    // columns in which a text was escaped.
    void export_to(ArrowArray* out, std::vector<int>& escaped) {
        fill_columns();
        const size_t n_rows = rows_.size();
        auto* h = new ArrayHolder();
        h->buffers = {nullptr};
        escaped.clear();
        for (size_t k = 0; k < cols_.size(); ++k)
            if (cols_[k].texts.escaped) escaped.push_back(static_cast<int>(k));
        for (auto& c : cols_) {
            auto* child = new ArrowArray();
            c.export_to(child, static_cast<int64_t>(n_rows));
            h->children.push_back(child);
        }
        fill_array(out, static_cast<int64_t>(n_rows), 0, h);
        reset();
    }

    // The rows as text (see TextRowOptions) into one struct array of one
    // utf8 value; the builder starts empty again.
    void export_text(ArrowArray* out, const TextRowOptions& opts, std::vector<int>& escaped) {
        fill_columns();
        const size_t n_rows = rows_.size();
        escaped.clear();
        TextBuffer text;
        std::string& o = text.data;
        const size_t per_row = rows_per_text_.text_bytes_per_row
                                   ? rows_per_text_.text_bytes_per_row + rows_per_text_.text_bytes_per_row / 8
                                   : 24 * (opts.columns.size() + 1) + opts.label.size();
        o.reserve(n_rows * per_row);
        const bool json = opts.format == TextRowOptions::JSON_LINES;
        // The parts of every row that do not change: the log cell, and in JSON the keys.
        std::string lead;
        if (json) {
            lead += '{';
            if (opts.labelled) {
                lead += "\"log\": ";
                append_json_text(lead, opts.label, opts.unsafe);
                lead += ", ";
            }
        } else if (opts.labelled) {
            append_csv_text(lead, opts.label, opts.safe, false, scratch_cells_);
            lead += ',';
        }
        std::vector<std::string> keys;
        if (json)
            for (size_t k = 0; k < opts.columns.size(); ++k) {
                std::string key = k ? ", " : "";
                append_json_text(key, cols_[static_cast<size_t>(opts.columns[k])].field.name, opts.unsafe);
                key += ": ";
                keys.push_back(std::move(key));
            }
        const bool lone = opts.columns.size() == 1 && !opts.labelled;
        for (size_t r = 0; r < n_rows; ++r) {
            o += lead;
            for (size_t k = 0; k < opts.columns.size(); ++k) {
                const ColumnBuilder& c = cols_[static_cast<size_t>(opts.columns[k])];
                if (json) {
                    o += keys[k];
                    json_cell(o, c, r, opts.unsafe);
                } else {
                    if (k) o += ',';
                    csv_cell(o, c, r, opts.safe, lone);
                }
            }
            o += json ? "}\n" : "\r\n";
        }
        if (n_rows) rows_per_text_.text_bytes_per_row = o.size() / n_rows + 1;
        text.close();
        auto* h = new ArrayHolder();
        h->buffers = {nullptr};
        auto* child = new ArrowArray();
        text.export_to(child);
        h->children.push_back(child);
        fill_array(out, 1, 0, h);
        reset();
    }

private:
    static std::string_view text_at(const TextBuffer& b, size_t r) {
        const auto lo = static_cast<size_t>(b.offsets[r]), hi = static_cast<size_t>(b.offsets[r + 1]);
        return std::string_view(b.data).substr(lo, hi - lo);
    }

    // The text of a row of a text column (dictionary or not).
    static std::string_view text_of(const ColumnBuilder& c, size_t r) {
        return text_at(c.texts, is_dictionary(c.field.kind) ? static_cast<size_t>(c.codes[r]) : r);
    }

    static void append_number(std::string& o, uint64_t v) {
        char buf[24];
        char* end = buf + sizeof buf;
        char* p = end;
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        o.append(p, static_cast<size_t>(end - p));
    }

    static void append_signed(std::string& o, int64_t v) {
        if (v < 0) {
            o += '-';
            append_number(o, static_cast<uint64_t>(-(v + 1)) + 1);
        } else {
            append_number(o, static_cast<uint64_t>(v));
        }
    }

    // A cell of a column that is a number or a truth value in both formats;
    // false for the others.
    static bool plain_cell(std::string& o, const ColumnBuilder& c, size_t r, bool json) {
        switch (c.field.kind) {
            case COL_EVENT_INDEX: append_signed(o, c.i64[r]); return true;
            case COL_TIMESTAMP_FILETIME: append_number(o, c.u64[r]); return true;
            case COL_TID:
            case COL_PROCESS_INDEX:
            case COL_PID:
            case COL_PARENT_PID:
            case COL_SESSION: append_number(o, c.u32[r]); return true;
            case COL_IS_64_BIT: o += c.flags[r] ? (json ? "true" : "True") : (json ? "false" : "False"); return true;
            case COL_TIMESTAMP:
            case COL_DURATION: throw std::logic_error("rows of text take timestamp and duration as texts");
            default: return false;
        }
    }

    void csv_cell(std::string& o, const ColumnBuilder& c, size_t r, bool safe, bool lone) {
        if (plain_cell(o, c, r, false)) return;
        switch (c.field.kind) {
            case COL_VIRTUALIZED:
                if (!c.valid[r])
                    append_csv_text(o, "n/a", safe, lone, scratch_cells_);
                else
                    o += c.flags[r] ? "True" : "False";
                break;
            case COL_STACKTRACE: {
                static const char hex[] = "0123456789abcdef";
                char buf[24];
                for (int32_t k = c.list_offsets[r]; k < c.list_offsets[r + 1]; ++k) {
                    if (k > c.list_offsets[r]) o += ' ';
                    uint64_t v = c.u64[static_cast<size_t>(k)];
                    char* end = buf + sizeof buf;
                    char* p = end;
                    do {
                        *--p = hex[v & 15];
                        v >>= 4;
                    } while (v);
                    o += "0x";
                    o.append(p, static_cast<size_t>(end - p));
                }
                if (lone && c.list_offsets[r] == c.list_offsets[r + 1]) o += "\"\"";
                break;
            }
            case COL_DETAIL: append_csv_detail(o, text_of(c, r), safe, lone, scratch_cells_); break;
            case COL_STACK: {
                // One cell of the frames separated by blanks, each frame's faults escaped on its own.
                std::string& cell = frames_cell_;
                cell.clear();
                for (int32_t k = c.list_offsets[r]; k < c.list_offsets[r + 1]; ++k) {
                    if (k > c.list_offsets[r]) cell += ' ';
                    const std::string_view frame = text_at(c.texts, static_cast<size_t>(k));
                    append_utf8_escaped(cell, frame.data(), frame.size());
                }
                append_csv_quoted(o, cell, safe, lone);
                break;
            }
            default: append_csv_text(o, text_of(c, r), safe, lone, scratch_cells_); break;
        }
    }

    void json_cell(std::string& o, const ColumnBuilder& c, size_t r, const CodeRanges& unsafe) {
        if (plain_cell(o, c, r, true)) return;
        switch (c.field.kind) {
            case COL_VIRTUALIZED:
                if (!c.valid[r])
                    o += "\"n/a\"";
                else
                    o += c.flags[r] ? "true" : "false";
                break;
            case COL_STACKTRACE:
                o += '[';
                for (int32_t k = c.list_offsets[r]; k < c.list_offsets[r + 1]; ++k) {
                    if (k > c.list_offsets[r]) o += ", ";
                    append_number(o, c.u64[static_cast<size_t>(k)]);
                }
                o += ']';
                break;
            case COL_DETAIL: append_json_detail(o, text_of(c, r), unsafe, scratch_cells_); break;
            case COL_STACK:
                o += '[';
                for (int32_t k = c.list_offsets[r]; k < c.list_offsets[r + 1]; ++k) {
                    if (k > c.list_offsets[r]) o += ", ";
                    append_json_text(o, text_at(c.texts, static_cast<size_t>(k)), unsafe);
                }
                o += ']';
                break;
            default: append_json_text(o, text_of(c, r), unsafe); break;
        }
    }

    // One event's value of a column filled per event (see filled_per_event).
    void add(ColumnBuilder& c) {
        using namespace event_values;
        const PmlProcessInfo& pi = ev_.process();
        switch (c.field.kind) {
            case COL_TIMESTAMP_TEXT: c.texts.append(timestamp(src_, ev_)); break;
            case COL_DURATION_TEXT: c.texts.append(duration(src_, ev_)); break;
            case COL_TIME_OF_DAY: {
                const std::string ts = timestamp(src_, ev_);
                const size_t t = ts.find('T');
                c.texts.append(t == std::string::npos ? std::string_view(ts) : std::string_view(ts).substr(t + 1));
                break;
            }
            case COL_CATEGORY: {
                // The text lives with the name tables: where it lies names it.
                const std::string_view text = category(src_, ev_);
                const uint64_t key =
                    reinterpret_cast<uintptr_t>(text.data()) ^ (static_cast<uint64_t>(text.size()) << 56);
                c.append_keyed(key, [&] { return std::string(text); });
                break;
            }
            case COL_PROCESS_TEXT:
                c.append_keyed(process_key(ev_), [&] { return std::string(get_proc_str(pi, c.field.fid)); });
                break;
            case COL_PROCESS_LONG_TEXT: c.texts.append(get_proc_str(pi, c.field.fid)); break;
            case COL_AUTHENTICATION_ID: c.append_keyed(process_key(ev_), [&] { return authentication_id(ev_); }); break;
            case COL_PATH:
                if (same_as_ != kNoRow)
                    repeat_text(c.texts, same_as_);
                else
                    c.texts.append_with([&](std::string& out) { path_into(src_, ev_, out); });
                break;
            case COL_DETAIL:
                if (same_as_ != kNoRow)
                    repeat_text(c.texts, same_as_);
                else
                    c.texts.append_json(detail(src_, ev_));
                break;
            case COL_STACKTRACE:
                stack(src_, ev_, c.u64);
                if (c.u64.size() > static_cast<size_t>(INT32_MAX))
                    throw std::length_error("stack addresses of one batch exceed 2^31");
                c.list_offsets.push_back(static_cast<int32_t>(c.u64.size()));
                break;
            case COL_STACK: {
                if (!src_.stacks) throw std::logic_error("a scan of \"stack\" without the modules to resolve it");
                addresses_.clear();
                stack(src_, ev_, addresses_);
                const StackResolver::Table* table = src_.stacks->table_of(ev_.proc);
                for (const uint64_t a : addresses_)
                    c.texts.append_with([&](std::string& out) { src_.stacks->append_frame(out, table, a); });
                if (c.texts.rows() > static_cast<size_t>(INT32_MAX))
                    throw std::length_error("stack frames of one batch exceed 2^31");
                c.list_offsets.push_back(static_cast<int32_t>(c.texts.rows()));
                break;
            }
            default: throw std::logic_error("a column of the whole batch filled per event");
        }
    }

    // Appends the text of an earlier row of the batch again, as it was
    // stored (escaped already where it had to be).
    static void repeat_text(TextBuffer& t, size_t row) {
        const auto lo = static_cast<size_t>(t.offsets[row]), n = static_cast<size_t>(t.offsets[row + 1]) - lo;
        t.data.reserve(t.data.size() + n);  // before the copy: the source lies in the same buffer
        t.data.append(t.data.data() + lo, n);
        t.close();
    }

    // The bytes of the path and detail texts of row `row`.
    size_t long_texts(size_t row) const {
        size_t b = 0;
        for (const ColumnBuilder* c : per_event_)
            if (c->field.kind == COL_PATH || c->field.kind == COL_DETAIL)
                b += static_cast<size_t>(c->texts.offsets[row + 1] - c->texts.offsets[row]);
        return b;
    }

    // The event of a row, read again from its record: for the rare texts a
    // loop over a column forms from more than the row keeps (a code it has
    // not seen in this batch).
    const EventValues& event_of(const Row& row) {
        if (!read_event_view(src_.file, row.offset, src_.pvoid, scratch_.ev))
            throw std::logic_error("a record read before is no longer in the file");
        scratch_.proc = row.process;
        return scratch_;
    }

    // Codes of a dictionary column over the batch. `key` gives a row's key,
    // `make` the text of a key not met before in this batch.
    template <typename Key, typename Make>
    void fill_codes(ColumnBuilder& c, Key key, Make make) {
        const size_t n = rows_.size();
        c.codes.resize(n);
        int32_t* codes = c.codes.data();
        for (size_t r = 0; r < n; ++r) {
            const Row& row = rows_[r];
            codes[r] = c.keyed(key(row), [&] { return c.code_for_text(make(row)); });
        }
    }

    // The columns not filled per event, each by one loop over the batch.
    void fill_columns() {
        using namespace event_values;
        const size_t n = rows_.size();
        const Row* rows = rows_.data();
        for (auto& c : cols_) {
            switch (c.field.kind) {
                case COL_EVENT_INDEX: {
                    c.i64.resize(n);
                    for (size_t r = 0; r < n; ++r) c.i64[r] = rows[r].index;
                    break;
                }
                case COL_TIMESTAMP: {
                    c.i64.resize(n);
                    c.valid.resize(n);
                    int64_t nulls = 0;
                    for (size_t r = 0; r < n; ++r) {
                        int64_t ns = 0;
                        const bool ok = filetime_to_unix_ns(rows[r].timestamp, ns);
                        c.i64[r] = ok ? ns : 0;
                        c.valid[r] = ok;
                        nulls += !ok;
                    }
                    c.nulls = nulls;
                    break;
                }
                case COL_TIMESTAMP_FILETIME: {
                    c.u64.resize(n);
                    for (size_t r = 0; r < n; ++r) c.u64[r] = rows[r].timestamp;
                    break;
                }
                case COL_DURATION: {
                    c.i64.resize(n);
                    c.valid.resize(n);
                    int64_t nulls = 0;
                    for (size_t r = 0; r < n; ++r) {
                        // Whether a result shows its duration, asked once per result code.
                        const bool shown = c.keyed(rows[r].result, [&] {
                            return static_cast<int32_t>(duration_shown(src_, event_of(rows[r])));
                        });
                        int64_t ns = 0;
                        const bool ok = shown && duration_ticks_to_ns(rows[r].duration, ns);
                        c.i64[r] = ok ? ns : 0;
                        c.valid[r] = ok;
                        nulls += !ok;
                    }
                    c.nulls = nulls;
                    break;
                }
                case COL_TID: fill_u32(c, [](const Row& row) { return row.tid; }); break;
                case COL_PROCESS_INDEX: fill_u32(c, [](const Row& row) { return row.process_index; }); break;
                case COL_PID: fill_u32(c, [](const Row& row) { return row.process->process_id; }); break;
                case COL_PARENT_PID: fill_u32(c, [](const Row& row) { return row.process->parent_process_id; }); break;
                case COL_SESSION: fill_u32(c, [](const Row& row) { return row.process->session_number; }); break;
                case COL_EVENT_CLASS:
                    fill_codes(
                        c, [](const Row& row) { return static_cast<uint64_t>(row.event_class); },
                        [&](const Row& row) { return event_class(event_of(row)); });
                    break;
                case COL_OPERATION:
                    fill_codes(
                        c, [](const Row& row) { return row.op_key; },
                        [&](const Row& row) { return operation(src_, event_of(row)); });
                    break;
                case COL_RESULT:
                    fill_codes(
                        c, [](const Row& row) { return static_cast<uint64_t>(row.result); },
                        [&](const Row& row) { return result(src_, event_of(row)); });
                    break;
                case COL_VIRTUALIZED: {
                    c.flags.resize(n);
                    c.valid.resize(n);
                    int64_t nulls = 0;
                    for (size_t r = 0; r < n; ++r) {
                        const int virt = virtualized(*rows[r].process);
                        c.flags[r] = virt == 1;
                        c.valid[r] = virt >= 0;
                        nulls += virt < 0;
                    }
                    c.nulls = nulls;
                    break;
                }
                case COL_IS_64_BIT: {
                    c.flags.resize(n);
                    for (size_t r = 0; r < n; ++r) c.flags[r] = rows[r].process->is_64bit;
                    break;
                }
                default: break;  // filled per event
            }
        }
    }

    template <typename Get>
    void fill_u32(ColumnBuilder& c, Get get) {
        const size_t n = rows_.size();
        c.u32.resize(n);
        uint32_t* out = c.u32.data();
        const Row* rows = rows_.data();
        for (size_t r = 0; r < n; ++r) out[r] = get(rows[r]);
    }

    // Empty columns (their dictionaries too, as every array carries its own)
    // for the next batch.
    void reset() {
        std::vector<ColumnField> fields;
        for (const auto& c : cols_) fields.push_back(c.field);
        cols_.clear();
        for (const auto& f : fields) cols_.emplace_back(f);
        note_variable();
        rows_.clear();
        shown_dictionary_bytes_ = 0;
        long_records_.clear();
    }

    void note_variable() {
        for (auto& c : cols_) c.texts.raw = raw_texts_;
        variable_.clear();
        per_event_.clear();
        needs_op_key_ = false;
        for (auto& c : cols_) {
            const ColumnKind k = c.field.kind;
            if (k == COL_PATH || k == COL_DETAIL || k == COL_STACKTRACE || k == COL_STACK ||
                k == COL_PROCESS_LONG_TEXT || k == COL_CATEGORY || k == COL_PROCESS_TEXT || k == COL_TIME_OF_DAY)
                variable_.push_back(&c);
            if (filled_per_event(k)) {
                per_event_.push_back(&c);
                // Per-event dictionaries keep a code per row; one allocation for the batch.
                if (is_dictionary(k)) c.codes.reserve(expected_);
            }
            needs_op_key_ = needs_op_key_ || k == COL_OPERATION;
        }
    }

    const EventSource& src_;
    std::vector<ColumnBuilder> cols_;
    std::vector<const ColumnBuilder*> variable_;
    std::vector<ColumnBuilder*> per_event_;
    bool needs_op_key_ = false;
    size_t shown_dictionary_bytes_ = 0;  // the dictionary texts of every row so far
    // A crafted log can point thousands of offsets at one record with a
    // detail of megabytes: within a batch, the path and detail of a record
    // whose texts are long are formed once, and rows at the same offset
    // take them again from the row that formed them (by offset: the row).
    static constexpr size_t kLongRecordText = 4096;
    static constexpr size_t kNoRow = SIZE_MAX;
    std::unordered_map<int64_t, size_t> long_records_;
    size_t same_as_ = kNoRow;
    std::vector<Row>& rows_;
    ColumnScanRows& rows_per_text_;
    size_t expected_;
    EventValues ev_;
    EventValues scratch_;
    bool raw_texts_;
    TextCellScratch scratch_cells_;
    std::vector<uint64_t> addresses_;
    std::string frames_cell_;
};

}  // namespace

ColumnScan::Decoded ColumnScan::decode_batch(int64_t batch, ColumnScanRows& rows) const {
    const int64_t begin = batch * batch_size_;
    return decode(begin, std::min(begin + batch_size_, total_), rows);
}

ColumnScan::Decoded ColumnScan::decode(int64_t begin, int64_t end, ColumnScanRows& rows) const {
    Decoded d;
    d.events = end - begin;
    try {
        const auto& offsets = src_.reader->event_offsets();
        const auto count = static_cast<int64_t>(offsets.size());
        BatchBuilder b(src_, fields_, rows, static_cast<size_t>(end - begin), csv_.enabled());
        for (int64_t pos = begin; pos < end; ++pos) {
            if ((pos & 255) == 0 && cancelled_) break;
            const int64_t i = index_at(pos);
            std::string failure;
            try {
                if (i < 0 || i >= count)
                    failure = "event index " + std::to_string(i) + " out of range [0, " + std::to_string(count) + ")";
                else if (!b.append(i, offsets[static_cast<size_t>(i)]))
                    failure = "event " + std::to_string(i) + " has invalid offset";
            } catch (const std::bad_alloc&) {
                failure = "out of memory";
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failure.empty()) d.skipped.emplace_back(i, std::move(failure));
            // A batch whose events are large (a crafted log can make every
            // event name one huge payload) ends early; the rest of its range
            // is decoded by whoever takes it (see next()).
            const size_t bytes = b.variable_bytes();
            const bool full = bytes > batch_bytes_;
            if (full) d.events = pos + 1 - begin;
            if (b.rows() > 0 && (full || pos + 1 == end)) {
                d.bytes += bytes;
                d.arrays.emplace_back();
                d.escaped.emplace_back();
                if (csv_.enabled())
                    b.export_text(&d.arrays.back(), csv_, d.escaped.back());
                else
                    b.export_to(&d.arrays.back(), d.escaped.back());
            }
            if (full) break;
        }
    } catch (...) {
        d.error = std::current_exception();
    }
    return d;
}

}  // namespace nimbrel
