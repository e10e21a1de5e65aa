/*
 * Parses JSON text into an ordered_json through nlohmann's SAX interface, and supplies uniformly
 * worded errors and typed reads on top. `parse` drives a DomBuilder. Each scalar event places a
 * value at the current position, while each container event places the container and pushes a
 * pointer to it. `key` appends an empty member to the open object and points `member_` at it, so
 * the next value lands there. The first error recorded through `fail` wins over the parser's own
 * verdict. The `get_*` helpers check the type before converting and report mismatches with
 * `invalid_type` or `invalid_value`.
 */
#include "engine/json_strict.hpp"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>
#include <vector>

namespace vesk::json_strict {

namespace {

// Builds the document in one pass. Members go straight to the end of their object (the ordered
// map's own insert searches the whole object, quadratic for large maps); repeated keys are
// caught with one hash set per open object.
class DomBuilder {
  public:
    // The builder writes into the caller's `root` and keeps pointers into its tree, so `root` must
    // outlive the parse.
    explicit DomBuilder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
    // The number's source text is ignored; only the parsed double is stored.
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return put(Json(value));
    }
    bool string(Json::string_t& value) { return put(Json(std::move(value))); }
    // Returning false after recording the error stops the parse.
    bool binary(Json::binary_t&) { return fail(Error::Json("binary values are not JSON text")); }

    // The size hint is unused. One key set is pushed per object, so `keys_` stays in step with the
    // open objects.
    bool start_object(std::size_t) {
        if (!open(Json::object())) return false;
        keys_.emplace_back();
        return true;
    }
    bool key(Json::string_t& key) {
        // The set belongs to the innermost open object, so the same key in sibling or nested
        // objects is accepted. A second "a" in one object fails with "duplicate field `a`".
        if (!keys_.back().insert(key).second) return fail(duplicate_field(key));
        auto& members = stack_.back()->get_ref<Json::object_t&>();
        members.emplace_back(std::move(key), nullptr);
        // The member starts as null and is filled by `place`. The pointer stays valid because this
        // object gains no new member until its value is placed and any container value is closed.
        member_ = &members.back().second;
        return true;
    }
    bool end_object() {
        // Both stacks are popped together, which keeps each key set paired with its object.
        keys_.pop_back();
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    // The position and token arguments are unused; `syntax_error` strips the library tag from the
    // message.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fail(syntax_error(e));
    }

    std::optional<Error>& error() { return error_; }

  private:
    // Returns the address where the value now lives, so `open` can push it. With no open container
    // the value becomes the root; under an array it is appended; under an object it fills the
    // member prepared by `key`.
    Json* place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        // The check counts open containers, so opening a 33rd nested level fails with "nested
        // deeper than 32 levels".
        if (stack_.size() >= kMaxDepth)
            return fail(Error::Json(fmt::format("nested deeper than {} levels", kMaxDepth)));
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool fail(Error error) {
        // Only the first error is kept; later failures still return false so the parse stops.
        if (!error_) error_ = std::move(error);
        return false;
    }

    Json& root_;
    std::vector<Json*> stack_;
    std::vector<std::unordered_set<std::string>> keys_;
    Json* member_ = nullptr;
    std::optional<Error> error_;
};

}  // namespace

Result<Json> parse(std::string_view text) {
    Json root;
    DomBuilder builder(root);
    // `sax_parse` returns false both when a callback returned false and on malformed text.
    const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
    // The recorded error is checked first, so duplicate, depth and syntax messages take priority
    // over the generic one.
    if (builder.error()) return std::move(*builder.error());
    if (!ok) return Error::Json("invalid JSON");
    return root;
}

std::string describe(const Json& value) {
    // Strings are dumped with their quotes and escapes, so "a" reads as string "a"; kinds with no
    // case here, such as binary, read as "value".
    switch (value.type()) {
        case Json::value_t::string:
            return fmt::format("string {}", value.dump());
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.dump());
        case Json::value_t::null:
            return "null";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Error syntax_error(const nlohmann::detail::exception& e) {
    std::string message = e.what();
    // The message stays whole unless it starts with "[json.exception" and contains "] "; otherwise
    // everything up to and including the first "] " is removed.
    if (auto pos = message.find("] ");
        message.starts_with("[json.exception") && pos != std::string::npos)
        message.erase(0, pos + 2);
    return Error::Json(std::move(message));
}

Error invalid_type(const Json& value, std::string_view expected) {
    return Error::Json(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error invalid_value(const Json& value, std::string_view expected) {
    return Error::Json(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return Error::Json(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view field) {
    return Error::Json(fmt::format("missing field `{}`", field));
}

Error duplicate_field(std::string_view field) {
    return Error::Json(fmt::format("duplicate field `{}`", field));
}

Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
    // Names keep the given order, each in backticks and separated by ", ". An empty list leaves
    // nothing after "one of ".
    std::string list;
    for (auto name : expected) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", name);
    }
    return Error::Json(fmt::format("unknown variant `{}`, expected one of {}", variant, list));
}

Result<std::string> get_string(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<bool> get_bool(const Json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Result<std::uint64_t> get_unsigned(const Json& value, std::uint64_t max,
                                   std::string_view type_name) {
    // This test accepts both signed and unsigned integers, and rejects a float such as 1.0 as a
    // wrong type.
    if (!value.is_number_integer()) return invalid_type(value, type_name);
    // Only a signed value can be negative. For example, -1 with "u32" gives "invalid value:
    // integer `-1`, expected u32".
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return invalid_value(value, type_name);
    auto n = value.get<std::uint64_t>();
    // For example, 4294967296 against a max of 4294967295 is an invalid value.
    if (n > max) return invalid_value(value, type_name);
    return n;
}

}  // namespace vesk::json_strict
