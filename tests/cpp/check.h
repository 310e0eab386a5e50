// What the C++ test programs share: a failure count, CHECK, a text
// comparison that prints both sides, and the closing report.
#pragma once

#include <cstdio>
#include <string>

inline int failures = 0;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::printf("%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

inline void check_text(const std::string& got, const std::string& want, const char* what) {
    if (got != want) {
        std::printf("%s:\n  got  [%s]\n  want [%s]\n", what, got.c_str(), want.c_str());
        ++failures;
    }
}

// The program's exit status after printing how the checks went.
inline int report() {
    if (failures) {
        std::printf("%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
