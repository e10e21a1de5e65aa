#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace vesk {

// A compiled PCRE2 pattern (UTF + UCP: `\d` and `\w` accept every script; `$` outside multiline
// mode is the end of the subject only, never the place before a final line break). Immutable after
// compilation and safe to share between threads; every search uses its own match data.
class Regex {
  public:
    struct Group {
        std::size_t begin;
        std::size_t end;
    };

    // One successful match: byte offsets into the subject for the whole match (group 0) and
    // every capture group; a group that did not take part is absent.
    class Match {
      public:
        std::optional<std::string_view> group(std::size_t index) const;
        std::optional<std::string_view> named(std::string_view name) const;
        std::optional<Group> span(std::size_t index) const;
        std::size_t group_count() const { return groups_.size(); }

      private:
        friend class Regex;
        std::string_view subject_;
        std::vector<std::optional<Group>> groups_;
        const Regex* regex_ = nullptr;
    };

    // Compiles `pattern`; a syntax error becomes a message such as
    // "missing closing parenthesis at offset 3".
    static std::optional<Regex> compile(std::string_view pattern, std::string* error = nullptr);

    // The leftmost match at or after byte `start`; absent when there is none (or the subject is
    // not valid UTF-8).
    std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
    bool matches(std::string_view subject) const { return search(subject).has_value(); }

    // Names of the named groups, in the order of their group numbers.
    std::vector<std::string> group_names() const;
    std::optional<std::size_t> group_index(std::string_view name) const;
    const std::string& pattern() const { return pattern_; }

  private:
    struct Code;
    std::shared_ptr<const Code> code_;
    std::string pattern_;
};

}  // namespace vesk
