#include "pml_columns.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "pml_preprocess.h"

// ---------------------------------------------------------------- fields

std::vector<ColumnField> column_fields(const std::vector<std::string>& names, bool as_text) {
    using namespace pml_pre;
    // Several names share COL_PROCESS_TEXT or COL_PROCESS_LONG_TEXT; the field id from
    // get_field_meta tells get_proc_str which process string a column takes.
    static const std::unordered_map<std::string, ColumnKind> kinds = {
        {"event_index", COL_EVENT_INDEX},
        {"timestamp", COL_TIMESTAMP},
        {"timestamp_filetime", COL_TIMESTAMP_FILETIME},
        {"time_of_day", COL_TIME_OF_DAY},
        {"event_class", COL_EVENT_CLASS},
        {"operation", COL_OPERATION},
        {"result", COL_RESULT},
        {"category", COL_CATEGORY},
        {"duration", COL_DURATION},
        {"tid", COL_TID},
        {"process_index", COL_PROCESS_INDEX},
        {"pid", COL_PID},
        {"parent_pid", COL_PARENT_PID},
        {"session", COL_SESSION},
        {"process_name", COL_PROCESS_TEXT},
        {"user", COL_PROCESS_TEXT},
        {"company", COL_PROCESS_TEXT},
        {"version", COL_PROCESS_TEXT},
        {"description", COL_PROCESS_TEXT},
        {"integrity", COL_PROCESS_TEXT},
        {"image_path", COL_PROCESS_LONG_TEXT},
        {"command_line", COL_PROCESS_LONG_TEXT},
        {"authentication_id", COL_AUTHENTICATION_ID},
        {"virtualized", COL_VIRTUALIZED},
        {"is_64_bit", COL_IS_64_BIT},
        {"path", COL_PATH},
        {"detail", COL_DETAIL},
        {"stacktrace", COL_STACKTRACE},
    };
    // event_index is always the first column, whether or not it was asked for, so a request for it
    // later in `names` is skipped.
    std::vector<ColumnField> out{{"event_index", COL_EVENT_INDEX, FID_EVENT_INDEX}};
    for (const auto& name : names) {
        auto it = kinds.find(name);
        if (it == kinds.end()) throw std::invalid_argument("unknown column field '" + name + "'");
        if (it->second == COL_EVENT_INDEX) continue;
        // A name already taken keeps its first position: {"pid", "event_index", "pid"} gives
        // [event_index, pid].
        bool seen = false;
        for (const auto& f : out) seen = seen || f.name == name;
        if (seen) continue;
        // A name without field metadata gets field id -1.
        const FieldMeta* meta = get_field_meta(name);
        ColumnKind kind = it->second;
        // For CSV, timestamp and duration become text kinds, because render_cell refuses their
        // numeric forms.
        if (as_text && kind == COL_TIMESTAMP) kind = COL_TIMESTAMP_TEXT;
        if (as_text && kind == COL_DURATION) kind = COL_DURATION_TEXT;
        out.push_back({name, kind, meta ? meta->field_id : -1});
    }
    return out;
}

// ---------------------------------------------------------------- texts

namespace {

// Length of the valid UTF-8 sequence at p (strict: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0.
size_t utf8_sequence(const uint8_t* p, size_t left) {
    const uint8_t c = p[0];
    if (c < 0x80) return 1;
    auto cont = [&](size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
    // Starting at 0xC2 leaves out the overlong two-byte leads 0xC0 and 0xC1.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        // 0xE0 needs a second byte of at least 0xA0, or the value would fit in two bytes.
        if (c == 0xE0 && p[1] < 0xA0) return 0;
        if (c == 0xED && p[1] > 0x9F) return 0;  // a surrogate
        return 3;
    }
    // 0xF0 needs a second byte of at least 0x90 (four bytes only past U+FFFF), and 0xF4 needs at
    // most 0x8F (nothing past U+10FFFF).
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;
        if (c == 0xF4 && p[1] > 0x8F) return 0;
        return 4;
    }
    // A stray continuation byte (0x80–0xBF), 0xC0, 0xC1 and 0xF5–0xFF start no sequence.
    return 0;
}

// Matches the three-byte encoding of a UTF-16 surrogate (0xED, then 0xA0–0xBF, then a continuation
// byte), which utf8_sequence rejects.
bool is_surrogate_sequence(const uint8_t* p, size_t left) {
    return left >= 3 && p[0] == 0xED && p[1] >= 0xA0 && p[1] <= 0xBF && (p[2] & 0xC0) == 0x80;
}

// Appends a backslash, 'u' and the low 16 bits of `code` as four lower-case hex digits.
void append_u_escape(std::string& out, unsigned code) {
    static const char hex[] = "0123456789abcdef";
    const char esc[6] = {'\\', 'u', hex[(code >> 12) & 15], hex[(code >> 8) & 15], hex[(code >> 4) & 15],
                         hex[code & 15]};
    out.append(esc, 6);
}

}  // namespace

// Appends data to out, escaping what is not strict UTF-8, and returns whether any escape was
// written, so callers can flag the column.
bool append_utf8_escaped(std::string& out, const char* data, size_t size) {
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    size_t i = 0;
    // Plain ASCII, by far the common case, is copied as it is.
    while (i < size && p[i] < 0x80) ++i;
    // All bytes below 0x80: the whole input is valid and no escape is needed.
    if (i == size) {
        out.append(data, size);
        return false;
    }
    // First pass from the first non-ASCII byte: valid stays true only if every sequence is well
    // formed, and surrogates_only only if every flaw found is a whole surrogate sequence.
    bool valid = true, surrogates_only = true;
    for (size_t k = i; k < size;) {
        const size_t n = utf8_sequence(p + k, size - k);
        if (n) {
            k += n;
        } else if (is_surrogate_sequence(p + k, size - k)) {
            valid = false;
            k += 3;
        } else {
            valid = surrogates_only = false;
            break;
        }
    }
    // Fully valid UTF-8 is copied at once, with nothing escaped.
    if (valid) {
        out.append(data, size);
        return false;
    }
    // The ASCII prefix checked above needs no second look.
    out.append(data, i);
    for (size_t k = i; k < size;) {
        const size_t n = utf8_sequence(p + k, size - k);
        if (n) {
            out.append(data + k, n);
            k += n;
        } else if (surrogates_only) {  // a surrogate sequence, by the pass above
            append_u_escape(out, 0xD000u | ((p[k + 1] & 0x3Fu) << 6) | (p[k + 2] & 0x3Fu));
            k += 3;
        } else {
            append_u_escape(out, 0xDC00u | p[k]);
            k += 1;
        }
    }
    return true;
}

// ---------------------------------------------------------------- Arrow export

namespace {

// What one exported array owns: its buffers, its children and dictionary.
struct ArrayHolder {
    // The shared pointers keep the vectors behind `buffers` alive until release_array deletes the
    // holder; `buffers` holds raw pointers into them.
    std::vector<std::shared_ptr<void>> storage;
    std::vector<const void*> buffers;
    std::vector<ArrowArray*> children;
    ArrowArray* dictionary = nullptr;
};

// Releases the children and the dictionary the holder owns, deletes those structs, then drops the
// holder and with it the buffers; the struct `a` itself is not freed.
void release_array(ArrowArray* a) {
    if (!a || !a->release) return;
    auto* h = static_cast<ArrayHolder*>(a->private_data);
    for (ArrowArray* c : h->children) {
        if (c->release) c->release(c);
        delete c;
    }
    if (h->dictionary) {
        if (h->dictionary->release) h->dictionary->release(h->dictionary);
        delete h->dictionary;
    }
    delete h;
    // A null release marks the array as released, as the C data interface asks, so a second
    // release returns at once.
    a->release = nullptr;
}

template <typename T>
std::shared_ptr<void> own(std::vector<T>&& v) {
    // Moves the vector to the heap behind a type-erased pointer; the deleter still frees it as
    // std::vector<T>.
    return std::make_shared<std::vector<T>>(std::move(v));
}

// Fills *out with an array that owns `holder`.
void fill_array(ArrowArray* out, int64_t length, int64_t null_count, ArrayHolder* holder) {
    out->length = length;
    out->null_count = null_count;
    out->offset = 0;
    out->n_buffers = static_cast<int64_t>(holder->buffers.size());
    out->n_children = static_cast<int64_t>(holder->children.size());
    // `buffers` and `children` point into the holder's vectors, so the holder must not change
    // after this call.
    out->buffers = holder->buffers.data();
    out->children = holder->children.empty() ? nullptr : holder->children.data();
    out->dictionary = holder->dictionary;
    out->release = release_array;
    out->private_data = holder;
}

// A validity or boolean bitmap from one byte per row.
std::vector<uint8_t> pack_bits(const std::vector<uint8_t>& bytes) {
    // Arrow bitmaps are least-significant-bit first: bytes {1, 0, 1} give bits[0] = 0b101 = 5. One
    // byte more than needed is allocated, so an empty input still yields a non-empty buffer.
    std::vector<uint8_t> bits((bytes.size() + 7) / 8 + 1, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i]) bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    return bits;
}

// Owns the strings and child schemas that an exported ArrowSchema points to.
struct SchemaHolder {
    std::string format;
    std::string name;
    std::vector<ArrowSchema*> children;
    ArrowSchema* dictionary = nullptr;
};

// Mirrors release_array for schemas: children and dictionary are released and deleted before the
// holder.
void release_schema(ArrowSchema* s) {
    if (!s || !s->release) return;
    auto* h = static_cast<SchemaHolder*>(s->private_data);
    for (ArrowSchema* c : h->children) {
        if (c->release) c->release(c);
        delete c;
    }
    if (h->dictionary) {
        if (h->dictionary->release) h->dictionary->release(h->dictionary);
        delete h->dictionary;
    }
    delete h;
    s->release = nullptr;
}

// Takes a holder already filled with children or a dictionary, or makes an empty one; format and
// name live in it so their c_str pointers stay valid until release.
void fill_schema(ArrowSchema* out, std::string format, std::string name, int64_t flags, SchemaHolder* h = nullptr) {
    if (!h) h = new SchemaHolder();
    h->format = std::move(format);
    h->name = std::move(name);
    out->format = h->format.c_str();
    out->name = h->name.c_str();
    out->metadata = nullptr;
    out->flags = flags;
    out->n_children = static_cast<int64_t>(h->children.size());
    out->children = h->children.empty() ? nullptr : h->children.data();
    out->dictionary = h->dictionary;
    out->release = release_schema;
    out->private_data = h;
}

// Columns exported as int32 codes into a utf8 dictionary of the batch's distinct texts.
bool is_dictionary(ColumnKind k) {
    return k == COL_EVENT_CLASS || k == COL_OPERATION || k == COL_RESULT || k == COL_CATEGORY ||
           k == COL_PROCESS_TEXT || k == COL_AUTHENTICATION_ID;
}

// Arrow format strings: "i" int32 codes with a "u" utf8 dictionary, "+l" list of "L" uint64, "l"
// int64, "tsn:<zone>" nanosecond timestamp, "tDn" nanosecond duration, "I" uint32, "b" boolean.
// Every field is marked nullable.
void export_field_schema(const ColumnField& f, const std::string& zone, ArrowSchema* out) {
    const int64_t nullable = ARROW_FLAG_NULLABLE;
    if (is_dictionary(f.kind)) {
        auto* h = new SchemaHolder();
        h->dictionary = new ArrowSchema();
        fill_schema(h->dictionary, "u", "", nullable);
        fill_schema(out, "i", f.name, nullable, h);
        return;
    }
    if (f.kind == COL_STACKTRACE) {
        auto* h = new SchemaHolder();
        h->children.push_back(new ArrowSchema());
        fill_schema(h->children[0], "L", "item", nullable);
        fill_schema(out, "+l", f.name, nullable, h);
        return;
    }
    std::string format;
    switch (f.kind) {
        case COL_EVENT_INDEX: format = "l"; break;
        case COL_TIMESTAMP: format = "tsn:" + zone; break;
        case COL_TIMESTAMP_FILETIME: format = "L"; break;
        case COL_DURATION: format = "tDn"; break;
        case COL_TID:
        case COL_PROCESS_INDEX:
        case COL_PID:
        case COL_PARENT_PID:
        case COL_SESSION: format = "I"; break;
        case COL_VIRTUALIZED:
        case COL_IS_64_BIT: format = "b"; break;
        // Texts: timestamp and duration text, time of day, path, detail and the long process
        // texts.
        default: format = "u"; break;
    }
    fill_schema(out, format, f.name, nullable);
}

}  // namespace

// An empty zone selects the CSV layout, a struct with one utf8 column named "csv"; otherwise each
// field gets a child schema in order.
void export_column_schema(const std::vector<ColumnField>& fields, const std::string& zone, ArrowSchema* out) {
    auto* h = new SchemaHolder();
    if (zone.empty()) {  // the rows of CSV, see CsvOptions
        h->children.push_back(new ArrowSchema());
        fill_schema(h->children[0], "u", "csv", ARROW_FLAG_NULLABLE);
        fill_schema(out, "+s", "", 0, h);
        return;
    }
    for (const auto& f : fields) {
        h->children.push_back(new ArrowSchema());
        export_field_schema(f, zone, h->children.back());
    }
    fill_schema(out, "+s", "", 0, h);
}

// ---------------------------------------------------------------- column builders

namespace {

// Texts of one utf8 array: Arrow's int32 offsets and the bytes.
struct TextBuffer {
    // offsets[k] and offsets[k + 1] bound row k in data, so there is always one offset more than
    // rows.
    std::vector<int32_t> offsets{0};
    std::string data;
    // Set once any appended text had to be escaped; reset when the texts are exported.
    bool escaped = false;

    // Validated, escaped if needed, then closed as one row.
    void append(std::string_view s) {
        escaped |= append_utf8_escaped(data, s.data(), s.size());
        close();
    }
    void append_empty() { offsets.push_back(offsets.back()); }
    // A text that `write(out)` appends to out, escaped afterwards only when
    // it needs it: no copy of its own for the common case.
    template <typename Write>
    void append_with(Write write) {
        // Writes straight into `data` and copies the new bytes out again only when a byte is
        // non-ASCII, since ASCII is always valid.
        const size_t start = data.size();
        write(data);
        const size_t n = data.size() - start;
        bool ascii = true;
        for (size_t k = start; k < data.size() && ascii; ++k) ascii = static_cast<unsigned char>(data[k]) < 0x80;
        if (!ascii) {
            // Copied, because append_utf8_escaped writes into the same string it would otherwise
            // read from.
            const std::string text = data.substr(start, n);
            data.resize(start);
            escaped |= append_utf8_escaped(data, text.data(), text.size());
        }
        close();
    }
    void close() {
        // Arrow utf8 offsets are int32, so the batch's texts must stay within INT32_MAX bytes; on
        // a throw no offset is pushed and truncate can cut the extra bytes back.
        if (data.size() > static_cast<size_t>(INT32_MAX)) throw std::length_error("texts of one batch exceed 2 GiB");
        offsets.push_back(static_cast<int32_t>(data.size()));
    }
    size_t rows() const { return offsets.size() - 1; }
    // Keeps the first n rows: offsets shrink to n + 1 entries and data to the end of row n - 1.
    void truncate(size_t n) {
        offsets.resize(n + 1);
        data.resize(static_cast<size_t>(offsets.back()));
    }
    // The utf8 array (no nulls) of these texts.
    void export_to(ArrowArray* out) {
        // The string moves to the heap behind a shared pointer, so `chars` stays valid after data
        // is reused.
        auto* h = new ArrayHolder();
        const int64_t n = static_cast<int64_t>(rows());
        auto bytes = std::make_shared<std::string>(std::move(data));
        const char* chars = bytes->data();  // never null, also when empty
        h->storage = {own(std::move(offsets)), std::move(bytes)};
        // utf8 layout: no validity bitmap, then int32 offsets, then the bytes.
        h->buffers = {nullptr, static_cast<std::vector<int32_t>*>(h->storage[0].get())->data(), chars};
        fill_array(out, n, 0, h);
        // Leaves an empty buffer ready for the next batch.
        offsets = {0};
        data.clear();
        escaped = false;
    }
};

// The rows of one column while a batch is decoded.
struct ColumnBuilder {
    ColumnField field;
    std::vector<int64_t> i64;     // event index, timestamp, duration
    std::vector<uint64_t> u64;    // filetime; stack addresses (list values)
    std::vector<uint32_t> u32;    // ids
    std::vector<uint8_t> flags;   // bool values, one byte per row
    std::vector<uint8_t> valid;   // one byte per row; kept only by columns with nulls
    int64_t nulls = 0;
    TextBuffer texts;             // utf8 values, or the dictionary's texts
    std::vector<int32_t> codes;   // dictionary codes
    // Stack trace rows: row k's addresses are u64[list_offsets[k]] up to list_offsets[k + 1].
    std::vector<int32_t> list_offsets{0};
    // Dictionary look-ups: a key of the inputs (header codes, process) to a
    // code, and the text to its code, so that one text gets one code.
    std::unordered_map<uint64_t, int32_t> code_of_key;
    // Maps a text to its dictionary code, so that two keys yielding the same text share one code.
    std::unordered_map<std::string, int32_t> code_of_text;
    // Most look-ups hit a small direct-mapped cache in front of the map.
    struct Slot {
        // ~0ull marks an empty slot.
        uint64_t key = ~0ull;
        int32_t code = -1;
    };
    static constexpr size_t kSlots = 256;
    // 256 slots, one per value of the top 8 bits of the mixed key (see keyed).
    std::unique_ptr<Slot[]> slots{new Slot[kSlots]};

    explicit ColumnBuilder(ColumnField f) : field(std::move(f)) {}

    // Only these kinds keep `valid` and can export nulls: a failed time conversion, a duration not
    // shown, an unknown virtualization state.
    bool has_validity() const { return field.kind == COL_TIMESTAMP || field.kind == COL_DURATION ||
                                       field.kind == COL_VIRTUALIZED; }

    size_t bytes() const {
        return i64.size() * 8 + u64.size() * 8 + u32.size() * 4 + flags.size() + valid.size() + texts.data.size() +
               texts.offsets.size() * 4 + codes.size() * 4 + list_offsets.size() * 4;
    }

    void set_valid(bool ok) {
        valid.push_back(ok);
        if (!ok) ++nulls;
    }

    // Codes are given in order of first appearance, and the dictionary's row k is the text of code
    // k: "A", "B", "A" gives codes 0, 1, 0 and texts ["A", "B"].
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
        // Multiplying spreads the key's bits and the shift keeps the top 8, giving a slot from 0
        // to 255; a slot holds one key, so collisions just fall through to the map.
        Slot& slot = slots[(key * 0x9E3779B97F4A7C15ull) >> 56];
        if (slot.key == key) return slot.code;
        int32_t code;
        auto it = code_of_key.find(key);
        if (it != code_of_key.end()) {
            code = it->second;
        } else {
            // make() runs only for a key seen for the first time in this batch.
            code = make();
            code_of_key.emplace(key, code);
        }
        slot.key = key;
        slot.code = code;
        return code;
    }

    template <typename Make>
    void append_keyed(uint64_t key, Make make) {
        // Two levels: the key finds the code without forming the text, and the text map merges
        // keys whose texts are equal.
        codes.push_back(keyed(key, [&] { return code_for_text(make()); }));
    }

    // Drops rows past n so this column matches the rows the batch has, after an event failed
    // halfway.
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
                // The stack addresses shrink to the end of the last row kept.
                u64.resize(static_cast<size_t>(list_offsets.back()));
                break;
            default:
                if (is_dictionary(field.kind))
                    codes.resize(n);
                else
                    texts.truncate(n);
                break;
        }
        if (has_validity()) {
            // nulls is lowered by the nulls dropped so it still counts the kept rows.
            for (size_t k = n; k < valid.size(); ++k) nulls -= valid[k] ? 0 : 1;
            valid.resize(n);
        }
    }

    // Moves this column's data into an Arrow array of n rows; text and dictionary columns leave
    // their TextBuffer empty afterwards.
    void export_to(ArrowArray* out, int64_t n) {
        auto* h = new ArrayHolder();
        int64_t null_count = 0;
        const void* validity = nullptr;
        // Without nulls the validity buffer stays null, as Arrow allows.
        if (has_validity() && nulls > 0) {
            h->storage.push_back(own(pack_bits(valid)));
            validity = static_cast<std::vector<uint8_t>*>(h->storage.back().get())->data();
            null_count = nulls;
        }
        auto add = [&](auto&& vec) {
            using V = std::decay_t<decltype(vec)>;
            // The C data interface wants non-null data buffers even for zero rows, so an empty
            // vector gets one dummy element.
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
                // A list array: the parent carries the int32 offsets and one child holds every
                // address of the batch as uint64.
                h->buffers = {validity, add(std::move(list_offsets))};
                auto* child = new ArrowArray();
                auto* ch = new ArrayHolder();
                // The child's length is the real count of addresses, taken before the dummy
                // element is added.
                const auto values = static_cast<int64_t>(u64.size());
                if (u64.empty()) u64.resize(1);
                ch->storage.push_back(own(std::move(u64)));
                ch->buffers = {nullptr, static_cast<std::vector<uint64_t>*>(ch->storage[0].get())->data()};
                fill_array(child, values, 0, ch);
                h->children.push_back(child);
                break;
            }
            default:
                if (is_dictionary(field.kind)) {
                    // Dictionary column: int32 codes here, the distinct texts as the dictionary
                    // array.
                    h->buffers = {validity, add(std::move(codes))};
                    h->dictionary = new ArrowArray();
                    texts.export_to(h->dictionary);
                } else {
                    // Plain text columns are the TextBuffer's own array and never carry nulls.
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
uint64_t process_key(const EventValues& v) {
    // Every event without a process shares one key, so its per-process texts are formed once per
    // batch.
    return v.proc ? static_cast<uint64_t>(v.proc->process_index) : (1ull << 40);
}

// Whether a column is filled event by event while the batch is read (texts,
// stacks and per-process values, which can be large or fail for one event)
// rather than by a loop over the whole batch afterwards (header values,
// which take a few bytes per row and cannot fail).
bool filled_per_event(ColumnKind k) {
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
        case COL_STACKTRACE: return true;
        default: return false;
    }
}

}  // namespace

// What the per-column loops read of one event of a batch: its header values,
// copied out of the record as it is read, and its process.
struct ColumnScanRows {
    // One row per appended event; the loops at export work from these copies and read the record
    // again only on a dictionary miss.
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
};

namespace {

// The rows of one batch, column by column.
class BatchBuilder {
public:
    using Row = ColumnScanRows::Row;

    // `rows` belongs to the caller and is cleared and reused; `expected_rows` sizes the first
    // allocations.
    BatchBuilder(const EventSource& src, const std::vector<ColumnField>& fields, std::vector<Row>& rows,
                 size_t expected_rows)
        : src_(src), rows_(rows), expected_(expected_rows) {
        rows_.clear();
        rows_.reserve(expected_);
        cols_.reserve(fields.size());
        for (const auto& f : fields) cols_.emplace_back(f);
        // Taken after all columns exist, as the lists hold pointers into cols_.
        note_variable();
    }

    size_t rows() const { return rows_.size(); }
    // The bytes of the columns whose size per event has no fixed bound
    // (texts and stacks); the others take a few bytes per row.
    size_t variable_bytes() const {
        // Sums only texts and stack addresses; dictionary columns count their distinct texts.
        size_t b = 0;
        for (const ColumnBuilder* c : variable_) b += c->texts.data.size() + c->u64.size() * 8;
        return b;
    }

    // Appends event `index` (at `offset`); false when its record is not in
    // the file. A failure while forming its values leaves no row of it behind.
    bool append(int64_t index, int64_t offset) {
        // The per-event columns are filled before the row is pushed, so rows_ and every column
        // keep the same row count whether add succeeds or throws.
        if (!ev_.load(src_, offset)) return false;
        if (!per_event_.empty()) {
            const size_t n = rows_.size();
            try {
                for (ColumnBuilder* c : per_event_) add(*c);
            } catch (...) {
                // Cuts each per-event column back to n rows, removing a partial value from this
                // event before the exception goes on.
                for (ColumnBuilder* c : per_event_) c->truncate(n);
                throw;
            }
        }
        const EventView& e = ev_.ev;
        // The operation key is computed only when an operation column is selected.
        rows_.push_back(Row{index, offset, e.timestamp, e.duration,
                            needs_op_key_ ? event_values::operation_key(src_, ev_) : 0, &ev_.process(), e.event_class,
                            e.result, e.tid, e.process_index});
        return true;
    }

    // The batch as a struct array; the builder starts empty again (its
    // dictionaries too, as every array carries its own). `escaped` gets the
    // columns in which a text was escaped.
    void export_to(ArrowArray* out, std::vector<int>& escaped) {
        // Whole-batch columns must be filled first, since they are built from rows_.
        fill_columns();
        const size_t n_rows = rows_.size();
        auto* h = new ArrayHolder();
        h->buffers = {nullptr};
        escaped.clear();
        // The escaped flags are read before export, which resets them.
        for (size_t k = 0; k < cols_.size(); ++k)
            if (cols_[k].texts.escaped) escaped.push_back(static_cast<int>(k));
        for (auto& c : cols_) {
            auto* child = new ArrowArray();
            c.export_to(child, static_cast<int64_t>(n_rows));
            h->children.push_back(child);
        }
        // A struct array has a single buffer, its validity bitmap, left null: no row of the struct
        // is null.
        fill_array(out, static_cast<int64_t>(n_rows), 0, h);
        reset();
    }

    // The rows as CSV (see CsvOptions) into one struct array of one utf8
    // value; the builder starts empty again.
    void export_csv(ArrowArray* out, const CsvOptions& csv, std::vector<int>& escaped) {
        // The whole batch becomes a single text, so the struct array has one row.
        fill_columns();
        const size_t n_rows = rows_.size();
        escaped.clear();
        TextBuffer text;
        std::string& o = text.data;
        // A first guess of 64 bytes per cell, plus one, so that most batches need no regrowth.
        o.reserve(n_rows * 64 * (csv.columns.size() + 1));
        // With a single column an empty cell would make an empty line, so csv_text writes "" for
        // it.
        const bool lone = csv.columns.size() == 1;
        for (size_t r = 0; r < n_rows; ++r) {
            for (size_t k = 0; k < csv.columns.size(); ++k) {
                if (k) o += ',';
                render_cell(o, cols_[static_cast<size_t>(csv.columns[k])], r, csv.safe, lone);
            }
            // Rows end with CRLF, including the last one.
            o += "\r\n";
        }
        // The cells come from column texts already escaped when appended, so the CSV is closed
        // without a second check and `escaped` stays empty.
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
    // Writes one cell: quoted only when it holds a comma, quote, CR or LF, with inner quotes
    // doubled, so `say "hi"` becomes `"say ""hi"""`.
    static void csv_text(std::string& o, std::string_view t, bool safe, bool lone) {
        if (t.empty()) {
            if (lone) o += "\"\"";  // a row of one empty cell is not an empty line
            return;
        }
        // When `safe` is set, a text starting with =, +, -, @, tab or CR gets a leading
        // apostrophe, inside the quotes when quoted: `=1,2` becomes `"'=1,2"`.
        const bool formula = safe && (t[0] == '=' || t[0] == '+' || t[0] == '-' || t[0] == '@' || t[0] == '\t' ||
                                      t[0] == '\r');
        if (t.find_first_of(",\"\r\n") == std::string_view::npos) {
            if (formula) o += '\'';
            o += t;
            return;
        }
        o += '"';
        if (formula) o += '\'';
        for (const char ch : t) {
            if (ch == '"') o += '"';
            o += ch;
        }
        o += '"';
    }

    // Row r's bytes, bounded by its two offsets.
    static std::string_view text_at(const TextBuffer& b, size_t r) {
        const auto lo = static_cast<size_t>(b.offsets[r]), hi = static_cast<size_t>(b.offsets[r + 1]);
        return std::string_view(b.data).substr(lo, hi - lo);
    }

    static void render_cell(std::string& o, const ColumnBuilder& c, size_t r, bool safe, bool lone) {
        char buf[24];
        // Writes the decimal digits backwards from the end of buf; 24 bytes hold the 20 digits of
        // the largest uint64.
        auto number = [&](uint64_t v) {
            char* end = buf + sizeof buf;
            char* p = end;
            do {
                *--p = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v);
            o.append(p, static_cast<size_t>(end - p));
        };
        switch (c.field.kind) {
            case COL_EVENT_INDEX: {
                const int64_t v = c.i64[r];
                if (v < 0) {
                    o += '-';
                    // Negates as -(v + 1) + 1 so INT64_MIN does not overflow: v = -5 gives 4 + 1 =
                    // 5, written as "-5".
                    number(static_cast<uint64_t>(-(v + 1)) + 1);
                } else {
                    number(static_cast<uint64_t>(v));
                }
                break;
            }
            case COL_TIMESTAMP_FILETIME: number(c.u64[r]); break;
            case COL_TID:
            case COL_PROCESS_INDEX:
            case COL_PID:
            case COL_PARENT_PID:
            case COL_SESSION: number(c.u32[r]); break;
            case COL_IS_64_BIT: o += c.flags[r] ? "True" : "False"; break;
            case COL_VIRTUALIZED:
                // An unknown state is written as the text "n/a" through csv_text, so `safe` and
                // quoting apply to it.
                if (!c.valid[r])
                    csv_text(o, "n/a", safe, lone);
                else
                    o += c.flags[r] ? "True" : "False";
                break;
            case COL_STACKTRACE: {
                static const char hex[] = "0123456789abcdef";
                // Addresses in lower-case hex with "0x", separated by spaces: 255 and 4096 give
                // "0xff 0x1000".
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
                // An empty stack in a one-column row is written as "" so the line is not empty.
                if (lone && c.list_offsets[r] == c.list_offsets[r + 1]) o += "\"\"";
                break;
            }
            // column_fields with as_text turns these into text kinds, so a CSV scan should never
            // meet them.
            case COL_TIMESTAMP:
            case COL_DURATION:
                throw std::logic_error("CSV rows take timestamp and duration as texts");
            default:
                // Dictionary cells look up their text through the row's code.
                if (is_dictionary(c.field.kind))
                    csv_text(o, text_at(c.texts, static_cast<size_t>(c.codes[r])), safe, lone);
                else
                    csv_text(o, text_at(c.texts, r), safe, lone);
                break;
        }
    }

    // One event's value of a column filled per event (see filled_per_event).
    void add(ColumnBuilder& c) {
        using namespace event_values;
        // The event's process, used by the per-process columns below.
        const PmlProcessInfo& pi = ev_.process();
        switch (c.field.kind) {
            case COL_TIMESTAMP_TEXT: c.texts.append(timestamp(src_, ev_)); break;
            case COL_DURATION_TEXT: c.texts.append(duration(src_, ev_)); break;
            case COL_TIME_OF_DAY: {
                const std::string ts = timestamp(src_, ev_);
                // Time of day is the part of the timestamp text after the first 'T', or the whole
                // text when there is none.
                const size_t t = ts.find('T');
                c.texts.append(t == std::string::npos ? std::string_view(ts) : std::string_view(ts).substr(t + 1));
                break;
            }
            case COL_CATEGORY: {
                // The text lives with the name tables: where it lies names it.
                const std::string_view text = category(src_, ev_);
                // Two category texts are the same if their addresses and sizes match, so the
                // address, with the size in the top byte, serves as the key and no text is
                // compared.
                const uint64_t key = reinterpret_cast<uintptr_t>(text.data()) ^ (static_cast<uint64_t>(text.size()) << 56);
                c.append_keyed(key, [&] { return std::string(text); });
                break;
            }
            case COL_PROCESS_TEXT:
                // Keyed by process, so each process's text is formed once per batch whatever the
                // number of its events.
                c.append_keyed(process_key(ev_), [&] { return std::string(get_proc_str(pi, c.field.fid)); });
                break;
            case COL_PROCESS_LONG_TEXT: c.texts.append(get_proc_str(pi, c.field.fid)); break;
            case COL_AUTHENTICATION_ID:
                c.append_keyed(process_key(ev_), [&] { return authentication_id(ev_); });
                break;
            // The path is written straight into the column's bytes to avoid a copy per event.
            case COL_PATH: c.texts.append_with([&](std::string& out) { path_into(src_, ev_, out); }); break;
            case COL_DETAIL: c.texts.append(detail(src_, ev_)); break;
            case COL_STACKTRACE:
                // stack() adds this event's addresses to the end of u64, and the new size closes
                // the row in list_offsets.
                stack(src_, ev_, c.u64);
                if (c.u64.size() > static_cast<size_t>(INT32_MAX))
                    throw std::length_error("stack addresses of one batch exceed 2^31");
                c.list_offsets.push_back(static_cast<int32_t>(c.u64.size()));
                break;
            default: throw std::logic_error("a column of the whole batch filled per event");
        }
    }

    // The event of a row, read again from its record: for the rare texts a
    // loop over a column forms from more than the row keeps (a code it has
    // not seen in this batch).
    const EventValues& event_of(const Row& row) {
        // Reads the record into scratch_, so the reference is valid only until the next call; the
        // row keeps its process pointer instead of a new look-up.
        if (!read_event_view(src_.file, row.offset, src_.pvoid, scratch_.ev))
            throw std::logic_error("a record read before is no longer in the file");
        scratch_.proc = row.process;
        return scratch_;
    }

    // Codes of a dictionary column over the batch. `key` gives a row's key,
    // `make` the text of a key not met before in this batch.
    template <typename Key, typename Make>
    void fill_codes(ColumnBuilder& c, Key key, Make make) {
        // Sized first and written by index, so a make() that throws leaves the column at full
        // length with codes unset.
        const size_t n = rows_.size();
        c.codes.resize(n);
        int32_t* codes = c.codes.data();
        for (size_t r = 0; r < n; ++r) {
            const Row& row = rows_[r];
            // A row's text is formed, by reading its event again, only the first time its key is
            // met in this batch.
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
                // Header columns are filled here in one tight loop each, from the rows' copies.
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
                        // A timestamp that does not convert to Unix nanoseconds becomes a null
                        // with value 0.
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
                    // The keyed cache of this column, which has no dictionary, stores 0 or 1 per
                    // result code, so event_of reads an event again only for the first row of each
                    // result.
                    for (size_t r = 0; r < n; ++r) {
                        // Whether a result shows its duration, asked once per result code.
                        const bool shown =
                            c.keyed(rows[r].result, [&] { return static_cast<int32_t>(duration_shown(src_, event_of(rows[r]))); });
                        int64_t ns = 0;
                        // Null when the result hides its duration or the ticks do not convert.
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
                    // Class and result codes serve as keys themselves; the text is formed for the
                    // first row with each code.
                    fill_codes(c, [](const Row& row) { return static_cast<uint64_t>(row.event_class); },
                               [&](const Row& row) { return event_class(event_of(row)); });
                    break;
                case COL_OPERATION:
                    // The operation key taken in append stands for the operation's text.
                    fill_codes(c, [](const Row& row) { return row.op_key; },
                               [&](const Row& row) { return operation(src_, event_of(row)); });
                    break;
                case COL_RESULT:
                    fill_codes(c, [](const Row& row) { return static_cast<uint64_t>(row.result); },
                               [&](const Row& row) { return result(src_, event_of(row)); });
                    break;
                case COL_VIRTUALIZED: {
                    c.flags.resize(n);
                    c.valid.resize(n);
                    int64_t nulls = 0;
                    for (size_t r = 0; r < n; ++r) {
                        // virtualized() gives 1 for true, 0 for false and a negative value for
                        // unknown, which becomes null.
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
        // Columns are rebuilt rather than cleared, so every dictionary, key map and slot cache
        // starts empty, as each exported array carries its own dictionary.
        std::vector<ColumnField> fields;
        for (const auto& c : cols_) fields.push_back(c.field);
        cols_.clear();
        for (const auto& f : fields) cols_.emplace_back(f);
        note_variable();
        rows_.clear();
    }

    // Rebuilds the lists of raw column pointers after cols_ is rebuilt, along with whether the
    // operation key is needed.
    void note_variable() {
        variable_.clear();
        per_event_.clear();
        needs_op_key_ = false;
        for (auto& c : cols_) {
            const ColumnKind k = c.field.kind;
            // The columns counted by variable_bytes toward kMaxBatchBytes.
            if (k == COL_PATH || k == COL_DETAIL || k == COL_STACKTRACE || k == COL_PROCESS_LONG_TEXT ||
                k == COL_CATEGORY || k == COL_PROCESS_TEXT || k == COL_TIME_OF_DAY)
                variable_.push_back(&c);
            if (filled_per_event(k)) {
                per_event_.push_back(&c);
                // Per-event dictionaries keep a code per row; one allocation for the batch.
                if (is_dictionary(k)) c.codes.reserve(expected_);
            }
            // Operation keys are computed in append only when some column asks for the operation.
            needs_op_key_ = needs_op_key_ || k == COL_OPERATION;
        }
    }

    const EventSource& src_;
    // Not resized after note_variable, so the pointers in variable_ and per_event_ stay valid.
    std::vector<ColumnBuilder> cols_;
    std::vector<const ColumnBuilder*> variable_;
    std::vector<ColumnBuilder*> per_event_;
    bool needs_op_key_ = false;
    // The caller's vector, reused between batches; cleared on construction and on reset.
    std::vector<Row>& rows_;
    size_t expected_;
    // The event being appended; it is replaced on each append.
    EventValues ev_;
    // Separate from ev_ so that reading a row's event again does not disturb the current one.
    EventValues scratch_;
};

// A decoded batch ends when its texts and stacks grow past this, so that
// huge events cannot make the batches held ahead take gigabytes.
constexpr size_t kMaxBatchBytes = size_t{64} << 20;

}  // namespace

// ---------------------------------------------------------------- the scan

ColumnScan::Decoded::~Decoded() {
    // Releases the arrays not handed on; next() clears `release` on those it takes so they are not
    // freed here.
    for (auto& a : arrays)
        if (a.release) a.release(&a);
}

bool ColumnScanRegistry::add(ColumnScan* scan) {
    std::lock_guard<std::mutex> lock(mu_);
    // After stop_all no scan may join: add returns false and the new scan reads nothing.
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
    // stop() joins each scan's workers under the lock, so a scan's destructor, which calls remove
    // first, waits until stop_all is done with it.
    for (ColumnScan* scan : scans_) scan->stop();
    scans_.clear();
}

ColumnScan::ColumnScan(std::shared_ptr<const PmlReader> reader, const EventSource& src,
                       std::vector<ColumnField> fields, std::vector<int64_t> indices, bool use_range, int64_t lo,
                       int64_t hi, int64_t batch_size, int threads, std::string zone, CsvOptions csv,
                       std::shared_ptr<ColumnScanRegistry> registry)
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
    // CSV columns are indices into fields_ and are checked here, before anything is started.
    for (const int k : csv_.columns)
        if (k < 0 || static_cast<size_t>(k) >= fields_.size()) throw std::invalid_argument("no such CSV column");
    if (registry && !registry->add(this)) {
        // The log was closed while this scan was set up: it reads nothing.
        cancelled_ = true;
        reader_.reset();
        return;
    }
    registry_ = std::move(registry);
    if (threads < 0) threads = 0;
    // More threads than batches would have nothing to do. max_ahead_ bounds how many batches past
    // the one next delivered may be claimed: with 4 threads and 10 batches, 5.
    const int64_t useful = std::min<int64_t>(threads, n_batches_);
    max_ahead_ = std::max<int64_t>(useful + 1, 2);
    // A throwing constructor runs no destructor, so the threads already started must be stopped
    // and joined here before the exception goes on.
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
    // Stops and joins the workers before the arrays they may still add are freed.
    stop();
    for (auto& a : pending_arrays_)
        if (a.release) a.release(&a);
}

void ColumnScan::schema(ArrowSchema* out) const {
    // CSV scans pass an empty zone, which export_column_schema takes as the CSV layout.
    export_column_schema(fields_, csv_.enabled ? std::string() : zone_, out);
}

void ColumnScan::cancel() {
    cancelled_ = true;
    // Notifying under mu_ means a waiter either sees the flag when it checks its predicate or is
    // already waiting when woken.
    std::lock_guard<std::mutex> lock(mu_);
    work_cv_.notify_all();
    ready_cv_.notify_all();
}

void ColumnScan::stop() {
    cancel();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
    // Under mu_, as next() copies reader_ under the same lock; a next() holding its own copy keeps
    // the mapping until it returns.
    std::lock_guard<std::mutex> lock(mu_);
    reader_.reset();
}

// Batch k covers positions k * batch_size_ to min(that + batch_size_, total_).
ColumnScan::Decoded ColumnScan::decode_batch(int64_t batch, ColumnScanRows& rows) const {
    const int64_t begin = batch * batch_size_;
    return decode(begin, std::min(begin + batch_size_, total_), rows);
}

ColumnScan::Decoded ColumnScan::decode(int64_t begin, int64_t end, ColumnScanRows& rows) const {
    Decoded d;
    // Stays the whole range unless the byte cap cuts the batch short; next() uses it to find where
    // the rest begins.
    d.events = end - begin;
    try {
        const auto& offsets = src_.reader->event_offsets();
        const auto count = static_cast<int64_t>(offsets.size());
        BatchBuilder b(src_, fields_, rows.rows, static_cast<size_t>(end - begin));
        for (int64_t pos = begin; pos < end; ++pos) {
            // Cancellation is checked only when pos is a multiple of 256, to keep the flag off the
            // inner loop.
            if ((pos & 255) == 0 && cancelled_) break;
            const int64_t i = index_at(pos);
            std::string failure;
            try {
                // A failure for one event, such as a bad index, a bad offset or an exception while
                // forming its values, skips that event and is recorded with its index; the batch
                // goes on.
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
            const bool full = b.variable_bytes() > kMaxBatchBytes;
            if (full) d.events = pos + 1 - begin;
            // An array is exported only if some rows were appended, when the cap is reached or at
            // the last position, so each call yields at most one array.
            if (b.rows() > 0 && (full || pos + 1 == end)) {
                d.arrays.emplace_back();
                d.escaped.emplace_back();
                if (csv_.enabled)
                    b.export_csv(&d.arrays.back(), csv_, d.escaped.back());
                else
                    b.export_to(&d.arrays.back(), d.escaped.back());
            }
            if (full) break;
        }
    } catch (...) {
        // Failures outside the per-event handling, such as building or exporting the batch, end up
        // in d.error, which next() rethrows.
        d.error = std::current_exception();
    }
    return d;
}

void ColumnScan::worker() {
    // Each worker reuses its own row storage across the batches it decodes.
    ColumnScanRows rows;
    for (;;) {
        int64_t k;
        {
            std::unique_lock<std::mutex> lock(mu_);
            // A worker may claim a batch only within max_ahead_ of the next one to deliver, which
            // bounds the memory held by decoded batches.
            work_cv_.wait(lock, [&] {
                return cancelled_ || next_claim_ >= n_batches_ || next_claim_ < next_deliver_ + max_ahead_;
            });
            if (cancelled_ || next_claim_ >= n_batches_) return;
            // Batches are claimed in order under the lock, so no two workers decode the same
            // batch.
            k = next_claim_++;
        }
        Decoded d = decode_batch(k, rows);
        {
            std::lock_guard<std::mutex> lock(mu_);
            // done_ is keyed by batch number, since workers may finish out of order.
            done_.emplace(k, std::move(d));
        }
        ready_cv_.notify_all();
    }
}

// Arrays and their escaped-column lists are queued in step, so the front of each belongs to the
// same array.
bool ColumnScan::take_ready(ArrowArray* out) {
    if (pending_arrays_.empty()) return false;
    *out = pending_arrays_.front();
    pending_arrays_.pop_front();
    last_escaped_ = std::move(pending_escaped_.front());
    pending_escaped_.pop_front();
    return true;
}

ColumnScan::Status ColumnScan::next(ArrowArray* out, int wait_ms) {
    // A null release tells the caller that no array was returned whenever the status is not BATCH.
    out->release = nullptr;
    for (;;) {
        // Arrays still queued are not returned after a cancel; the destructor releases them.
        if (cancelled_) return END;
        if (take_ready(out)) return BATCH;
        // What this thread decodes it reads through its own hold on the
        // mapping: a stop() from another thread cannot unmap it meanwhile.
        std::shared_ptr<const PmlReader> keep;
        {
            std::lock_guard<std::mutex> lock(mu_);
            keep = reader_;
        }
        // A scan without a reader, stopped or refused by the registry, ends; an empty scan falls
        // through to END below.
        if (!keep && total_ > 0) return END;
        Decoded d;
        // The rest of a batch cut short is decoded before the next batch, so events are delivered
        // in order; if it is cut short again, rest_begin_ moves only by what was decoded.
        if (rest_begin_ < rest_end_) {
            // The rest of a batch that ended early, decoded here.
            d = decode(rest_begin_, rest_end_, *consumer_rows_);
            rest_begin_ += d.events;
        } else {
            if (next_deliver_ >= n_batches_) return END;
            const int64_t batch = next_deliver_;
            // Without workers the calling thread decodes every batch, one per call.
            if (workers_.empty()) {
                // No workers: this thread decodes the batch itself.
                d = decode_batch(batch, *consumer_rows_);
                ++next_deliver_;
            } else {
                {
                    std::unique_lock<std::mutex> lock(mu_);
                    const auto ready = [&] { return cancelled_ || done_.count(batch) > 0; };
                    // A negative wait_ms counts as 0; PENDING means the batch is not decoded yet
                    // and the caller may call again.
                    if (!ready_cv_.wait_for(lock, std::chrono::milliseconds(std::max(wait_ms, 0)), ready))
                        return PENDING;
                    if (cancelled_) return END;
                    auto it = done_.find(batch);
                    d = std::move(it->second);
                    done_.erase(it);
                    ++next_deliver_;  // under the lock: the workers' room ahead depends on it
                }
                // Delivering one batch frees room in the window, so waiting workers may claim
                // another.
                work_cv_.notify_all();
            }
            const int64_t begin = batch * batch_size_;
            const int64_t end = std::min(begin + batch_size_, total_);
            // A batch whose events field is less than its range stopped at the byte cap, and the
            // remaining positions are queued for this thread.
            if (!d.error && begin + d.events < end) {
                rest_begin_ = begin + d.events;
                rest_end_ = end;
            }
        }
        // An error ends the scan: everything is cancelled before it is rethrown.
        if (d.error) {
            cancel();
            std::rethrow_exception(d.error);
        }
        if (cancelled_) return END;
        position_ += d.events;
        for (auto& s : d.skipped) {
            ++skipped_count_;
            // Skips are all counted, but at most kMaxSkippedKept of them are kept with their
            // messages.
            if (skipped_.size() < kMaxSkippedKept) skipped_.push_back(std::move(s));
        }
        // The arrays move to the queue and their release is cleared, so the Decoded destructor
        // leaves them alone; a batch where every event was skipped adds nothing and the loop goes
        // on to the next.
        for (auto& a : d.arrays) {
            pending_arrays_.push_back(a);
            a.release = nullptr;
        }
        for (auto& e : d.escaped) pending_escaped_.push_back(std::move(e));
        d.arrays.clear();
    }
}
