// Checks of the cells of the text outputs: the detail object written again as
// Python's json module writes what it parsed (expected texts taken from
// json.dumps(json.loads(text), ensure_ascii=False) and UTF-8 with
// backslashreplace), CSV quoting and the spreadsheet rule.
#include <string>

#include "check.h"
#include "columns/text_rows.h"

using namespace nimbrel;

namespace {

TextCellScratch scratch;
const CodeRanges kFile;
// The characters a terminal must not get: controls, DEL and C1, zero-width space.
const CodeRanges kTerminal{{0x00, 0x1F}, {0x7F, 0x9F}, {0x200B, 0x200B}, {0xD800, 0xDFFF}};

void detail(const std::string& raw, const std::string& want, const CodeRanges& unsafe = kFile) {
    std::string out;
    append_json_detail(out, raw, unsafe, scratch);
    check_text(out, want, ("json detail of " + raw).c_str());
}

void csv_detail(const std::string& raw, const std::string& want, bool safe = true, bool lone = false) {
    std::string out;
    append_csv_detail(out, raw, safe, lone, scratch);
    check_text(out, want, ("csv detail of " + raw).c_str());
}

void csv_text(const std::string& raw, const std::string& want, bool safe = true, bool lone = false) {
    std::string out;
    append_csv_text(out, raw, safe, lone, scratch);
    check_text(out, want, ("csv text of " + raw).c_str());
}

}  // namespace

int main() {
    // Members: a repeated key keeps its first place and takes its last value.
    detail(R"({"a": "1", "b": 2, "a": "3"})", R"({"a": "3", "b": 2})");
    std::string many = "{", want_many = "{";
    for (int k = 0; k < 40; ++k) {
        many += (k ? ", \"k" : "\"k") + std::to_string(k) + "\": " + std::to_string(k);
        want_many += (k ? ", \"k" : "\"k") + std::to_string(k) + "\": " + std::to_string(k == 3 ? 99 : k);
    }
    many += ", \"k3\": 99}";
    want_many += "}";
    detail(many, want_many);  // past the linear search
    // Escapes in json's own forms.
    detail(R"({"k": "\u0008\u000c\u0001"})", R"({"k": "\b\f\u0001"})");
    detail(R"({"k": "\u0041\/"})", R"({"k": "A/"})");
    detail(R"({"k": "\ud83d\ude00"})", "{\"k\": \"\xf0\x9f\x98\x80\"}");
    detail(R"({"k": "\ud800x"})", R"({"k": "\ud800x"})");
    // Numbers and words as json writes them again; what json.loads refuses is a text.
    detail(R"({"k": -0, "j": -12, "t": true, "n": null})", R"({"k": 0, "j": -12, "t": true, "n": null})");
    detail(R"({"k": 0042})", R"("{\"k\": 0042}")");
    detail("{\"k\": \"tab\there\"}", R"("{\"k\": \"tab\there\"}")");
    detail(R"({"k": "a" )", R"("{\"k\": \"a\" ")");
    detail(R"({"k": "a",})", R"("{\"k\": \"a\",}")");
    detail("plain", R"("plain")");
    detail("", R"("")");
    detail("{ }", "{}");
    detail(R"({"k" :  "v" ,"j":true})", R"({"k": "v", "j": true})");
    // Texts UTF-8 cannot hold: the faults of the whole text decide.
    detail("{\"k\": \"caf\xe9\xff\"}", R"({"k": "caf\udce9\udcff"})");
    detail("{\"k\": \"\xed\xa0\x80 \xc3\xa9\"}", "{\"k\": \"\\ud800 \xc3\xa9\"}");
    detail("{\"k\": \"\xed\xa0\x80 \xe9\"}", R"({"k": "\udced\udca0\udc80 \udce9"})");
    detail("{\"\xed\xa0\x80\": 1, \"x\": \"\xe9\"}", R"({"\udced\udca0\udc80": 1, "x": "\udce9"})");
    // On a terminal, the unsafe characters are escapes too.
    detail("{\"\xe2\x80\x8b\": \"\x7f\xc2\x85\"}", "{\"\xe2\x80\x8b\": \"\x7f\xc2\x85\"}");
    detail("{\"\xe2\x80\x8b\": \"\x7f\xc2\x85\"}", R"({"\u200b": "\u007f\u0085"})", kTerminal);
    detail("{\"k\": \"\\u0008\xed\xa0\x80\"}", R"({"k": "\b\ud800"})", kTerminal);

    // CSV: the object as in JSON, quoted; nothing for no members; a text as it is.
    csv_detail(R"({"a": "x,y", "a": "z"})", R"("{""a"": ""z""}")");
    csv_detail("{}", "");
    csv_detail("{}", "\"\"", true, true);
    csv_detail("=1+1", "'=1+1");
    csv_detail("=1+1", "=1+1", false);
    csv_detail("{\"k\": \"\xe9\"}", R"("{""k"": ""\udce9""}")");

    // Texts: quoted when they hold a comma, a quote or a line break; formula starts get "'".
    csv_text("plain", "plain");
    csv_text("a,b", "\"a,b\"");
    csv_text("say \"hi\"", "\"say \"\"hi\"\"\"");
    csv_text("-2", "'-2");
    csv_text("\rReturn", "\"'\rReturn\"");
    csv_text("@x\n", "\"'@x\n\"");
    csv_text("+1", "+1", false);
    csv_text("", "");
    csv_text("", "\"\"", true, true);
    csv_text("caf\xe9", "caf\\udce9");
    csv_text("=\xed\xa0\x80", "'=\\ud800");
    for (const char* start : {"=", "+", "-", "@", "\t", "\r"}) CHECK(spreadsheet_formula_start(start));
    for (const char* start : {"", "a", " =", "'", "{"}) CHECK(!spreadsheet_formula_start(start));
    return report();
}
