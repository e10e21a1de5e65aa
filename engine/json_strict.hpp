#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/error.hpp"

// Building blocks for the strict readers of the files and database columns the engine owns.
// Failures are `Error::Json` with texts in one style: "missing field `x`",
// "invalid type: string \"a\", expected u32", "duplicate field `x`".
namespace vesk::json_strict {

using Json = nlohmann::ordered_json;

// The deepest nesting any of our files needs, with room to spare; deeper text is refused
// before it costs memory.
inline constexpr std::size_t kMaxDepth = 32;

// Parses a JSON document in time and memory linear in its size; a key given twice in one
// object, and nesting deeper than `kMaxDepth`, are errors.
Result<Json> parse(std::string_view text);

// How a value is named in an "invalid type" message: `string "a"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Json& value);

// The parser's own message without the library's "[json.exception.parse_error.101] " tag.
Error syntax_error(const nlohmann::detail::exception& e);

Error invalid_type(const Json& value, std::string_view expected);
Error invalid_value(const Json& value, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view field);
Error duplicate_field(std::string_view field);
Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected);

// Typed reads of one value; `expected` names the wanted type in the error.
Result<std::string> get_string(const Json& value);
Result<bool> get_bool(const Json& value);
// An integer in [0, max]; `type_name` such as "u32" or "u64".
Result<std::uint64_t> get_unsigned(const Json& value, std::uint64_t max,
                                   std::string_view type_name);

}  // namespace vesk::json_strict
