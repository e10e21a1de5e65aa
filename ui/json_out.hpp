#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::ui::detail {

// Appends `s` as an all-ASCII JSON string literal. Invalid UTF-8 becomes U+FFFD, so the batch
// is always valid JSON (and valid JavaScript) whatever bytes a file name held.
void append_json_string(std::string& out, std::string_view s);

inline void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    out.append(p, buf + sizeof buf);
}

}  // namespace vesk::ui::detail
