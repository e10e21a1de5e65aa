/*
 * Implements the Node builder and its queries: builder methods add classes, attributes, listeners,
 * text and children in place, and the queries read them back. An element keeps its text in text
 * until it gets another child; spill_text then moves that text into a leading text child, so an
 * element never holds both.
 */
#include "ui/node.hpp"

#include <fmt/format.h>

namespace vesk::ui {

const std::string* Node::attribute(std::string_view name) const {
    // Class lives in classes, not attrs; an empty class list reads as no attribute.
    if (name == "class") return classes.empty() ? nullptr : &classes;
    for (const auto& [n, v] : attrs)
        if (n == name) return &v;
    return nullptr;
}

bool Node::has_class(std::string_view c) const {
    const std::string* classes = attribute("class");
    if (!classes || c.empty()) return false;
    std::string_view rest = *classes;
    // Splits on spaces and compares whole tokens: in "card  open", "open" matches and "ope" does
    // not.
    while (!rest.empty()) {
        auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto end = rest.find(' ');
        if (rest.substr(0, end) == c) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return false;
}

const Listener* Node::listener(std::string_view event) const {
    for (const auto& l : listeners)
        if (l.event == event) return &l;
    return nullptr;
}

// Includes an element's own text as well as its text nodes, in document order.
static void collect_text(const Node& n, std::string& out) {
    out += n.text;
    for (const auto& c : n.children) collect_text(c, out);
}

std::string Node::text_content() const {
    std::string out;
    collect_text(*this, out);
    return out;
}

void Node::cls_impl(std::string_view c) {
    if (c.empty()) return;
    if (!classes.empty()) classes += ' ';
    classes += c;
}

void Node::attr_impl(std::string_view name, std::string_view v) {
    if (name == "class") {
        classes = v;
        return;
    }
    // Setting an existing attribute overwrites it in place, keeping its first position.
    for (auto& [n, old] : attrs) {
        if (n == name) {
            old = v;
            return;
        }
    }
    attrs.emplace_back(std::string(name), std::string(v));
}

void Node::on_impl(std::string event, Handler h, std::uint8_t flags) {
    // A second handler for the same event replaces the first and keeps its place in the list.
    for (auto& l : listeners) {
        if (l.event == event) {
            l.handler = std::move(h);
            l.flags = flags;
            return;
        }
    }
    listeners.push_back(Listener{std::move(event), std::move(h), flags});
}

void Node::on_click_impl(std::function<void()> h, std::uint8_t flags) {
    on_impl(
        "click", [h = std::move(h)](const Event&) { h(); }, flags);
}

// An element's own text becomes a text child once it gets another child.
static void spill_text(Node& n) {
    if (n.kind != Node::Kind::Element || n.text.empty()) return;
    n.children.push_back(ui::text(n.text));
    n.text.clear();
}

void Node::child_impl(Node n) {
    // Spilling first keeps the element's old text ahead of the new child.
    spill_text(*this);
    // Most elements hold a few children: one allocation instead of three growths.
    if (children.capacity() == 0) children.reserve(4);
    children.push_back(std::move(n));
}

void Node::children_from_impl(std::vector<Node> ns) {
    spill_text(*this);
    // An element with no children takes the moved vector as it is, without pushing each node.
    if (children.empty()) {
        children = std::move(ns);
        return;
    }
    for (auto& n : ns) children.push_back(std::move(n));
}

void Node::add_text_impl(std::string_view t) {
    // Text stays on an element until it has a child; after that each piece becomes its own text
    // child.
    if (kind == Kind::Element && children.empty()) {
        text += t;
        return;
    }
    child_impl(ui::text(t));
}

Node el(std::string_view tag, std::string_view cls) {
    Node n;
    n.kind = Node::Kind::Element;
    n.tag = tag;
    n.classes = cls;
    return n;
}

Node text(std::string_view t) {
    Node n;
    n.kind = Node::Kind::Text;
    n.text = t;
    return n;
}

Node empty() {
    return Node{};
}

Node icon(std::string_view name, int px) {
    return el("span", "ms").style(fmt::format("font-size: {}px;", px)).add_text(name);
}

Handler noop_handler() {
    return [](const Event&) {};
}

}  // namespace vesk::ui
