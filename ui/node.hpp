#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::ui {

// What the page reports with an event: the control's value (input, change), its checked state
// (change on a check box), the key (keydown) or the dropped paths (drop).
struct Event {
    std::string type{};
    std::string value{};
    bool checked = false;
    std::string key{};
    std::vector<std::filesystem::path> paths{};
};

using Handler = std::function<void(const Event&)>;

// The page applies these synchronously, before the event travels to C++.
enum ListenerFlags : std::uint8_t {
    kNone = 0,
    kStopPropagation = 1,
    kPreventDefault = 2,
};

struct Listener {
    std::string event;
    Handler handler;
    std::uint8_t flags = kNone;
};

// One node of a rendered tree: an element, a text or an empty placeholder (rendered as a
// comment so that positional siblings keep their places while a component renders nothing).
class Node {
  public:
    enum class Kind : std::uint8_t { Element, Text, Empty };

    Kind kind = Kind::Empty;
    std::string tag;
    // A text node's text. On an element: its whole content as text (the builder keeps text here
    // while the element has no other child; an element holds text or children, never both).
    std::string text;
    std::optional<std::string> key;
    // The class attribute, kept apart from the others: nearly every element has one.
    std::string classes;
    std::vector<std::pair<std::string, std::string>> attrs;
    // DOM properties: set on the page only when the rendered value changes.
    std::optional<std::string> value;
    std::optional<bool> checked;
    bool disabled = false;
    std::vector<Listener> listeners;
    std::vector<Node> children;
    // Assigned when the tree is committed; stable for as long as the node is matched.
    std::uint32_t id = 0;
    // Runtime bookkeeping: `kept` marks a committed subtree the last diff took over as it is,
    // `memo_below` a node with a memoised subtree somewhere below it.
    bool kept = false;
    bool memo_below = false;
    // Set by Runtime::memo: this node stands for the committed subtree `reuse` (kind, tag and
    // key copied for matching), and `memo` is the cache entry that made it.
    const Node* reuse = nullptr;
    const void* memo = nullptr;

    // Builder. Each method has an lvalue and an rvalue form so that chains on temporaries move.
#define VESK_UI_BUILDER(name, params, args) \
    Node& name params& {                    \
        name##_impl args;                   \
        return *this;                       \
    }                                       \
    Node&& name params&& {                  \
        name##_impl args;                   \
        return std::move(*this);            \
    }
    VESK_UI_BUILDER(cls, (std::string_view c), (c))
    VESK_UI_BUILDER(attr, (std::string_view name, std::string_view v), (name, v))
    VESK_UI_BUILDER(style, (std::string_view s), (s))
    VESK_UI_BUILDER(key_as, (std::string k), (std::move(k)))
    VESK_UI_BUILDER(val, (std::string v), (std::move(v)))
    VESK_UI_BUILDER(check, (bool c), (c))
    VESK_UI_BUILDER(disable, (bool d), (d))
    VESK_UI_BUILDER(on, (std::string event, Handler h, std::uint8_t flags = kNone),
                    (std::move(event), std::move(h), flags))
    VESK_UI_BUILDER(on_click, (std::function<void()> h, std::uint8_t flags = kNone),
                    (std::move(h), flags))
    VESK_UI_BUILDER(child, (Node n), (std::move(n)))
    VESK_UI_BUILDER(children_from, (std::vector<Node> ns), (std::move(ns)))
    VESK_UI_BUILDER(add_text, (std::string_view t), (t))
#undef VESK_UI_BUILDER

    bool is_element() const {
        return kind == Kind::Element;
    }
    // The value of an attribute, class and style included.
    const std::string* attribute(std::string_view name) const;
    bool has_class(std::string_view c) const;
    const Listener* listener(std::string_view event) const;
    // The concatenated text of every text node below this one.
    std::string text_content() const;

  private:
    void cls_impl(std::string_view c);
    void attr_impl(std::string_view name, std::string_view v);
    void style_impl(std::string_view s) {
        attr_impl("style", s);
    }
    void key_as_impl(std::string k) {
        key = std::move(k);
    }
    void val_impl(std::string v) {
        value = std::move(v);
    }
    void check_impl(bool c) {
        checked = c;
    }
    void disable_impl(bool d) {
        disabled = d;
    }
    void on_impl(std::string event, Handler h, std::uint8_t flags);
    void on_click_impl(std::function<void()> h, std::uint8_t flags);
    void child_impl(Node n);
    void children_from_impl(std::vector<Node> ns);
    void add_text_impl(std::string_view t);
};

// An element with the given tag and, when not empty, class.
Node el(std::string_view tag, std::string_view cls = {});
Node text(std::string_view t);
// Renders nothing; keeps its place among its siblings.
Node empty();

// A Material Icons glyph by ligature name at a pixel size (the page's icon font, class "ms").
Node icon(std::string_view name, int px);

// A handler that does nothing but lets its listener flags act (stopPropagation on a row inside a
// clickable row, preventDefault on a drop zone's dragover).
Handler noop_handler();

}  // namespace vesk::ui
