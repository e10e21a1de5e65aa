/*
 * Keeps a mirror of the page's node tree, keyed by id, and updates it from JSON patch batches.
 * apply parses a batch, records its ack, and runs its operations in order against nodes found
 * through find. The first operation that names an unknown id, breaks a rule or has the wrong JSON
 * shape stops the batch, and its reason is returned. create builds subtrees and registers each
 * node in nodes_, which owns them; parent and children links are raw pointers into that map.
 * compare walks the model beside a Node tree and reports the first difference.
 */
#include "ui/dom_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace vesk::ui {

using json = nlohmann::json;

// Null when no node with this id is registered; apply's need turns that into an error.
DomModel::Element* DomModel::find(std::uint32_t id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second.get();
}

// Drops the whole subtree from nodes_, children first, which destroys the Elements; the caller
// must already have unlinked e from its parent's children.
void DomModel::erase(Element* e) {
    for (Element* c : e->children) erase(c);
    nodes_.erase(e->id);
}

// raw points to a json vnode: "i" is the id, "x" makes a text node, "t" makes an element with
// optional "s" text, "a" attribute pairs, "l" listener pairs, "c" children and "p" properties, and
// neither key makes an Empty node.
DomModel::Element* DomModel::create(const void* raw, Element* parent, std::string& error) {
    const json& v = *static_cast<const json*>(raw);
    if (!v.is_object() || !v.contains("i") || !v["i"].is_number_unsigned()) {
        error = "vnode without id";
        return nullptr;
    }
    auto id = v["i"].get<std::uint32_t>();
    // Ids must be unique across the whole model, including earlier nodes of the same subtree,
    // since each node is registered before its children are built.
    if (nodes_.count(id)) {
        error = fmt::format("id {} created twice", id);
        return nullptr;
    }
    auto owned = std::make_unique<Element>();
    Element* e = owned.get();
    nodes_.emplace(id, std::move(owned));
    e->id = id;
    e->parent = parent;
    if (v.contains("x")) {
        e->kind = Node::Kind::Text;
        e->text = v["x"].get<std::string>();
    } else if (v.contains("t")) {
        e->kind = Node::Kind::Element;
        e->tag = v["t"].get<std::string>();
        if (v.contains("s")) e->text = v["s"].get<std::string>();
        if (v.contains("a"))
            for (const auto& a : v["a"])
                e->attrs[a[0].get<std::string>()] = a[1].get<std::string>();
        if (v.contains("l"))
            for (const auto& l : v["l"]) e->listeners.emplace_back(l[0], l[1].get<int>());
        if (v.contains("c")) {
            for (const auto& c : v["c"]) {
                // A failing child makes the whole subtree fail; error already holds the child's
                // reason.
                Element* child = create(&c, e, error);
                if (!child) return nullptr;
                e->children.push_back(child);
            }
        }
        if (v.contains("p")) {
            const auto& p = v["p"];
            if (p.contains("value")) e->value = p["value"].get<std::string>();
            if (p.contains("checked")) e->checked = p["checked"].get<bool>();
            if (p.contains("disabled")) e->disabled = p["disabled"].get<bool>();
        }
    } else {
        e->kind = Node::Kind::Empty;
    }
    return e;
}

std::optional<std::string> DomModel::apply(std::string_view batch) {
    // The non-throwing parse marks bad input as discarded instead of raising.
    json doc = json::parse(batch.begin(), batch.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("ops"))
        return std::string("batch is not valid JSON");
    ack_ = doc["ack"].get<std::uint64_t>();
    std::string error;
    // Looks up an id and, when it is missing, leaves the reason in error for the caller to break
    // on.
    auto need = [&](std::uint32_t id) -> Element* {
        Element* e = find(id);
        if (!e) error = fmt::format("unknown id {}", id);
        return e;
    };
    try {
        for (const auto& op : doc["ops"]) {
            // Counts every operation reached, the failing one included.
            ++operations_;
            const std::string kind = op[0];
            if (kind == "r") {
                // A replace drops every node before building the new root; on failure root_ is
                // null and error is set.
                nodes_.clear();
                root_ = create(&op[1], nullptr, error);
            } else if (kind == "i") {
                Element* parent = need(op[1]);
                if (!parent) break;
                const auto at = op[2].get<std::int64_t>();
                // An index of -1 appends. Example: with 3 children, -1 gives index 3 and 3 inserts
                // at the end, while 4 or -2 are refused.
                const auto index = at < 0 ? parent->children.size() : static_cast<std::size_t>(at);
                if (at < -1 || index > parent->children.size()) {
                    error = fmt::format("insert at {} beyond {} children of {}", index,
                                        parent->children.size(), parent->id);
                    break;
                }
                Element* child = create(&op[3], parent, error);
                if (!child) break;
                parent->children.insert(parent->children.begin() + index, child);
            } else if (kind == "m") {
                Element* parent = need(op[1]);
                Element* child = need(op[3]);
                if (!parent || !child) break;
                auto index = op[2].get<std::size_t>();
                auto& kids = parent->children;
                auto at = std::find(kids.begin(), kids.end(), child);
                // Only moves toward the front are accepted: the child's current position must be
                // greater than index. Example: in [A,B,C], moving C to 0 erases it at 2 and
                // inserts it first, giving [C,A,B]; moving A to 2 is refused.
                if (at == kids.end() || static_cast<std::size_t>(at - kids.begin()) <= index) {
                    error = fmt::format("move of {} to {} is not a move forward in {}", child->id,
                                        index, parent->id);
                    break;
                }
                kids.erase(at);
                kids.insert(kids.begin() + index, child);
            } else if (kind == "d") {
                Element* e = need(op[1]);
                if (!e) break;
                if (!e->parent) {
                    error = "removal of the root";
                    break;
                }
                auto& kids = e->parent->children;
                // Unlinking from the parent comes before erase frees the subtree, so the parent
                // keeps no pointer to a freed node.
                kids.erase(std::find(kids.begin(), kids.end(), e));
                erase(e);
            } else if (kind == "x") {
                Element* e = need(op[1]);
                if (!e) break;
                if (e->kind != Node::Kind::Text) {
                    error = fmt::format("text set on non-text {}", e->id);
                    break;
                }
                e->text = op[2].get<std::string>();
            } else if (kind == "t") {
                Element* e = need(op[1]);
                if (!e) break;
                if (e->kind != Node::Kind::Element) {
                    error = fmt::format("text content set on non-element {}", e->id);
                    break;
                }
                if (!e->children.empty()) {
                    error = fmt::format("text content set over the children of {}", e->id);
                    break;
                }
                e->text = op[2].get<std::string>();
            } else if (kind == "a") {
                Element* e = need(op[1]);
                if (!e) break;
                e->attrs[op[2].get<std::string>()] = op[3].get<std::string>();
            } else if (kind == "ra") {
                Element* e = need(op[1]);
                if (!e) break;
                if (!e->attrs.erase(op[2].get<std::string>())) {
                    error = fmt::format("removal of a missing attribute on {}", e->id);
                    break;
                }
            } else if (kind == "p") {
                Element* e = need(op[1]);
                if (!e) break;
                const std::string name = op[2];
                if (name == "value")
                    e->value = op[3].get<std::string>();
                else if (name == "checked")
                    e->checked = op[3].get<bool>();
                else if (name == "disabled")
                    e->disabled = op[3].get<bool>();
                else
                    error = "unknown property " + name;
            } else if (kind == "l") {
                Element* e = need(op[1]);
                if (!e) break;
                // The listener list is replaced as a whole, in the order given.
                e->listeners.clear();
                for (const auto& l : op[2]) e->listeners.emplace_back(l[0], l[1].get<int>());
            } else {
                error = "unknown operation " + kind;
            }
            // Any operation that set error, the unknown-property case included, ends the batch;
            // earlier operations stay applied.
            if (!error.empty()) break;
        }
    } catch (const json::exception& e) {
        // Wrong JSON types in an operation, such as a string where get reads a number, throw and
        // are reported here.
        error = std::string("malformed operation: ") + e.what();
    }
    if (!error.empty()) return error;
    return std::nullopt;
}

// at is the path to this node, as "root/0/2"; gives empty when the subtrees match, else the first
// difference found in pre-order.
static std::string compare_node(const DomModel::Element& d, const Node& n, const std::string& at) {
    if (d.id != n.id) return fmt::format("{}: id {} vs {}", at, d.id, n.id);
    if (d.kind != n.kind) return fmt::format("{}: kind differs", at);
    if (n.kind == Node::Kind::Text) {
        if (d.text != n.text) return fmt::format("{}: text '{}' vs '{}'", at, d.text, n.text);
        return {};
    }
    if (n.kind == Node::Kind::Empty) return {};
    if (d.tag != n.tag) return fmt::format("{}: tag {} vs {}", at, d.tag, n.tag);
    if (d.text != n.text) return fmt::format("{}: text '{}' vs '{}'", at, d.text, n.text);
    // The model keeps class among its attributes while Node keeps it in classes, so it is merged
    // in for the comparison.
    std::map<std::string, std::string> attrs(n.attrs.begin(), n.attrs.end());
    if (!n.classes.empty()) attrs["class"] = n.classes;
    if (d.attrs != attrs) return fmt::format("{}: attributes differ", at);
    // An unset value or checked on the Node counts as empty or false, matching the model's
    // defaults.
    if (d.value != n.value.value_or("") || d.checked != n.checked.value_or(false) ||
        d.disabled != n.disabled)
        return fmt::format("{}: properties differ", at);
    if (d.listeners.size() != n.listeners.size()) return fmt::format("{}: listeners differ", at);
    for (std::size_t i = 0; i < d.listeners.size(); ++i)
        if (d.listeners[i].first != n.listeners[i].event ||
            d.listeners[i].second != n.listeners[i].flags)
            return fmt::format("{}: listener {} differs", at, i);
    if (d.children.size() != n.children.size())
        return fmt::format("{}: {} children vs {}", at, d.children.size(), n.children.size());
    for (std::size_t i = 0; i < n.children.size(); ++i) {
        auto r = compare_node(*d.children[i], n.children[i], fmt::format("{}/{}", at, i));
        if (!r.empty()) return r;
    }
    return {};
}

std::string DomModel::compare(const Node& tree) const {
    if (!root_) return "no root";
    return compare_node(*root_, tree, "root");
}

}  // namespace vesk::ui
