#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ui/node.hpp"

namespace vesk::ui {

// A message from the page runtime.
struct PageMessage {
    enum class Type { Hello, Event };
    Type type = Type::Hello;
    std::uint64_t seq = 0;
    std::uint32_t node = 0;
    Event event;
};

// Reads one page message; anything malformed, oversized or of an unknown type gives nothing.
std::optional<PageMessage> parse_page_message(std::string_view json);

}  // namespace vesk::ui
