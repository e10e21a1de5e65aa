#include "ui/json_out.hpp"

#include "text/utf8.hpp"

namespace vesk::ui::detail {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy plain ASCII runs at once.
        std::size_t run = i;
        while (run < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i >= s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            out += "\\\"";
            ++i;
        } else if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c < 0x20) {
            switch (c) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
            }
            ++i;
        } else {
            // Everything beyond ASCII goes as \u escapes: an all-ASCII script is taken by the
            // web view as 8-bit text without decoding, at half the size of the UTF-16 it would
            // otherwise become, and U+2028/U+2029 cannot end a script line.
            const auto decoded = text::decode_at(s, i);
            const char32_t cp = decoded.valid ? decoded.code_point : text::kReplacement;
            auto unit = [&](unsigned u) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 15];
            };
            if (cp >= 0x10000) {
                const unsigned v = static_cast<unsigned>(cp) - 0x10000;
                unit(0xD800 + (v >> 10));
                unit(0xDC00 + (v & 0x3FF));
            } else {
                unit(static_cast<unsigned>(cp));
            }
            i += decoded.length;
        }
    }
    out += '"';
}

}  // namespace vesk::ui::detail
