/*
 * Serializes a rollback history, or one rollback record, to pretty-printed JSON by appending
 * straight to one output string. Each `to_json` entry point builds a Writer over a local string.
 * `history` writes the runs array and calls `record` for each run, and `record` calls `entry` for
 * each entry. `member` writes indented keys, while `text` and `path` check UTF-8 before `escaped`
 * writes the quoted value. The first invalid string stops the walk with an error, and the partly
 * written text is then discarded.
 */
#include "engine/journal_writer.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <string_view>

#include "text/utf8.hpp"

namespace vesk::rollback {

namespace {

// Writes the journal text straight from the records: one pass, no document in between.
class Writer {
  public:
    // Only a reference is held, so `out` must outlive the Writer; text is only ever appended,
    // never cleared.
    explicit Writer(std::string& out) : out_(out) {}

    // With no runs the result is "{\n  \"runs\": []\n}"; otherwise each run gets its own line at
    // indent 4.
    Result<void> history(const RollbackHistory& history) {
        out_ += "{\n  \"runs\": ";
        if (history.runs.empty()) {
            out_ += "[]";
        } else {
            out_ += "[\n";
            for (std::size_t i = 0; i < history.runs.size(); ++i) {
                // `record` expects its opening brace to be already indented, so the four spaces go
                // here, while `entry` indents itself.
                out_.append(4, ' ');
                if (auto ok = record(history.runs[i], 4); !ok) return ok;
                // `i + 1 < size` holds for every run but the last: with 3 runs, indices 0 and 1
                // get ",\n" and index 2 gets "\n".
                out_ += i + 1 < history.runs.size() ? ",\n" : "\n";
            }
            out_ += "  ]";
        }
        out_ += "\n}";
        return {};
    }

    // A run whose opening brace is already placed, its members `indent` + 2 deep.
    Result<void> record(const RollbackRecord& record, std::size_t indent) {
        out_ += "{\n";
        member(indent + 2, "created_utc");
        if (auto ok = text(record.created_utc); !ok) return ok;
        out_ += ",\n";
        member(indent + 2, "operation");
        if (auto ok = text(record.operation); !ok) return ok;
        out_ += ",\n";
        member(indent + 2, "entries");
        if (record.entries.empty()) {
            out_ += "[]";
        } else {
            out_ += "[\n";
            for (std::size_t i = 0; i < record.entries.size(); ++i) {
                if (auto ok = entry(record.entries[i], indent + 4); !ok) return ok;
                out_ += i + 1 < record.entries.size() ? ",\n" : "\n";
            }
            // The closing bracket lines up with the "entries" key at indent + 2, while the entries
            // themselves sit at indent + 4.
            out_.append(indent + 2, ' ');
            out_ += "]";
        }
        out_ += "\n";
        // At indent 0, the single-record form, the text ends in "}" with no line break after it.
        out_.append(indent, ' ');
        out_ += "}";
        return {};
    }

  private:
    Result<void> entry(const RollbackEntry& entry, std::size_t indent) {
        out_.append(indent, ' ');
        out_ += "{\n";
        member(indent + 2, "original_path");
        if (auto ok = path(entry.original_path); !ok) return ok;
        out_ += ",\n";
        member(indent + 2, "new_path");
        if (auto ok = path(entry.new_path); !ok) return ok;
        out_ += ",\n";
        member(indent + 2, "status");
        out_ += '"';
        // The status name goes between quotes as it is, without passing through `escaped`.
        out_ += status_name(entry.status);
        out_ += '"';
        // An absent error writes no key at all, which leaves "status" as the last member.
        if (entry.error) {
            out_ += ",\n";
            member(indent + 2, "error");
            if (auto ok = text(*entry.error); !ok) return ok;
        }
        out_ += "\n";
        out_.append(indent, ' ');
        out_ += "}";
        return {};
    }

    // Writes `"key": ` at the given indent; the caller appends the value on the same line.
    void member(std::size_t indent, std::string_view key) {
        out_.append(indent, ' ');
        out_ += '"';
        out_ += key;
        out_ += "\": ";
    }

    Result<void> path(std::string_view path) {
        if (vesk::text::invalid_at(path) != std::string_view::npos)
            return Error::Json("path contains invalid UTF-8 characters");
        escaped(path);
        return {};
    }

    Result<void> text(std::string_view value) {
        if (auto at = vesk::text::invalid_at(value); at != std::string_view::npos) {
            // When the index equals the size, no byte exists there and 0x00 is reported. For
            // example, index 3 holding 0xFF gives "invalid UTF-8 byte at index 3: 0xFF".
            const auto byte = at < value.size() ? static_cast<unsigned char>(value[at]) : 0u;
            return Error::Json(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", at, byte));
        }
        escaped(value);
        return {};
    }

    // The minimal escapes: quotation mark, backslash and control characters.
    void escaped(std::string_view value) {
        // `plain` marks the start of the pending run of bytes that need no escape. Bytes of 0x80
        // and above pass through unchanged.
        out_ += '"';
        std::size_t plain = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            // Flushes bytes plain..i-1 before byte i is escaped. For `a"b`, step i=1 appends "a"
            // and sets plain to 2.
            out_.append(value, plain, i - plain);
            plain = i + 1;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    out_ += fmt::format("\\u{:04x}", c);
            }
        }
        // Appends whatever follows the last escape; for a value with no escapes this is the whole
        // value.
        out_.append(value, plain, value.size() - plain);
        out_ += '"';
    }

    std::string& out_;
};

}  // namespace

// `out` is returned only on success, so a failure leaves no partial text for the caller.
Result<std::string> to_json(const RollbackHistory& history) {
    std::string out;
    Writer writer(out);
    if (auto ok = writer.history(history); !ok) return std::move(ok).error();
    return out;
}

Result<std::string> to_json(const RollbackRecord& record) {
    std::string out;
    Writer writer(out);
    if (auto ok = writer.record(record, 0); !ok) return std::move(ok).error();
    return out;
}

}  // namespace vesk::rollback
