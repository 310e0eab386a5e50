#include "text/detail_text.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "text/utf8.h"

namespace nimbrel {

namespace {

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : s_(text) {}

    void skip_blanks() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool eat(char c) {
        skip_blanks();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool at_end() {
        skip_blanks();
        return pos_ == s_.size();
    }

    // A string (the opening quote next), unescaped onto the end of out.
    bool string(std::string& out) {
        if (!eat('"')) return false;
        while (pos_ < s_.size()) {
            // Plain characters in one piece: most texts hold no escape at all.
            size_t run = pos_;
            while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' && static_cast<unsigned char>(s_[run]) >= 0x20)
                ++run;
            out.append(s_.substr(pos_, run - pos_));
            pos_ = run;
            if (pos_ == s_.size()) return false;
            const char c = s_[pos_++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return false;
            switch (s_[pos_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    // A high surrogate followed by a low one is one character;
                    // an unpaired one stays a code point of its own.
                    if (cp >= 0xD800 && cp < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
                        s_[pos_ + 1] == 'u') {
                        const size_t back = pos_;
                        pos_ += 2;
                        uint32_t low = 0;
                        if (hex4(low) && low >= 0xDC00 && low < 0xE000)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        else
                            pos_ = back;
                    }
                    append_code_point_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }

    // A member's value: a string (unescaped), or a number, true, false or
    // null as written, appended to out.
    bool value(std::string& out) {
        skip_blanks();
        return pos_ < s_.size() && s_[pos_] == '"' ? string(out) : scalar(out);
    }

    // A number, true, false or null, appended as written.
    bool scalar(std::string& out) {
        skip_blanks();
        for (const std::string_view word : {"true", "false", "null"}) {
            if (s_.substr(pos_, word.size()) == word) {
                pos_ += word.size();
                out.append(word);
                return true;
            }
        }
        const size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        const size_t digits = pos_;
        while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        if (pos_ == digits) return false;
        // Fractions and exponents never come from the detail decoders; such
        // a number is shown as written.
        while (pos_ < s_.size() && (std::string_view("0123456789.eE+-").find(s_[pos_]) != std::string_view::npos))
            ++pos_;
        out.append(s_.substr(start, pos_ - start));
        return true;
    }

private:
    bool hex4(uint32_t& v) {
        if (pos_ + 4 > s_.size()) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// The value of a key that is an array index: canonical decimal below 2^32 - 1.
bool array_index(std::string_view key, uint32_t& index) {
    if (key.empty() || key.size() > 10 || (key.size() > 1 && key[0] == '0')) return false;
    uint64_t v = 0;
    for (const char c : key) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v >= 0xFFFFFFFFULL) return false;
    index = static_cast<uint32_t>(v);
    return true;
}

// Reads the members of a flat object into scratch; false when the text is
// not one.
bool read_members(std::string_view json, DetailTextScratch& scratch) {
    scratch.used = 0;
    JsonCursor cur(json);
    if (!cur.eat('{')) return false;
    if (cur.eat('}')) return cur.at_end();
    for (;;) {
        if (scratch.used == scratch.members.size()) scratch.members.emplace_back();
        auto& [key, value] = scratch.members[scratch.used];
        key.clear();
        value.clear();
        if (!cur.string(key) || !cur.eat(':')) return false;
        if (!cur.value(value)) return false;
        ++scratch.used;
        if (cur.eat(',')) continue;
        if (cur.eat('}')) return cur.at_end();
        return false;
    }
}

// Folds repeated keys into their first place with their last value.
void merge_repeated_keys(DetailTextScratch& scratch) {
    auto& m = scratch.members;
    const size_t n = scratch.used;
    std::unordered_map<std::string_view, size_t> first;
    first.reserve(n);
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        auto it = first.find(std::string_view(m[i].first));
        if (it != first.end()) {
            std::swap(m[it->second].second, m[i].second);
            continue;
        }
        if (kept != i) std::swap(m[kept], m[i]);
        // Views into the keys of kept members: those strings stay where they are.
        first.emplace(std::string_view(m[kept].first), kept);
        ++kept;
    }
    scratch.used = kept;
}

// The common case in one pass: the members written onto out in their order,
// each key's place in out noted. False when the text is not a flat object.
bool append_in_order(std::string& out, std::string_view json, std::vector<std::pair<size_t, size_t>>& keys) {
    keys.clear();
    JsonCursor cur(json);
    if (!cur.eat('{')) return false;
    if (cur.eat('}')) return cur.at_end();
    for (;;) {
        if (!keys.empty()) out += ", ";
        const size_t key_at = out.size();
        if (!cur.string(out) || !cur.eat(':')) return false;
        keys.emplace_back(key_at, out.size() - key_at);
        out += ": ";
        if (!cur.value(out)) return false;
        if (cur.eat(',')) continue;
        if (cur.eat('}')) return cur.at_end();
        return false;
    }
}

// Whether the order of the keys written is not the shown order: a key is an
// array index or comes twice. Many members are left to the full reading.
bool order_differs(std::string_view out, const std::vector<std::pair<size_t, size_t>>& keys) {
    if (keys.size() > 16) return true;
    for (size_t i = 0; i < keys.size(); ++i) {
        const std::string_view key = out.substr(keys[i].first, keys[i].second);
        uint32_t idx = 0;
        if (array_index(key, idx)) return true;
        for (size_t j = 0; j < i; ++j)
            if (out.substr(keys[j].first, keys[j].second) == key) return true;
    }
    return false;
}

}  // namespace

void append_detail_text(std::string& out, std::string_view json, DetailTextScratch& scratch) {
    const size_t start = out.size();
    if (append_in_order(out, json, scratch.key_places) && !order_differs(out, scratch.key_places)) return;
    out.resize(start);
    if (!read_members(json, scratch)) {
        out.append(json);
        return;
    }
    auto& m = scratch.members;
    bool repeated = false, indexed = false;
    for (size_t i = 0; i < scratch.used && !(repeated && indexed); ++i) {
        uint32_t idx = 0;
        if (array_index(m[i].first, idx)) indexed = true;
        // The decoders write each key once; a quadratic check is only paid
        // by objects of a few members.
        if (scratch.used <= 16)
            for (size_t j = 0; j < i && !repeated; ++j) repeated = m[j].first == m[i].first;
        else
            repeated = true;  // let the merge find out
    }
    if (repeated) merge_repeated_keys(scratch);
    if (indexed) {
        std::stable_partition(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(scratch.used), [](const auto& kv) {
            uint32_t idx = 0;
            return array_index(kv.first, idx);
        });
        size_t n_index = 0;
        uint32_t idx = 0;
        while (n_index < scratch.used && array_index(m[n_index].first, idx)) ++n_index;
        std::sort(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(n_index), [](const auto& a, const auto& b) {
            uint32_t x = 0, y = 0;
            array_index(a.first, x);
            array_index(b.first, y);
            return x < y;
        });
    }
    for (size_t i = 0; i < scratch.used; ++i) {
        if (i > 0) out += ", ";
        out += m[i].first;
        out += ": ";
        out += m[i].second;
    }
}

std::string detail_text(std::string_view json) {
    std::string out;
    DetailTextScratch scratch;
    append_detail_text(out, json, scratch);
    return out;
}

}  // namespace nimbrel
