// Case-insensitive regular-expression search for filter leaves, on PCRE2.
//
// Patterns are compiled once (and JIT-compiled where the platform allows) and
// then shared read-only by every scan thread; each thread brings its own
// RegexScratch for the per-match state.
#pragma once

#include <memory>
#include <string>
#include <string_view>

// The library's own types, declared here so that its header stays out of
// every file that includes this one.
struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;
struct pcre2_real_jit_stack_8;

namespace nimbrel {

namespace pml_regex {

// Per-thread match state: match data, and a JIT stack that may grow beyond
// the small default one so that patterns with deep backtracking still run.
// Created empty; the buffers are made on first use.
class RegexScratch {
public:
    RegexScratch() = default;
    ~RegexScratch();
    RegexScratch(const RegexScratch&) = delete;
    RegexScratch& operator=(const RegexScratch&) = delete;
    RegexScratch(RegexScratch&& other) noexcept;
    RegexScratch& operator=(RegexScratch&& other) noexcept;

private:
    friend class Regex;
    void prepare();
    void release() noexcept;

    pcre2_real_match_data_8* match_data_ = nullptr;
    pcre2_real_match_context_8* match_context_ = nullptr;
    pcre2_real_jit_stack_8* jit_stack_ = nullptr;
};

// One compiled pattern. Byte semantics (no UTF mode), caseless for ASCII
// letters, `$` only at the very end, `.` matching neither CR nor LF.
class Regex {
public:
    // Throws std::runtime_error with PCRE2's message when the pattern does
    // not compile.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // True if the pattern matches anywhere in the text. The engine's work
    // from any one start position is limited (a few milliseconds); a search
    // that PCRE2 abandons at its limits (match steps, backtracking depth, JIT
    // stack) throws std::runtime_error naming the pattern and PCRE2's reason
    // rather than counting as no match.
    bool search(std::string_view text, RegexScratch& scratch) const;

private:
    std::string pattern_;
    pcre2_real_code_8* code_ = nullptr;
    bool jit_ = false;
};

using RegexPtr = std::shared_ptr<const Regex>;

// A compiled pattern ready to be shared between a leaf, its rule and the
// scan threads.
RegexPtr compile(std::string_view pattern);

}  // namespace pml_regex

}  // namespace nimbrel
