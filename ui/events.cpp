/*
 * Turns one JSON message from the page runtime into a PageMessage, or nothing when it is
 * oversized, not an object, of an unknown type or has a field of the wrong type. A hello carries
 * only its type; an event needs a node id and an event name, and may carry a sequence number,
 * value, checked state, key and dropped paths.
 */
#include "ui/events.hpp"

#include <nlohmann/json.hpp>

namespace vesk::ui {

namespace {
// Far above any real event (a drop of many paths); beyond it the page is misbehaving.
constexpr std::size_t kMaxMessage = 8 * 1024 * 1024;
// Caps the paths array of a drop; a longer array rejects the message.
constexpr std::size_t kMaxPaths = 100000;
}  // namespace

std::optional<PageMessage> parse_page_message(std::string_view json) {
    if (json.size() > kMaxMessage) return std::nullopt;
    auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto type = doc.find("type");
    if (type == doc.end() || !type->is_string()) return std::nullopt;

    PageMessage msg;
    if (*type == "hello") {
        msg.type = PageMessage::Type::Hello;
        return msg;
    }
    if (*type != "event") return std::nullopt;
    msg.type = PageMessage::Type::Event;

    auto node = doc.find("node");
    auto event = doc.find("event");
    if (node == doc.end() || !node->is_number_unsigned() || event == doc.end() ||
        !event->is_string())
        return std::nullopt;
    auto id = node->get<std::uint64_t>();
    // Id 0 and ids that do not fit 32 bits are refused.
    if (id == 0 || id > UINT32_MAX) return std::nullopt;
    msg.node = static_cast<std::uint32_t>(id);
    msg.event.type = event->get<std::string>();
    // Optional fields keep their defaults when absent, but a present field of the wrong type
    // rejects the whole message.
    if (auto s = doc.find("s"); s != doc.end()) {
        if (!s->is_number_unsigned()) return std::nullopt;
        msg.seq = s->get<std::uint64_t>();
    }
    if (auto v = doc.find("value"); v != doc.end()) {
        if (!v->is_string()) return std::nullopt;
        msg.event.value = v->get<std::string>();
    }
    if (auto c = doc.find("checked"); c != doc.end()) {
        if (!c->is_boolean()) return std::nullopt;
        msg.event.checked = c->get<bool>();
    }
    if (auto k = doc.find("key"); k != doc.end()) {
        if (!k->is_string()) return std::nullopt;
        msg.event.key = k->get<std::string>();
    }
    if (auto p = doc.find("paths"); p != doc.end()) {
        if (!p->is_array() || p->size() > kMaxPaths) return std::nullopt;
        for (const auto& path : *p) {
            if (!path.is_string()) return std::nullopt;
            msg.event.paths.emplace_back(path.get<std::string>());
        }
    }
    return msg;
}

}  // namespace vesk::ui
