#include "engine/paths.hpp"

#include <cstdint>

namespace vesk::paths {

namespace {

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x <=> y;
    }
    return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering compare_components(const std::filesystem::path& a,
                                        const std::filesystem::path& b) {
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        auto order = compare_bytes(ia->native(), ib->native());
        if (order != 0) return order;
    }
    if (ia == a.end())
        return ib == b.end() ? std::strong_ordering::equal : std::strong_ordering::less;
    return std::strong_ordering::greater;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return compare_components(a, b) == 0;
}

std::string lossy_utf8(std::string_view bytes) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte (this excludes
        // overlong forms, surrogates and values above U+10FFFF).
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // Consume the longest valid prefix; an incomplete one is replaced by a single U+FFFD.
        std::size_t taken = 1;
        while (taken < length && i + taken < size) {
            const auto c = static_cast<unsigned char>(bytes[i + taken]);
            const unsigned char lo = taken == 1 ? low : 0x80;
            const unsigned char hi = taken == 1 ? high : 0xBF;
            if (c < lo || c > hi) break;
            ++taken;
        }
        if (taken == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += replacement;
        }
        i += taken;
    }
    return out;
}

std::string display(const std::filesystem::path& path) {
    return lossy_utf8(path.native());
}

}  // namespace vesk::paths
