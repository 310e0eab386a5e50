#include "columns/text_rows.h"

#include <string>
#include <string_view>
#include <unordered_map>

#include "columns/columns.h"

#include "text/utf8.h"

namespace nimbrel {

namespace {

bool in_ranges(uint32_t cp, const CodeRanges& ranges) {
    for (const CodeRange& r : ranges)
        if (cp >= r.first && cp <= r.last) return true;
    return false;
}

// One character of a JSON string body: json's escapes (the short forms it
// knows, "\u00xx" for the other controls), a surrogate as the "\udXXX" that
// writing it to UTF-8 with backslashreplace gives, the `unsafe` code points
// as "\uXXXX"; every other character as its UTF-8 bytes.
void put_char(std::string& out, uint32_t cp, const CodeRanges& unsafe) {
    switch (cp) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        default: break;
    }
    if (cp < 0x20 || (cp >= 0xD800 && cp <= 0xDFFF) || (!unsafe.empty() && in_ranges(cp, unsafe))) {
        append_u_escape(out, cp);
        return;
    }
    append_code_point_utf8(out, cp);
}

// Bytes of a text (no JSON escapes in them) as a JSON string body, the
// faults of the whole text deciding what each undecodable byte stands for.
void put_raw(std::string& out, const uint8_t* p, size_t n, Utf8Faults faults, const CodeRanges& unsafe) {
    size_t k = 0;
    while (k < n) {
        const size_t run = k;
        while (k < n && p[k] >= 0x20 && p[k] < 0x7F && p[k] != '"' && p[k] != '\\') ++k;
        out.append(reinterpret_cast<const char*>(p + run), k - run);
        if (k == n) break;
        const uint8_t c = p[k];
        if (c < 0x80) {
            put_char(out, c, unsafe);
            ++k;
            continue;
        }
        const size_t len = utf8_sequence(p + k, n - k);
        if (len) {
            if (!unsafe.empty() && in_ranges(utf8_code_point(p + k, len), unsafe))
                append_u_escape(out, utf8_code_point(p + k, len));
            else
                out.append(reinterpret_cast<const char*>(p + k), len);
            k += len;
        } else if (faults == Utf8Faults::SURROGATES && is_surrogate_sequence(p + k, n - k)) {
            append_u_escape(out, surrogate_code_point(p + k));
            k += 3;
        } else {
            append_u_escape(out, 0xDC00u | c);
            ++k;
        }
    }
}

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p[i..i+4), or -1.
int32_t hex4(const uint8_t* p, size_t n, size_t i) {
    if (i + 4 > n) return -1;
    int32_t v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        const int d = hex_value(p[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

constexpr size_t kFail = static_cast<size_t>(-1);

bool is_json_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_blanks(const uint8_t* p, size_t n, size_t i) {
    while (i < n && is_json_blank(p[i])) ++i;
    return i;
}

// The JSON string whose body starts at p[i] (after its quote), read as
// json.loads reads it and written to out as json.dumps writes it (body
// only); the position after its closing quote, or kFail where json.loads
// would fail.
size_t parse_string(const uint8_t* p, size_t n, size_t i, Utf8Faults faults, const CodeRanges& unsafe,
                    std::string& out) {
    for (;;) {
        const size_t start = i;
        while (i < n && p[i] != '"' && p[i] != '\\' && p[i] >= 0x20) ++i;
        put_raw(out, p + start, i - start, faults, unsafe);
        if (i >= n || p[i] < 0x20) return kFail;  // unterminated, or a control character json refuses
        if (p[i] == '"') return i + 1;
        if (++i >= n) return kFail;
        const uint8_t e = p[i++];
        switch (e) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += '/'; break;
            case 'b': out += "\\b"; break;
            case 'f': out += "\\f"; break;
            case 'n': out += "\\n"; break;
            case 'r': out += "\\r"; break;
            case 't': out += "\\t"; break;
            case 'u': {
                int32_t cp = hex4(p, n, i);
                if (cp < 0) return kFail;
                i += 4;
                // A high surrogate and a low one right after it are one character.
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < n && p[i] == '\\' && p[i + 1] == 'u') {
                    const int32_t low = hex4(p, n, i + 2);
                    if (low < 0) return kFail;
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                put_char(out, static_cast<uint32_t>(cp), unsafe);
                break;
            }
            default: return kFail;
        }
    }
}

// A JSON value of the decoder's objects at p[i]: a string, an integer, or
// true/false/null (the decoders write no other kind), written to out as
// json.dumps writes what json.loads made of it; the position after it, or
// kFail for anything else.
size_t parse_value(const uint8_t* p, size_t n, size_t i, Utf8Faults faults, const CodeRanges& unsafe,
                   std::string& out) {
    if (i >= n) return kFail;
    const uint8_t c = p[i];
    if (c == '"') {
        out += '"';
        const size_t end = parse_string(p, n, i + 1, faults, unsafe, out);
        if (end != kFail) out += '"';
        return end;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        size_t k = i + (c == '-');
        const size_t digits = k;
        if (k >= n || p[k] < '0' || p[k] > '9') return kFail;
        if (p[k] == '0')
            ++k;
        else
            while (k < n && p[k] >= '0' && p[k] <= '9') ++k;
        if (k < n && (p[k] == '.' || p[k] == 'e' || p[k] == 'E')) return kFail;  // a float: none is written
        size_t lead = digits;                                                    // an int's text: "-0" is 0
        const bool zero = k - digits == 1 && p[digits] == '0';
        if (c == '-' && !zero) lead = i;
        out.append(reinterpret_cast<const char*>(p + lead), k - lead);
        return k;
    }
    for (const std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")})
        if (n - i >= word.size() && std::string_view(reinterpret_cast<const char*>(p + i), word.size()) == word) {
            out += word;
            return i + word.size();
        }
    return kFail;
}

// Parses a decoder's object text into scratch: the written key and value of
// each member, in order (spans: key offset, key size, value offset, value
// size in scratch.members). False where json.loads would fail.
bool parse_object(std::string_view raw, Utf8Faults faults, const CodeRanges& unsafe, TextCellScratch& scratch) {
    const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
    const size_t n = raw.size();
    std::string& m = scratch.members;
    m.clear();
    scratch.spans.clear();
    size_t i = skip_blanks(p, n, 0);
    if (i >= n || p[i] != '{') return false;
    i = skip_blanks(p, n, i + 1);
    if (i < n && p[i] == '}') return skip_blanks(p, n, i + 1) == n;
    for (;;) {
        if (i >= n || p[i] != '"') return false;
        const size_t key_at = m.size();
        i = parse_string(p, n, i + 1, faults, unsafe, m);
        if (i == kFail) return false;
        const size_t key_size = m.size() - key_at;
        i = skip_blanks(p, n, i);
        if (i >= n || p[i] != ':') return false;
        i = skip_blanks(p, n, i + 1);
        const size_t value_at = m.size();
        i = parse_value(p, n, i, faults, unsafe, m);
        if (i == kFail) return false;
        if (m.size() > UINT32_MAX) return false;
        scratch.spans.insert(scratch.spans.end(),
                             {static_cast<uint32_t>(key_at), static_cast<uint32_t>(key_size),
                              static_cast<uint32_t>(value_at), static_cast<uint32_t>(m.size() - value_at)});
        i = skip_blanks(p, n, i);
        if (i >= n) return false;
        if (p[i] == '}') return skip_blanks(p, n, i + 1) == n;
        if (p[i] != ',') return false;
        i = skip_blanks(p, n, i + 1);
    }
}

// The parsed object written as json.dumps writes a dict: a repeated key
// keeps the place of its first member and takes the value of its last.
void write_object(std::string& out, TextCellScratch& scratch) {
    std::vector<uint32_t>& s = scratch.spans;
    const std::string& m = scratch.members;
    const size_t members = s.size() / 4;
    auto key = [&](size_t j) { return std::string_view(m).substr(s[4 * j], s[4 * j + 1]); };
    // A member whose key came before gives its value to the first one and is
    // marked dropped (its key size becomes UINT32_MAX).
    constexpr size_t kLinear = 32;
    if (members <= kLinear) {
        for (size_t j = 1; j < members; ++j)
            for (size_t k = 0; k < j; ++k)
                if (s[4 * k + 1] != UINT32_MAX && key(k) == key(j)) {
                    s[4 * k + 2] = s[4 * j + 2];
                    s[4 * k + 3] = s[4 * j + 3];
                    s[4 * j + 1] = UINT32_MAX;
                    break;
                }
    } else {
        std::unordered_map<std::string_view, size_t> first;
        first.reserve(members);
        for (size_t j = 0; j < members; ++j) {
            auto [it, added] = first.emplace(key(j), j);
            if (added) continue;
            s[4 * it->second + 2] = s[4 * j + 2];
            s[4 * it->second + 3] = s[4 * j + 3];
            s[4 * j + 1] = UINT32_MAX;
        }
    }
    out += '{';
    bool first_member = true;
    for (size_t j = 0; j < members; ++j) {
        if (s[4 * j + 1] == UINT32_MAX) continue;
        if (!first_member) out += ", ";
        first_member = false;
        out += '"';
        out.append(m, s[4 * j], s[4 * j + 1]);
        out += "\": ";
        out.append(m, s[4 * j + 2], s[4 * j + 3]);
    }
    out += '}';
}

Utf8Faults faults_of(std::string_view raw) {
    for (const char c : raw)
        if (static_cast<unsigned char>(c) >= 0x80) return utf8_faults(raw.data(), raw.size());
    return Utf8Faults::NONE;
}

bool looks_like_object(std::string_view raw) { return raw.size() >= 2 && raw.front() == '{' && raw.back() == '}'; }

}  // namespace

// A cell text (valid UTF-8 already) as Python's csv module writes it.
void append_csv_quoted(std::string& out, std::string_view t, bool safe, bool lone) {
    if (t.empty()) {
        if (lone) out += "\"\"";  // a row of one empty cell is not an empty line
        return;
    }
    const bool formula = safe && spreadsheet_formula_start(t);
    // One pass for what makes csv quote a cell: a comma, a quote or a line break.
    size_t quotes = 0;
    bool special = false;
    for (const char ch : t) {
        quotes += ch == '"';
        special |= ch == ',' || ch == '\r' || ch == '\n';
    }
    if (!special && quotes == 0) {
        if (formula) out += '\'';
        out += t;
        return;
    }
    out += '"';
    if (formula) out += '\'';
    if (quotes == 0) {
        out += t;
    } else {
        // Every quote doubled, written in one pass into room made once.
        const size_t at = out.size();
        out.resize(at + t.size() + quotes);
        char* w = out.data() + at;
        for (const char ch : t) {
            *w++ = ch;
            if (ch == '"') *w++ = '"';
        }
    }
    out += '"';
}

void append_csv_text(std::string& out, std::string_view raw, bool safe, bool lone, TextCellScratch& scratch) {
    const Utf8Faults faults = faults_of(raw);
    if (faults == Utf8Faults::NONE) {
        append_csv_quoted(out, raw, safe, lone);
        return;
    }
    scratch.text.clear();
    append_utf8_escaped(scratch.text, raw.data(), raw.size());
    append_csv_quoted(out, scratch.text, safe, lone);
}

void append_json_text(std::string& out, std::string_view raw, const CodeRanges& unsafe) {
    out += '"';
    put_raw(out, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), faults_of(raw), unsafe);
    out += '"';
}

void append_json_detail(std::string& out, std::string_view raw, const CodeRanges& unsafe, TextCellScratch& scratch) {
    if (looks_like_object(raw) && parse_object(raw, faults_of(raw), unsafe, scratch)) {
        write_object(out, scratch);
        return;
    }
    append_json_text(out, raw, unsafe);
}

void append_csv_detail(std::string& out, std::string_view raw, bool safe, bool lone, TextCellScratch& scratch) {
    static const CodeRanges none;
    if (looks_like_object(raw) && parse_object(raw, faults_of(raw), none, scratch)) {
        if (scratch.spans.empty()) {
            append_csv_quoted(out, "", safe, lone);
            return;
        }
        scratch.text.clear();
        write_object(scratch.text, scratch);
        append_csv_quoted(out, scratch.text, safe, lone);
        return;
    }
    append_csv_text(out, raw, safe, lone, scratch);
}

}  // namespace nimbrel
