/*
 * Builds Arrow C data interface arrays and schemas whose memory belongs to a heap holder kept in
 * private_data. fill_array and fill_schema point the struct's buffers, children and dictionary
 * into that holder and install release_exported as the release callback. export_column_schema
 * builds a struct schema with one child per field, or a single utf8 "rows" child when the zone is
 * empty. export_field_schema maps each column kind to a format string: dictionary kinds become
 * int32 indices over utf8 texts, and stack kinds become lists.
 */
#include "columns/arrow_export.h"

#include <string>
#include <utility>

namespace nimbrel {

namespace {

// Releases an exported array or schema: its children, its dictionary and the
// holder that owns them (the struct itself belongs to whoever holds it).
template <typename Exported, typename Holder>
void release_exported(Exported* e) {
    // A null struct, or one whose release is already cleared, returns here, so a second release
    // does nothing.
    if (!e || !e->release) return;
    auto* h = static_cast<Holder*>(e->private_data);
    for (Exported* c : h->children) {
        if (c->release) c->release(c);
        delete c;
    }
    if (h->dictionary) {
        if (h->dictionary->release) h->dictionary->release(h->dictionary);
        delete h->dictionary;
    }
    delete h;
    // Clearing release marks the struct as released, as the C data interface requires.
    e->release = nullptr;
}

}  // namespace

// Fills *out with an array that owns `holder`.
void fill_array(ArrowArray* out, int64_t length, int64_t null_count, ArrayHolder* holder) {
    out->length = length;
    out->null_count = null_count;
    out->offset = 0;
    out->n_buffers = static_cast<int64_t>(holder->buffers.size());
    out->n_children = static_cast<int64_t>(holder->children.size());
    out->buffers = holder->buffers.data();
    // An array without children gets a null children pointer instead of the data of an empty
    // vector.
    out->children = holder->children.empty() ? nullptr : holder->children.data();
    out->dictionary = holder->dictionary;
    out->release = release_exported<ArrowArray, ArrayHolder>;
    out->private_data = holder;
}

// A validity or boolean bitmap from one byte per row.
std::vector<uint8_t> pack_bits(const std::vector<uint8_t>& bytes) {
    // Rounds up to whole bytes and adds one more byte: 10 rows give (10+7)/8+1 = 3 bytes. Row i
    // sets bit i&7 of byte i>>3, so row 9 sets bit 1 of byte 1.
    std::vector<uint8_t> bits((bytes.size() + 7) / 8 + 1, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i]) bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
    return bits;
}

// These kinds must match the "i"-with-"u"-dictionary branch of export_field_schema and the codes
// the batch builder keeps.
bool is_dictionary(ColumnKind k) {
    return k == COL_EVENT_CLASS || k == COL_OPERATION || k == COL_RESULT || k == COL_CATEGORY ||
           k == COL_PROCESS_TEXT || k == COL_AUTHENTICATION_ID;
}

namespace {

// Owns the strings whose c_str() the schema exposes, so format and name stay valid until release.
struct SchemaHolder {
    std::string format;
    std::string name;
    std::vector<ArrowSchema*> children;
    ArrowSchema* dictionary = nullptr;
};

// A passed-in holder must already hold its children and dictionary, because their count and
// pointers are read here. Without one, a new holder with neither is created.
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
    out->release = release_exported<ArrowSchema, SchemaHolder>;
    out->private_data = h;
}

void export_field_schema(const ColumnField& f, const std::string& zone, ArrowSchema* out) {
    const int64_t nullable = ARROW_FLAG_NULLABLE;
    // Int32 indices ("i") whose dictionary is a utf8 ("u") schema.
    if (is_dictionary(f.kind)) {
        auto* h = new SchemaHolder();
        h->dictionary = new ArrowSchema();
        fill_schema(h->dictionary, "u", "", nullable);
        fill_schema(out, "i", f.name, nullable, h);
        return;
    }
    // Raw addresses form a list ("+l") of uint64 ("L"), while COL_STACK below is a list of utf8
    // frame texts.
    if (f.kind == COL_STACKTRACE) {
        auto* h = new SchemaHolder();
        h->children.push_back(new ArrowSchema());
        fill_schema(h->children[0], "L", "item", nullable);
        fill_schema(out, "+l", f.name, nullable, h);
        return;
    }
    if (f.kind == COL_STACK) {
        auto* h = new SchemaHolder();
        h->children.push_back(new ArrowSchema());
        fill_schema(h->children[0], "u", "item", nullable);
        fill_schema(out, "+l", f.name, nullable, h);
        return;
    }
    std::string format;
    switch (f.kind) {
        case COL_EVENT_INDEX: format = "l"; break;
        // Nanosecond timestamps tagged with the given zone.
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
        default: format = "u"; break;
    }
    fill_schema(out, format, f.name, nullable);
}

}  // namespace

void export_column_schema(const std::vector<ColumnField>& fields, const std::string& zone, ArrowSchema* out) {
    auto* h = new SchemaHolder();
    if (zone.empty()) {  // rows of text, see TextRowOptions
        h->children.push_back(new ArrowSchema());
        fill_schema(h->children[0], "u", "rows", ARROW_FLAG_NULLABLE);
        // The top-level struct is not flagged nullable; only its child is.
        fill_schema(out, "+s", "", 0, h);
        return;
    }
    for (const auto& f : fields) {
        h->children.push_back(new ArrowSchema());
        export_field_schema(f, zone, h->children.back());
    }
    fill_schema(out, "+s", "", 0, h);
}

}  // namespace nimbrel
