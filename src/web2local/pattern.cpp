#include "web2local/pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>

#include "base/utf8.h"

namespace tavrin::web2local {
namespace {

std::atomic<std::uint32_t> match_limit{20'000'000};
std::atomic<std::uint32_t> depth_limit{100'000};

// The match context and JIT stack of one thread; patterns are shared, these are not.
struct ThreadMatchResources {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;

    ThreadMatchResources() {
        context = pcre2_match_context_create(nullptr);
        jit_stack = pcre2_jit_stack_create(64 * 1024, 16 * 1024 * 1024, nullptr);
        pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    ~ThreadMatchResources() {
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
    }
};

pcre2_match_context* thread_match_context() {
    thread_local ThreadMatchResources resources;
    pcre2_set_match_limit(resources.context, match_limit.load());
    pcre2_set_depth_limit(resources.context, depth_limit.load());
    return resources.context;
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(code, buffer, sizeof buffer);
    return reinterpret_cast<const char*>(buffer);
}

}  // namespace

Pattern::Pattern(std::string_view pattern, std::uint32_t flags) : source_(pattern) {
    // Page text may hold broken UTF-8; such bytes never match instead of failing the search.
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & PATTERN_CASELESS) options |= PCRE2_CASELESS;
    if (flags & PATTERN_DOTALL) options |= PCRE2_DOTALL;
    pcre2_compile_context* compile_context = pcre2_compile_context_create(nullptr);
    // Only "\n" ends a line, so "." without DOTALL stops at a line feed and nowhere else.
    pcre2_set_newline(compile_context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                               &error_offset, compile_context);
    pcre2_compile_context_free(compile_context);
    if (code == nullptr) {
        throw std::logic_error("pattern does not compile: " + source_ + ": " + error_text(error));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    code_ = code;
}

Pattern::~Pattern() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

void Pattern::set_limits(std::uint32_t match, std::uint32_t depth) {
    match_limit = match;
    depth_limit = depth;
}

bool Pattern::search(std::string_view subject, std::size_t start, PatternMatch& match) const {
    auto* code = static_cast<pcre2_code*>(code_);
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
        pcre2_match_data_create_from_pattern(code, nullptr));
    // An empty view may carry a null pointer, which PCRE2 refuses even with length 0.
    const char* bytes = subject.data() != nullptr ? subject.data() : "";
    const int result = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(bytes), subject.size(), start, 0,
                                   data.get(), thread_match_context());
    if (result == PCRE2_ERROR_NOMATCH) return false;
    if (result < 0) {
        if (result == PCRE2_ERROR_MATCHLIMIT || result == PCRE2_ERROR_DEPTHLIMIT ||
            result == PCRE2_ERROR_HEAPLIMIT || result == PCRE2_ERROR_JIT_STACKLIMIT) {
            throw PatternLimitError(error_text(result));
        }
        // Any other failure (a start offset inside a character, for instance) counts as no match.
        return false;
    }
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    match.groups.assign(pairs, {});
    for (std::uint32_t index = 0; index < pairs; ++index) {
        if (static_cast<int>(index) >= result || ovector[2 * index] == PCRE2_UNSET) continue;
        match.groups[index] = {ovector[2 * index], ovector[2 * index + 1] - ovector[2 * index]};
    }
    return true;
}

bool Pattern::contains(std::string_view subject) const {
    PatternMatch match;
    return search(subject, 0, match);
}

namespace {

// After an empty match the next search starts one character further on.
std::size_t next_start(std::string_view subject, const PatternMatch& match) {
    if (match.groups[0].length > 0) return match.end();
    std::size_t next = match.end() + 1;
    while (next < subject.size() && is_continuation_byte(subject[next])) ++next;
    return next;
}

}  // namespace

std::vector<PatternMatch> Pattern::find_all(std::string_view subject) const {
    std::vector<PatternMatch> matches;
    std::size_t start = 0;
    PatternMatch match;
    while (start <= subject.size() && search(subject, start, match)) {
        matches.push_back(match);
        start = next_start(subject, match);
    }
    return matches;
}

std::string Pattern::replace_all(std::string_view subject,
                                 const std::function<std::string(const PatternMatch&)>& replacement,
                                 std::size_t* count) const {
    std::string result;
    std::size_t copied = 0;
    std::size_t start = 0;
    std::size_t replaced = 0;
    PatternMatch match;
    while (start <= subject.size() && search(subject, start, match)) {
        // The result is about as long as the subject: one allocation instead of a chain of
        // doubling copies (only the pages written count as memory).
        if (replaced == 0) result.reserve(subject.size() + subject.size() / 8);
        result.append(subject.substr(copied, match.begin() - copied));
        result += replacement(match);
        copied = match.end();
        ++replaced;
        start = next_start(subject, match);
    }
    if (count != nullptr) *count = replaced;
    if (replaced == 0) return std::string(subject);
    result.append(subject.substr(copied));
    return result;
}

std::string Pattern::replace_all(std::string_view subject, std::string_view replacement,
                                 std::size_t* count) const {
    return replace_all(
        subject, [&](const PatternMatch&) { return std::string(replacement); }, count);
}

}  // namespace tavrin::web2local
