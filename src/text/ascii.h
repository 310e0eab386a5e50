// ASCII case folding and trimming of blanks, independent of the locale.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// ASCII-only case folding, independent of the process locale. Written
// without branches so that the compiler can fold many bytes at once.
inline char ascii_lower(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return static_cast<char>(u + (static_cast<unsigned char>(u - 'A') < 26 ? 32 : 0));
}
inline char ascii_upper(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return static_cast<char>(u - (static_cast<unsigned char>(u - 'a') < 26 ? 32 : 0));
}
// folded becomes text with its ASCII letters in lower case; its memory is
// reused from call to call.
inline void ascii_lower_into(std::string& folded, std::string_view text) {
    folded.resize(text.size());
    const char* __restrict src = text.data();
    char* __restrict dst = folded.data();
    for (size_t i = 0; i < text.size(); ++i) dst[i] = ascii_lower(src[i]);
}

// Blanks, tabs, CR and LF: what trimming removes.
inline constexpr std::string_view kBlanks = " \t\r\n";

// s without leading and trailing blanks (a view into s).
inline std::string_view trim_blanks(std::string_view s) {
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}
// s without trailing blanks (a view into s).
inline std::string_view trim_trailing_blanks(std::string_view s) {
    const size_t last = s.find_last_not_of(kBlanks);
    return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

}  // namespace nimbrel
