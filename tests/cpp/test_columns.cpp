// Standalone checks of the text rule of Arrow columns: texts UTF-8 cannot hold
// are escaped as the Python layer escapes the str it decodes from them.
#include <cstdio>
#include <string>

#include "columns/columns.h"

using namespace nimbrel;

static int failures = 0;

static void check(const std::string& in, const std::string& want, bool want_escaped, bool in_json_string = false) {
    std::string out = "<";
    const bool escaped = append_utf8_escaped(out, in.data(), in.size(), in_json_string);
    if (out != "<" + want || escaped != want_escaped) {
        std::printf("append_utf8_escaped: got [%s] (%d), want [%s] (%d)\n", out.c_str() + 1, escaped, want.c_str(),
                    want_escaped);
        ++failures;
    }
}

int main() {
    check("plain", "plain", false);
    check("", "", false);
    check("caf\xc3\xa9", "caf\xc3\xa9", false);
    check("\xf0\x9f\x98\x80ok", "\xf0\x9f\x98\x80ok", false);
    // Bytes that are not UTF-8: each one as U+DC00 + byte.
    check("caf\xe9\xff", "caf\\udce9\\udcff", true);
    check("trunc \xe6\x97", "trunc \\udce6\\udc97", true);
    check(
        "\xe6\x97"
        "A",
        "\\udce6\\udc97A", true);
    check("over \xc0\xaf", "over \\udcc0\\udcaf", true);
    check("\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80", true);
    // Surrogates alone come back as themselves...
    check("lone \xed\xa0\x80 high", "lone \\ud800 high", true);
    check("\xed\xb0\x80\xed\xa0\x80", "\\udc00\\ud800", true);
    // ...but next to a byte that is not UTF-8, their bytes are escaped one by one.
    check("mix \xed\xa0\x80 \xe9", "mix \\udced\\udca0\\udc80 \\udce9", true);
    // Inside a JSON string (the detail) the escape's backslash is escaped too;
    // valid texts are copied as they are.
    check("{\"Type\": \"\xed\xa0\x80\"}", "{\"Type\": \"\\\\ud800\"}", true, true);
    check("{\"Name\": \"caf\xe9\"}", "{\"Name\": \"caf\\\\udce9\"}", true, true);
    check("{\"Name\": \"caf\xc3\xa9\"}", "{\"Name\": \"caf\xc3\xa9\"}", false, true);
    if (failures) std::printf("%d failure(s)\n", failures);
    return failures ? 1 : 0;
}
