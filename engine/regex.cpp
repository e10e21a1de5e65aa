/*
 * Wraps PCRE2 for UTF-8 patterns. `compile` produces a `Regex` whose compiled code is shared among
 * copies through a `shared_ptr` holder that frees it with the last copy. `search` runs one match
 * and records the byte offsets of every capture group. A `Match` returns groups as views into the
 * searched subject. A `Match` keeps a view of the subject and a pointer to its `Regex`, so both
 * must outlive it while `group` or `named` is used.
 */
#include "engine/regex.hpp"

// Must be defined before `pcre2.h` is included to select the 8-bit code-unit API that works on
// `std::string_view` bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>

namespace vesk {

struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

namespace {

// Match data sized from the pattern's capture count and freed when it leaves scope; copying is
// deleted so it is freed only once.
struct MatchData {
    pcre2_match_data* data;
    explicit MatchData(const pcre2_code* code)
        : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
};

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    // A negative return means the code is unknown or the buffer is too small; otherwise it is the
    // message length in code units.
    int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (n < 0) return "unknown regular expression error";
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern, std::string* error) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
    if (compiled == nullptr) {
        // `offset` is the position in the pattern where compilation stopped.
        if (error) *error = error_text(code) + " at offset " + std::to_string(offset);
        return std::nullopt;
    }
    Regex regex;
    auto holder = std::make_shared<Code>();
    holder->code = compiled;
    regex.code_ = std::move(holder);
    regex.pattern_ = std::string(pattern);
    return regex;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
    // A `Regex` without compiled code finds nothing, and neither does a start past the end; a
    // start equal to the size can still give an empty match.
    if (!code_ || start > subject.size()) return std::nullopt;
    MatchData md(code_->code);
    if (md.data == nullptr) return std::nullopt;
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         start, 0, md.data, nullptr);
    // A negative return covers both "no match" and a matching error; both give no result.
    if (rc < 0) return std::nullopt;
    uint32_t pairs = pcre2_get_ovector_count(md.data);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    Match m;
    m.subject_ = subject;
    m.regex_ = this;
    // Groups that took no part in the match are skipped below and keep their default value.
    m.groups_.resize(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
        if (ov[2 * i] == PCRE2_UNSET || ov[2 * i + 1] == PCRE2_UNSET) continue;
        m.groups_[i] = Group{ov[2 * i], ov[2 * i + 1]};
    }
    return m;
}

std::vector<std::string> Regex::group_names() const {
    std::vector<std::string> names;
    if (!code_) return names;
    uint32_t count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code_->code, PCRE2_INFO_NAMECOUNT, &count);
    pcre2_pattern_info(code_->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code_->code, PCRE2_INFO_NAMETABLE, &table);
    std::vector<std::pair<int, std::string>> numbered;
    for (uint32_t i = 0; i < count; ++i) {
        PCRE2_SPTR entry = table + i * entry_size;
        // Each name-table entry begins with the group number as two big-endian bytes, followed by
        // the zero-terminated name.
        int number = (entry[0] << 8) | entry[1];
        numbered.emplace_back(number, reinterpret_cast<const char*>(entry + 2));
    }
    // PCRE2 orders the table by name; sorting by number returns the names in group order.
    std::sort(numbered.begin(), numbered.end());
    for (auto& [_, name] : numbered) names.push_back(std::move(name));
    return names;
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
    if (!code_) return std::nullopt;
    // PCRE2 needs a zero-terminated name, which a `string_view` does not guarantee.
    std::string key(name);
    int n =
        pcre2_substring_number_from_name(code_->code, reinterpret_cast<PCRE2_SPTR>(key.c_str()));
    if (n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
}

std::optional<Regex::Group> Regex::Match::span(std::size_t index) const {
    if (index >= groups_.size()) return std::nullopt;
    return groups_[index];
}

std::optional<std::string_view> Regex::Match::group(std::size_t index) const {
    auto g = span(index);
    if (!g) return std::nullopt;
    // `begin` and `end` are byte offsets into the subject, so the view is valid only while the
    // subject is.
    return subject_.substr(g->begin, g->end - g->begin);
}

std::optional<std::string_view> Regex::Match::named(std::string_view name) const {
    if (regex_ == nullptr) return std::nullopt;
    auto index = regex_->group_index(name);
    if (!index) return std::nullopt;
    return group(*index);
}

}  // namespace vesk
