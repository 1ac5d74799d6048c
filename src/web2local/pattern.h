// Regular expressions for the localizer, on PCRE2 with UTF, UCP and JIT. Every search runs
// with a match limit and a depth limit, so a page that drives a pattern into catastrophic
// backtracking costs a bounded amount of work and is reported, never hangs a conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::web2local {

// Thrown when a search hits the match or depth limit (or the JIT stack runs out).
class PatternLimitError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum PatternFlag : std::uint32_t {
    PATTERN_PLAIN = 0,
    PATTERN_CASELESS = 1u << 0,  // case-insensitive by Unicode rules
    PATTERN_DOTALL = 1u << 1,    // "." also matches a line break
};

// One match: the byte offsets of the whole match (group 0) and of each group; a group that
// took no part has offset npos.
struct PatternMatch {
    struct Span {
        std::size_t offset = std::string_view::npos;
        std::size_t length = 0;
    };
    std::vector<Span> groups;

    std::size_t begin() const { return groups[0].offset; }
    std::size_t end() const { return groups[0].offset + groups[0].length; }
    bool has(std::size_t index) const {
        return index < groups.size() && groups[index].offset != std::string_view::npos;
    }
    // The text of a group, empty when it took no part.
    std::string_view group(std::string_view subject, std::size_t index) const {
        if (!has(index)) return {};
        return subject.substr(groups[index].offset, groups[index].length);
    }
};

class Pattern {
  public:
    // Compiles the pattern; a pattern that does not compile is a programming error and throws.
    explicit Pattern(std::string_view pattern, std::uint32_t flags = PATTERN_PLAIN);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // The first match at or after `start`, or false.
    bool search(std::string_view subject, std::size_t start, PatternMatch& match) const;
    bool contains(std::string_view subject) const;
    // Every non-overlapping match, left to right.
    std::vector<PatternMatch> find_all(std::string_view subject) const;
    // Every non-overlapping match replaced by what `replacement` gives for it.
    std::string replace_all(std::string_view subject,
                            const std::function<std::string(const PatternMatch&)>& replacement,
                            std::size_t* count = nullptr) const;
    // Every match replaced by a fixed text.
    std::string replace_all(std::string_view subject, std::string_view replacement,
                            std::size_t* count = nullptr) const;

    const std::string& source() const { return source_; }

    // Limits of each search; lowered by tests.
    static void set_limits(std::uint32_t match_limit, std::uint32_t depth_limit);

  private:
    std::string source_;
    void* code_ = nullptr;  // pcre2_code*
};

}  // namespace tavrin::web2local
