// The columns of a batch while it is being read: texts with their offsets,
// values, validity, dictionaries; and the header values the per-column loops
// read. Used by the batch builder and the scan only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "columns/arrow_export.h"
#include "columns/columns.h"

namespace nimbrel {

// Texts of one utf8 array: Arrow's int32 offsets and the bytes.
struct TextBuffer {
    std::vector<int32_t> offsets{0};
    std::string data;
    bool escaped = false;
    // Texts kept as they were read, for writers that escape them as they
    // write (rows of text); else escaped as Arrow's utf8 must hold them.
    bool raw = false;

    void append(std::string_view s) {
        if (raw)
            data.append(s);
        else
            escaped |= append_utf8_escaped(data, s.data(), s.size());
        close();
    }
    // A JSON object text (the detail): escapes go inside its strings.
    void append_json(std::string_view s) {
        if (raw)
            data.append(s);
        else
            escaped |= append_utf8_escaped(data, s.data(), s.size(), true);
        close();
    }
    void append_empty() { offsets.push_back(offsets.back()); }
    // A text that `write(out)` appends to out, escaped afterwards only when
    // it needs it: no copy of its own for the common case.
    template <typename Write>
    void append_with(Write write) {
        const size_t start = data.size();
        write(data);
        const size_t n = data.size() - start;
        bool ascii = true;
        for (size_t k = start; k < data.size() && ascii && !raw; ++k)
            ascii = static_cast<unsigned char>(data[k]) < 0x80;
        if (!ascii) {
            const std::string text = data.substr(start, n);
            data.resize(start);
            escaped |= append_utf8_escaped(data, text.data(), text.size());
        }
        close();
    }
    void close() {
        if (data.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("texts of one batch exceed 2 GiB");
        offsets.push_back(static_cast<int32_t>(data.size()));
    }
    size_t rows() const { return offsets.size() - 1; }
    void truncate(size_t n) {
        offsets.resize(n + 1);
        data.resize(static_cast<size_t>(offsets.back()));
    }
    // The utf8 array (no nulls) of these texts.
    void export_to(ArrowArray* out) {
        auto* h = new ArrayHolder();
        const int64_t n = static_cast<int64_t>(rows());
        auto bytes = std::make_shared<std::string>(std::move(data));
        const char* chars = bytes->data();  // never null, also when empty
        h->storage = {own(std::move(offsets)), std::move(bytes)};
        h->buffers = {nullptr, static_cast<std::vector<int32_t>*>(h->storage[0].get())->data(), chars};
        fill_array(out, n, 0, h);
        offsets = {0};
        data.clear();
        escaped = false;
    }
};

// The rows of one column while a batch is decoded.
struct ColumnBuilder {
    ColumnField field;
    std::vector<int64_t> i64;    // event index, timestamp, duration
    std::vector<uint64_t> u64;   // filetime; stack addresses (list values)
    std::vector<uint32_t> u32;   // ids
    std::vector<uint8_t> flags;  // bool values, one byte per row
    std::vector<uint8_t> valid;  // one byte per row; kept only by columns with nulls
    int64_t nulls = 0;
    TextBuffer texts;            // utf8 values, or the dictionary's texts
    std::vector<int32_t> codes;  // dictionary codes
    std::vector<int32_t> list_offsets{0};
    // Dictionary look-ups: a key of the inputs (header codes, process) to a
    // code, and the text to its code, so that one text gets one code.
    std::unordered_map<uint64_t, int32_t> code_of_key;
    std::unordered_map<std::string, int32_t> code_of_text;
    // Most look-ups hit a small direct-mapped cache in front of the map.
    struct Slot {
        uint64_t key = ~0ull;
        int32_t code = -1;
    };
    static constexpr size_t kSlots = 256;
    std::unique_ptr<Slot[]> slots{new Slot[kSlots]};

    explicit ColumnBuilder(ColumnField f) : field(std::move(f)) {}

    bool has_validity() const {
        return field.kind == COL_TIMESTAMP || field.kind == COL_DURATION || field.kind == COL_VIRTUALIZED;
    }

    size_t bytes() const {
        return i64.size() * 8 + u64.size() * 8 + u32.size() * 4 + flags.size() + valid.size() + texts.data.size() +
               texts.offsets.size() * 4 + codes.size() * 4 + list_offsets.size() * 4;
    }

    void set_valid(bool ok) {
        valid.push_back(ok);
        if (!ok) ++nulls;
    }

    int32_t code_for_text(const std::string& text) {
        auto it = code_of_text.find(text);
        if (it != code_of_text.end()) return it->second;
        const auto code = static_cast<int32_t>(texts.rows());
        texts.append(text);
        code_of_text.emplace(text, code);
        return code;
    }

    // The code of a text known by key; `make` forms the text on a miss.
    template <typename Make>
    int32_t keyed(uint64_t key, Make make) {
        Slot& slot = slots[(key * 0x9E3779B97F4A7C15ull) >> 56];
        if (slot.key == key) return slot.code;
        int32_t code;
        auto it = code_of_key.find(key);
        if (it != code_of_key.end()) {
            code = it->second;
        } else {
            code = make();
            code_of_key.emplace(key, code);
        }
        slot.key = key;
        slot.code = code;
        return code;
    }

    template <typename Make>
    void append_keyed(uint64_t key, Make make) {
        codes.push_back(keyed(key, [&] { return code_for_text(make()); }));
    }

    void truncate(size_t n) {
        switch (field.kind) {
            case COL_EVENT_INDEX:
            case COL_TIMESTAMP:
            case COL_DURATION: i64.resize(n); break;
            case COL_TIMESTAMP_FILETIME: u64.resize(n); break;
            case COL_TID:
            case COL_PROCESS_INDEX:
            case COL_PID:
            case COL_PARENT_PID:
            case COL_SESSION: u32.resize(n); break;
            case COL_VIRTUALIZED:
            case COL_IS_64_BIT: flags.resize(n); break;
            case COL_STACKTRACE:
                list_offsets.resize(n + 1);
                u64.resize(static_cast<size_t>(list_offsets.back()));
                break;
            case COL_STACK:
                list_offsets.resize(n + 1);
                texts.truncate(static_cast<size_t>(list_offsets.back()));
                break;
            default:
                if (is_dictionary(field.kind))
                    codes.resize(n);
                else
                    texts.truncate(n);
                break;
        }
        if (has_validity()) {
            for (size_t k = n; k < valid.size(); ++k) nulls -= valid[k] ? 0 : 1;
            valid.resize(n);
        }
    }

    void export_to(ArrowArray* out, int64_t n) {
        auto* h = new ArrayHolder();
        int64_t null_count = 0;
        const void* validity = nullptr;
        if (has_validity() && nulls > 0) {
            h->storage.push_back(own(pack_bits(valid)));
            validity = static_cast<std::vector<uint8_t>*>(h->storage.back().get())->data();
            null_count = nulls;
        }
        auto add = [&](auto&& vec) {
            using V = std::decay_t<decltype(vec)>;
            if (vec.empty()) vec.resize(1);  // a buffer is never a null pointer
            h->storage.push_back(own(std::move(vec)));
            return static_cast<const void*>(static_cast<V*>(h->storage.back().get())->data());
        };
        switch (field.kind) {
            case COL_EVENT_INDEX:
            case COL_TIMESTAMP:
            case COL_DURATION: h->buffers = {validity, add(std::move(i64))}; break;
            case COL_TIMESTAMP_FILETIME: h->buffers = {validity, add(std::move(u64))}; break;
            case COL_TID:
            case COL_PROCESS_INDEX:
            case COL_PID:
            case COL_PARENT_PID:
            case COL_SESSION: h->buffers = {validity, add(std::move(u32))}; break;
            case COL_VIRTUALIZED:
            case COL_IS_64_BIT: h->buffers = {validity, add(pack_bits(flags))}; break;
            case COL_STACKTRACE: {
                h->buffers = {validity, add(std::move(list_offsets))};
                auto* child = new ArrowArray();
                auto* ch = new ArrayHolder();
                const auto values = static_cast<int64_t>(u64.size());
                if (u64.empty()) u64.resize(1);
                ch->storage.push_back(own(std::move(u64)));
                ch->buffers = {nullptr, static_cast<std::vector<uint64_t>*>(ch->storage[0].get())->data()};
                fill_array(child, values, 0, ch);
                h->children.push_back(child);
                break;
            }
            case COL_STACK: {
                h->buffers = {validity, add(std::move(list_offsets))};
                auto* child = new ArrowArray();
                texts.export_to(child);
                h->children.push_back(child);
                break;
            }
            default:
                if (is_dictionary(field.kind)) {
                    h->buffers = {validity, add(std::move(codes))};
                    h->dictionary = new ArrowArray();
                    texts.export_to(h->dictionary);
                } else {
                    delete h;
                    texts.export_to(out);
                    return;
                }
                break;
        }
        fill_array(out, n, null_count, h);
    }
};

// Key of an event's process for the per-process columns: the process index,
// or a value no index has when the event names no process.
inline uint64_t process_key(const EventValues& v) {
    return v.proc ? static_cast<uint64_t>(v.proc->process_index) : (1ull << 40);
}

// Whether a column is filled event by event while the batch is read (texts,
// stacks and per-process values, which can be large or fail for one event)
// rather than by a loop over the whole batch afterwards (header values,
// which take a few bytes per row and cannot fail).
inline bool filled_per_event(ColumnKind k) {
    switch (k) {
        case COL_TIMESTAMP_TEXT:
        case COL_DURATION_TEXT:
        case COL_TIME_OF_DAY:
        case COL_CATEGORY:
        case COL_PROCESS_TEXT:
        case COL_PROCESS_LONG_TEXT:
        case COL_AUTHENTICATION_ID:
        case COL_PATH:
        case COL_DETAIL:
        case COL_STACKTRACE:
        case COL_STACK: return true;
        default: return false;
    }
}

// What the per-column loops read of one event of a batch: its header values,
// copied out of the record as it is read, and its process.
struct ColumnScanRows {
    struct Row {
        int64_t index;
        int64_t offset;
        uint64_t timestamp;
        uint64_t duration;
        uint64_t op_key;
        const PmlProcessInfo* process;  // never null: the empty process when none is named
        uint32_t event_class;
        uint32_t result;
        uint32_t tid;
        uint32_t process_index;
    };
    // Kept between batches by whoever decodes them, so that each batch does
    // not allocate (and fault in) its own.
    std::vector<Row> rows;
    // Bytes per row of the last batch written as rows of text: the next one
    // reserves about that much, neither growing by copies nor taking fresh
    // pages it does not fill.
    size_t text_bytes_per_row = 0;
};

}  // namespace nimbrel
