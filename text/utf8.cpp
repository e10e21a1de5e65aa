/*
 * Reads, checks, repairs and writes UTF-8, and offers a few string helpers built on it. decode_at
 * is the single decoder: decode, invalid_at, lossy, boundaries and trim all walk the text through
 * it, so each ill-formed subpart is measured the same way everywhere. sequence_of gives decode_at
 * the expected length and the allowed second-byte range for a lead byte, and invalid_at reuses it
 * to tell a bad lead from a broken tail. append and encode go the other way, and split and
 * replace_all work on raw bytes without decoding.
 */
#include "text/utf8.hpp"

#include <utility>

namespace vesk::text {

namespace {

// What a byte of 0x80 or above starts: the length of the sequence (0 when it starts none) and
// the range of its second byte, which rules out overlong forms, surrogates and values above
// U+10FFFF.
struct Sequence {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

// Continuation bytes 0x80–0xBF, 0xC0, 0xC1 and 0xF5–0xFF keep length 0. Only four leads narrow the
// second byte: E0 to A0–BF, ED to 80–9F, F0 to 90–BF and F4 to 80–8F.
Sequence sequence_of(unsigned char lead) {
    Sequence s;
    if (lead >= 0xC2 && lead <= 0xDF) {
        s.length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        s.length = 3;
        if (lead == 0xE0) s.low = 0xA0;
        if (lead == 0xED) s.high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        s.length = 4;
        if (lead == 0xF0) s.low = 0x90;
        if (lead == 0xF4) s.high = 0x8F;
    }
    return s;
}

}  // namespace

// Needs pos < text.size(). Example: E2 82 AC gives length 3 and the range 80–BF, value 0x2, then
// 0x82, then 0x20AC, so the result is {U+20AC, 3, true}.
Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};
    const auto [length, low, high] = sequence_of(lead);
    if (length == 0) return {kReplacement, 1, false};
    // The lead keeps 7 − length bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    char32_t value = lead & (0x7F >> length);
    std::size_t taken = 1;
    while (taken < length && pos + taken < text.size()) {
        const unsigned char c = byte(pos + taken);
        // Only the second byte is checked against the narrowed range; later bytes need only be
        // continuation bytes.
        if (c < (taken == 1 ? low : 0x80) || c > (taken == 1 ? high : 0xBF)) break;
        value = (value << 6) | (c & 0x3F);
        ++taken;
    }
    // taken counts the lead plus the good continuation bytes, which is the maximal subpart. For E2
    // 82 'A', taken is 2, so the caller resumes at 'A' and does not lose it.
    if (taken < length) return {kReplacement, taken, false};
    return {value, length, true};
}

// Each ASCII byte or ill-formed subpart yields one element, so text.size() is an upper bound for
// the reserve.
std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        out.push_back(d.code_point);
        i += d.length;
    }
    return out;
}

bool is_valid(std::string_view bytes) {
    return invalid_at(bytes) == std::string_view::npos;
}

std::size_t invalid_at(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // most text: no call per byte
            ++i;
            continue;
        }
        const auto d = decode_at(bytes, i);
        if (!d.valid) {
            // A byte that starts no sequence breaks the text itself; otherwise the byte after
            // the well-formed start does (or the end of the text).
            const auto lead = static_cast<unsigned char>(bytes[i]);
            // For E0 80 the second byte is out of range, so the offset is i + 1. For E2 82 at the
            // very end, it is i + 2, which equals bytes.size().
            return sequence_of(lead).length == 0 ? i : i + d.length;
        }
        i += d.length;
    }
    return std::string_view::npos;
}

// Well-formed sequences are copied byte for byte rather than decoded and re-encoded; only
// ill-formed subparts become the three replacement bytes.
std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, nearly every text we see, are taken whole.
        std::size_t ascii = i;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
        if (ascii > i) {
            out.append(bytes.substr(i, ascii - i));
            i = ascii;
            continue;
        }
        const auto d = decode_at(bytes, i);
        if (d.valid)
            out.append(bytes.substr(i, d.length));
        else
            out += kReplacementUtf8;
        i += d.length;
    }
    return out;
}

void append(std::string& out, char32_t c) {
    // U+20AC takes the three-byte branch: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, which gives E2 82 AC.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode(char32_t code_point) {
    std::string out;
    append(out, code_point);
    return out;
}

std::vector<std::size_t> boundaries(std::string_view text) {
    std::vector<std::size_t> bounds;
    // The step is the decoded length, so an ill-formed subpart is one step. "a" E2 82 gives {0, 1,
    // 3}.
    for (std::size_t i = 0; i < text.size(); i += decode_at(text, i).length) bounds.push_back(i);
    bounds.push_back(text.size());
    return bounds;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    const auto bounds = boundaries(text);
    std::size_t first = 0;
    // last indexes the final entry, which is text.size(), so white(last − 1) tests the last
    // character. For empty text, first and last are both 0 and an empty view is returned.
    std::size_t last = bounds.size() - 1;
    auto white = [&](std::size_t k) {
        const auto d = decode_at(text, bounds[k]);
        // Ill-formed bytes decode as U+FFFD with valid false, so they are never trimmed.
        return d.valid && is_white_space(d.code_point);
    };
    while (first < last && white(first)) ++first;
    while (last > first && white(last - 1)) --last;
    return text.substr(bounds[first], bounds[last] - bounds[first]);
}

// "a,,b" on "," gives "a", "", "b", and a trailing delimiter gives a trailing empty piece. With an
// empty delimiter or an empty text there is exactly one piece.
std::vector<std::string_view> split(std::string_view text, std::string_view delimiter) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos =
            delimiter.empty() ? std::string_view::npos : text.find(delimiter, start);
        if (pos == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, pos - start));
        start = pos + delimiter.size();
    }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t start = 0;
    for (std::size_t pos; (pos = text.find(from, start)) != std::string::npos;
         start = pos + from.size()) {
        out.append(text, start, pos - start);
        out.append(to);
    }
    // Each match moves start past it, which is at least one byte because from is not empty, so
    // start is still 0 only when nothing matched. In that case text is left untouched and out is
    // discarded.
    if (start == 0) return;
    out.append(text, start);
    text = std::move(out);
}

}  // namespace vesk::text
