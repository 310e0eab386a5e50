// The cells of the text outputs (CSV and JSON lines), written from the raw
// bytes of the column values exactly as the Python layer wrote them before:
// each text read as Python reads it (strictly, else with surrogates passed,
// else with each undecodable byte escaped), written by Python's csv and json
// modules, and then to UTF-8 with what UTF-8 cannot hold as "\udXXX".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// Inclusive code point ranges that JSON texts write as "\uXXXX" escapes
// (what must not reach a terminal as it is); empty for files.
struct CodeRange {
    uint32_t first;
    uint32_t last;
};
using CodeRanges = std::vector<CodeRange>;

// Whether a spreadsheet would take a cell of this text for a formula (or,
// for tab and carriage return, hide one behind them): the one rule of
// spreadsheet-safe CSV, which writes such a cell with a leading "'".
inline bool spreadsheet_formula_start(std::string_view text) {
    if (text.empty()) return false;
    const char c = text[0];
    return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r';
}

// Scratch reused from cell to cell by one writer.
struct TextCellScratch {
    std::string text;
    std::string members;
    std::vector<uint32_t> spans;
};

// A CSV cell of a text that is valid UTF-8 already (see append_csv_text).
void append_csv_quoted(std::string& out, std::string_view text, bool safe, bool lone);

// One CSV cell of a text: as Python's csv module writes it (quoted when it
// holds a comma, a quote or a line break; "" for the empty text when it is
// the row's only cell), with a leading "'" when `safe` and it starts like
// a formula.
void append_csv_text(std::string& out, std::string_view raw, bool safe, bool lone, TextCellScratch& scratch);

// A JSON string (quotes included) of a text, as Python's json module writes
// it with ensure_ascii=False; code points in `unsafe` as "\uXXXX".
void append_json_text(std::string& out, std::string_view raw, const CodeRanges& unsafe);

// The "detail" value in JSON: the decoder's object text parsed and written
// again as Python does (a repeated key keeps its first place and its last
// value; escapes in Python's forms), or a JSON string of the text when it is
// no object.
void append_json_detail(std::string& out, std::string_view raw, const CodeRanges& unsafe, TextCellScratch& scratch);

// The "detail" cell of CSV: the object written as in JSON, empty for an
// object without members, the text itself when it is no object.
void append_csv_detail(std::string& out, std::string_view raw, bool safe, bool lone, TextCellScratch& scratch);

}  // namespace nimbrel
