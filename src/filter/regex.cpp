#define PCRE2_CODE_UNIT_WIDTH 8
#include "filter/regex.h"

#include "errors.h"

#include <pcre2.h>

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace nimbrel {

namespace pml_regex {

namespace {

// The flags that give the search its ECMAScript-like behaviour: caseless,
// `$` only at the very end (no match before a final newline), \u and \x
// escapes written the ECMAScript way, and a back-reference to a group that
// did not take part matching the empty text.
constexpr uint32_t kCompileOptions = PCRE2_CASELESS | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF;

// What one search may cost. The match limit counts the engine's steps from
// one start position (PCRE2 starts the count afresh at each position it
// tries): 200,000 of them take about a millisecond (JIT), and a pattern
// that backtracks exponentially reaches them within a run of some 25 word
// characters, so that no such run costs more than a few milliseconds and a
// search that reaches the limit raises instead of running for minutes. The
// depth limit bounds the interpreter's backtracking memory (the JIT is
// bounded by its stack below).
constexpr uint32_t kMatchLimit = 200'000;
constexpr uint32_t kDepthLimit = 100'000;

// The pattern as a message shows it: long ones cut.
std::string shown_pattern(std::string_view pattern) {
    constexpr size_t kShown = 200;
    if (pattern.size() <= kShown) return std::string(pattern);
    return std::string(pattern.substr(0, kShown)) + "...";
}

// JIT stack bounds per thread: starts small, may grow to this size.
constexpr size_t kJitStackStart = 32 * 1024;
constexpr size_t kJitStackMax = 1024 * 1024;

std::string error_text(int code) {
    PCRE2_UCHAR buf[256];
    const int n = pcre2_get_error_message(code, buf, sizeof buf);
    if (n < 0) return "PCRE2 error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

RegexScratch::~RegexScratch() { release(); }

RegexScratch::RegexScratch(RegexScratch&& other) noexcept
    : match_data_(std::exchange(other.match_data_, nullptr)),
      match_context_(std::exchange(other.match_context_, nullptr)),
      jit_stack_(std::exchange(other.jit_stack_, nullptr)) {}

RegexScratch& RegexScratch::operator=(RegexScratch&& other) noexcept {
    if (this != &other) {
        release();
        match_data_ = std::exchange(other.match_data_, nullptr);
        match_context_ = std::exchange(other.match_context_, nullptr);
        jit_stack_ = std::exchange(other.jit_stack_, nullptr);
    }
    return *this;
}

void RegexScratch::release() noexcept {
    pcre2_match_data_free(match_data_);
    pcre2_match_context_free(match_context_);
    pcre2_jit_stack_free(jit_stack_);
    match_data_ = nullptr;
    match_context_ = nullptr;
    jit_stack_ = nullptr;
}

void RegexScratch::prepare() {
    if (match_data_) return;
    // Only whether there is a match is asked, so one offset pair suffices
    // for every pattern.
    pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
    pcre2_match_context* mc = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* js = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    if (!md || !mc || !js) {
        pcre2_match_data_free(md);
        pcre2_match_context_free(mc);
        pcre2_jit_stack_free(js);
        throw std::bad_alloc();
    }
    pcre2_jit_stack_assign(mc, nullptr, js);
    pcre2_set_match_limit(mc, kMatchLimit);
    pcre2_set_depth_limit(mc, kDepthLimit);
    match_data_ = md;
    match_context_ = mc;
    jit_stack_ = js;
}

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (!cc) throw std::bad_alloc();
    // `.` must stop at CR and at LF, as it does in ECMAScript.
    pcre2_set_newline(cc, PCRE2_NEWLINE_ANYCRLF);
    int err = 0;
    PCRE2_SIZE err_offset = 0;
    static const char kEmpty[] = "";
    const char* chars = pattern.empty() ? kEmpty : pattern.data();
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(chars), pattern.size(), kCompileOptions, &err, &err_offset, cc);
    pcre2_compile_context_free(cc);
    if (!code_) {
        if (err == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
        throw FilterRegexError("Invalid regex '" + std::string(pattern) + "': " + error_text(err) + " at offset " +
                               std::to_string(err_offset));
    }
    // Without JIT support (or memory for it) the interpreter runs the same
    // pattern with the same results, only slower.
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() { pcre2_code_free(code_); }

bool Regex::search(std::string_view text, RegexScratch& scratch) const {
    scratch.prepare();
    static const char kEmpty[] = "";
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.empty() ? kEmpty : text.data());
    const int rc = jit_
                       ? pcre2_jit_match(code_, subject, text.size(), 0, 0, scratch.match_data_, scratch.match_context_)
                       : pcre2_match(code_, subject, text.size(), 0, 0, scratch.match_data_, scratch.match_context_);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    throw FilterRegexError("Regex match failed: pattern '" + shown_pattern(pattern_) + "': " + error_text(rc) +
                           " (the pattern backtracks too much; simplify it)");
}

RegexPtr compile(std::string_view pattern) { return std::make_shared<const Regex>(pattern); }

}  // namespace pml_regex

}  // namespace nimbrel
