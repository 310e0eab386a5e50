// The detail as one line of text: members as "Key: value" in the order a
// JavaScript object gives them, values unescaped, anything else as it is.
#include <string>

#include "check.h"
#include "text/detail_text.h"

using namespace nimbrel;

int main() {
    const struct {
        const char* json;
        const char* shown;
    } cases[] = {
        {R"({"Desired Access": "Read Data", "Length": 4096})", "Desired Access: Read Data, Length: 4096"},
        {"{}", ""},
        {"", ""},
        // Escapes come back as the characters they stand for.
        {R"({"Path": "C:\\a \"b\"\tc", "x": "\u00e9\ud83d\ude00"})",
         "Path: C:\\a \"b\"\tc, x: \xc3\xa9\xf0\x9f\x98\x80"},
        // An unpaired surrogate stays a code point of its own (three bytes).
        {R"({"x": "\ud800!"})", "x: \xed\xa0\x80!"},
        {R"({"On": true, "Off": false, "None": null, "N": -12})", "On: true, Off: false, None: null, N: -12"},
        // Array-index keys first, ascending; "01" and 4294967295 are not indices.
        {R"({"b": "1", "10": "2", "01": "3", "2": "4", "4294967295": "5", "4294967294": "6"})",
         "2: 4, 10: 2, 4294967294: 6, b: 1, 01: 3, 4294967295: 5"},
        // A repeated key keeps its first place and its last value.
        {R"({"a": "1", "b": "2", "a": "3"})", "a: 3, b: 2"},
        // Not a flat object: shown as it is.
        {R"({"a": {"b": 1}})", R"({"a": {"b": 1}})"},
        {R"({"a": "1",})", R"({"a": "1",})"},
        {R"({"a": "unterminated)", R"({"a": "unterminated)"},
        {R"({"a": "1"} trailing)", R"({"a": "1"} trailing)"},
        {"[1, 2]", "[1, 2]"},
        // A string cut short by a control character is no string, nor a number after it.
        {"{\"a\": \"b\x01\" , \"c\": 1}", "{\"a\": \"b\x01\" , \"c\": 1}"},
        {"{\"a\": \"b\x01"
         "1}",
         "{\"a\": \"b\x01"
         "1}"},
    };
    for (const auto& c : cases) check_text(detail_text(c.json), c.shown, c.json);

    // Many members, a repeated one among them: the merge keeps order.
    std::string json = "{", want;
    for (int i = 0; i < 40; ++i) {
        json += (i ? ", " : "") + std::string("\"k") + std::to_string(i) + "\": \"" + std::to_string(i) + "\"";
        want += (i ? ", k" : "k") + std::to_string(i) + ": " + std::to_string(i == 3 ? 99 : i);
    }
    json += ", \"k3\": \"99\"}";
    check_text(detail_text(json), want, "40 members with k3 repeated");

    // The scratch buffers serve one text after another.
    DetailTextScratch scratch;
    std::string out;
    append_detail_text(out, R"({"a": "1", "b": "2", "c": "3"})", scratch);
    out += " | ";
    append_detail_text(out, R"({"z": "9"})", scratch);
    check_text(out, "a: 1, b: 2, c: 3 | z: 9", "reused scratch");
    return report();
}
