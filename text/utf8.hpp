#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 and Unicode text as every layer needs it. Bytes that are not UTF-8 follow one rule
// everywhere: each maximal ill-formed subpart (the longest start of a well-formed sequence, or
// else a single byte) counts as one character, read as U+FFFD.
namespace vesk::text {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// One character read from UTF-8.
struct Decoded {
    char32_t code_point = kReplacement;  // U+FFFD for an ill-formed subpart
    std::size_t length = 0;              // bytes taken, at least 1 (0 only at the end)
    bool valid = false;
};

// The character starting at `pos` (< text.size()).
Decoded decode_at(std::string_view text, std::size_t pos);

// Every character of `text`.
std::vector<char32_t> decode(std::string_view text);

// Whether `bytes` are well-formed UTF-8.
bool is_valid(std::string_view bytes);

// The offset of the first byte that breaks well-formed UTF-8 (`bytes.size()` when the text ends
// inside a sequence), or npos when there is none.
std::size_t invalid_at(std::string_view bytes);

// Display text: `bytes` with each ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Appends the UTF-8 form of `code_point` (a surrogate or a value above U+10FFFF as U+FFFD).
void append(std::string& out, char32_t code_point);
std::string encode(char32_t code_point);

// Byte offsets of every character start, then text.size().
std::vector<std::size_t> boundaries(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// `text` without White_Space characters at either end.
std::string_view trim(std::string_view text);

// The pieces between the occurrences of `delimiter` (not empty), empty pieces included.
std::vector<std::string_view> split(std::string_view text, std::string_view delimiter);

// Every occurrence of `from` (not empty), left to right; inserted text is not scanned again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace vesk::text
