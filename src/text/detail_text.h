// The detail of an event as a line of text: the members of its flat JSON
// object as "Key: value", separated by ", " (what the viewer's grid shows
// and what the filter's "detail_text" field matches).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel {

// Reusable buffers of append_detail_text: the members read from one object.
struct DetailTextScratch {
    std::vector<std::pair<std::string, std::string>> members;
    size_t used = 0;
    std::vector<std::pair<size_t, size_t>> key_places;  // (offset, size) of each key in the text made
};

// Appends the shown text of a detail JSON text to out. Members keep their
// order, except that keys which are array indices ("0", "17", below
// 4294967295) come first in ascending order, as a JavaScript object orders
// them; a key given twice keeps its first place and its last value. String
// values are unescaped, numbers and true/false/null stay as written. A text
// that is not a flat JSON object is appended as it is.
void append_detail_text(std::string& out, std::string_view json, DetailTextScratch& scratch);
std::string detail_text(std::string_view json);

}  // namespace nimbrel
