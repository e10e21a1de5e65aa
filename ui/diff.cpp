/*
 * Compares the previous and next Node trees and appends compact JSON patch operations to a string,
 * counting them in count_. diff resets the per-call state, then either patches the root or
 * replaces it whole, and finally hands over deferred reused subtrees from steals_. diff_node
 * patches one matched pair and recurses through diff_children. diff_children matches children by
 * key or by position and emits removals, moves and inserts against a model of the page's child
 * order. New subtrees go through materialize and assign_ids, and write_vnode then writes them out
 * in full.
 */
#include "ui/diff.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "ui/json_out.hpp"

namespace vesk::ui {

using detail::append_json_string;
using detail::append_uint;

bool compatible(const Node& a, const Node& b) {
    return a.kind == b.kind && (a.kind != Node::Kind::Element || a.tag == b.tag);
}

// With ack 7 and ops ["d",3], the result is {"ack":7,"ops":[["d",3]]}. The extra 32 bytes cover
// the wrapper and the digits.
std::string make_batch(std::uint64_t ack, const std::string& ops) {
    std::string out;
    out.reserve(ops.size() + 32);
    out += "{\"ack\":";
    append_uint(out, ack);
    out += ",\"ops\":[";
    out += ops;
    out += "]}";
    return out;
}

void Differ::op_begin(std::string& ops) {
    // The comma goes before every operation except when ops is empty, so text already in ops when
    // diff is called is continued as a list.
    if (!ops.empty()) ops += ',';
    ++count_;
}

void Differ::op_open(std::string& ops, std::string_view code, std::uint64_t id) {
    op_begin(ops);
    ops += "[\"";
    ops += code;
    ops += "\",";
    append_uint(ops, id);
}

template <typename... Strings>
void Differ::op(std::string& ops, std::string_view code, std::uint64_t id, const Strings&... args) {
    op_open(ops, code, id);
    ((ops += ',', append_json_string(ops, std::string_view(args))), ...);
    ops += ']';
}

// Replaces every reused placeholder in `n` by a copy of the subtree it stands for.
static void materialize(Node& n) {
    // The placeholder keeps its own memo over the copied one. Recursion runs after the copy, so
    // placeholders inside the copied subtree are expanded too.
    if (n.reuse) {
        const void* memo = n.memo;
        n = *n.reuse;
        n.memo = memo;
    }
    for (auto& c : n.children) materialize(c);
}

void Differ::assign_ids(Node& n) {
    // Ids are handed out in pre-order: starting at 10, a node with two leaf children gets 10 and
    // the children get 11 and 12.
    n.id = next_id_++;
    for (auto& c : n.children) assign_ids(c);
}

static void write_listeners(const Node& n, std::string& out) {
    out += '[';
    bool first = true;
    for (const auto& l : n.listeners) {
        if (!first) out += ',';
        first = false;
        out += '[';
        append_json_string(out, l.event);
        out += ',';
        append_uint(out, l.flags);
        out += ']';
    }
    out += ']';
}

// Optional keys are written only when non-empty, and classes go first as a "class" attribute pair.
// Kinds other than text and element produce just {"i":id}.
void Differ::write_vnode(const Node& n, std::string& out) {
    out += "{\"i\":";
    append_uint(out, n.id);
    if (n.kind == Node::Kind::Text) {
        out += ",\"x\":";
        append_json_string(out, n.text);
    } else if (n.kind == Node::Kind::Element) {
        out += ",\"t\":";
        append_json_string(out, n.tag);
        if (!n.text.empty()) {
            out += ",\"s\":";
            append_json_string(out, n.text);
        }
        if (!n.attrs.empty() || !n.classes.empty()) {
            out += ",\"a\":[";
            bool first = true;
            if (!n.classes.empty()) {
                out += "[\"class\",";
                append_json_string(out, n.classes);
                out += ']';
                first = false;
            }
            for (const auto& [name, v] : n.attrs) {
                if (!first) out += ',';
                first = false;
                out += '[';
                append_json_string(out, name);
                out += ',';
                append_json_string(out, v);
                out += ']';
            }
            out += ']';
        }
        if (n.value || n.checked || n.disabled) {
            out += ",\"p\":{";
            bool first = true;
            auto sep = [&] {
                if (!first) out += ',';
                first = false;
            };
            if (n.value) {
                sep();
                out += "\"value\":";
                append_json_string(out, *n.value);
            }
            if (n.checked) {
                sep();
                out += *n.checked ? "\"checked\":true" : "\"checked\":false";
            }
            if (n.disabled) {
                sep();
                out += "\"disabled\":true";
            }
            out += '}';
        }
        if (!n.listeners.empty()) {
            out += ",\"l\":";
            write_listeners(n, out);
        }
        if (!n.children.empty()) {
            out += ",\"c\":[";
            bool first = true;
            for (const auto& c : n.children) {
                if (!first) out += ',';
                first = false;
                write_vnode(c, out);
            }
            out += ']';
        }
    }
    out += '}';
}

std::size_t Differ::diff(Node* prev, Node& next, std::string& ops) {
    count_ = 0;
    steals_.clear();
    // An incompatible root is replaced under fresh ids, and none of prev's ids are used again.
    if (prev && compatible(*prev, next)) {
        diff_node(*prev, next, ops);
    } else {
        materialize(next);
        assign_ids(next);
        op_begin(ops);
        ops += "[\"r\",";
        write_vnode(next, ops);
        ops += ']';
    }
    for (auto [to, from] : steals_) {
        const void* memo = to->memo;
        *to = std::move(*from);
        to->memo = memo;
        to->kept = true;
    }
    steals_.clear();
    return count_;
}

// Listeners are compared pairwise in order, so the same entries in a different order count as a
// change.
static bool same_listener_flags(const Node& a, const Node& b) {
    if (a.listeners.size() != b.listeners.size()) return false;
    for (std::size_t i = 0; i < a.listeners.size(); ++i) {
        if (a.listeners[i].event != b.listeners[i].event ||
            a.listeners[i].flags != b.listeners[i].flags)
            return false;
    }
    return true;
}

void Differ::diff_node(Node& prev, Node& next, std::string& ops) {
    if (next.reuse) {
        if (next.reuse == &prev) {
            // Unchanged and still in place: the committed subtree is taken over as it is, once
            // the diff is done (until then other placeholders may still copy from it).
            steals_.emplace_back(&next, &prev);
            return;
        }
        materialize(next);
    }
    // next takes prev's id even when it was a placeholder materialized from some other subtree.
    next.id = prev.id;
    if (next.kind == Node::Kind::Text) {
        if (prev.text != next.text) {
            op(ops, "x", next.id, next.text);
        }
        return;
    }
    if (next.kind != Node::Kind::Element) return;

    // An emptied class list is removed rather than set to "".
    if (prev.classes != next.classes) {
        if (next.classes.empty())
            op(ops, "ra", next.id, "class");
        else
            op(ops, "a", next.id, "class", next.classes);
    }
    // Other attributes: small lists, compared by name.
    for (const auto& [name, v] : next.attrs) {
        // Attributes that are new or changed are sent. Names found only in prev are removed by the
        // next loop.
        const std::string* old = prev.attribute(name);
        if (old && *old == v) continue;
        op(ops, "a", next.id, name, v);
    }
    for (const auto& [name, v] : prev.attrs) {
        if (next.attribute(name)) continue;
        op(ops, "ra", next.id, name);
    }
    // On any difference the whole listener list is sent again.
    if (!same_listener_flags(prev, next)) {
        op_open(ops, "l", next.id);
        ops += ',';
        write_listeners(next, ops);
        ops += ']';
    }

    // Own text and children replace one another: clear the text before children arrive, set it
    // after they left.
    if (!prev.text.empty() && next.text.empty()) {
        op(ops, "t", next.id, "");
    }
    diff_children(prev, next, ops);
    if (!next.text.empty() && next.text != prev.text) {
        op(ops, "t", next.id, next.text);
    }

    // Properties after the children, so a select's value finds its options.
    if (next.value != prev.value && (next.value || !prev.value->empty())) {
        op(ops, "p", next.id, "value", next.value ? std::string_view(*next.value) : "");
    }
    // An absent checked counts as false, so going from none to false sends nothing.
    if (next.checked.value_or(false) != prev.checked.value_or(false)) {
        op_open(ops, "p", next.id);
        ops += next.checked.value_or(false) ? ",\"checked\",true]" : ",\"checked\",false]";
    }
    if (next.disabled != prev.disabled) {
        op_open(ops, "p", next.id);
        ops += next.disabled ? ",\"disabled\",true]" : ",\"disabled\",false]";
    }
}

void Differ::diff_children(Node& prev, Node& next, std::string& ops) {
    auto& old = prev.children;
    auto& now = next.children;
    const std::size_t n_old = old.size();

    // The common case: the same children in the same order, patched pairwise.
    if (n_old == now.size()) {
        bool aligned = true;
        for (std::size_t i = 0; i < n_old && aligned; ++i)
            aligned = old[i].key == now[i].key && compatible(old[i], now[i]);
        if (aligned) {
            for (std::size_t i = 0; i < n_old; ++i) diff_node(old[i], now[i], ops);
            return;
        }
    }

    // match[i]: index into `old` for now[i], or -1 for a new node.
    std::vector<std::ptrdiff_t> match(now.size(), -1);
    std::vector<char> used(n_old, 0);

    // Only old children are checked for keys; if none has one, every keyed new child becomes a new
    // node.
    bool any_keyed = false;
    for (const auto& c : old) any_keyed = any_keyed || c.key.has_value();
    std::unordered_map<std::string_view, std::size_t> by_key;
    if (any_keyed) {
        by_key.reserve(n_old);
        for (std::size_t j = 0; j < n_old; ++j)
            if (old[j].key) by_key.emplace(*old[j].key, j);  // first of duplicate keys wins
    }
    // Unkeyed children match positionally among the unkeyed ones.
    std::size_t next_unkeyed = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (now[i].key) {
            if (!any_keyed) continue;
            auto it = by_key.find(*now[i].key);
            // A key hit that is already used or incompatible leaves the new child unmatched, so it
            // is inserted and the old one removed.
            if (it != by_key.end() && !used[it->second] && compatible(old[it->second], now[i])) {
                match[i] = static_cast<std::ptrdiff_t>(it->second);
                used[it->second] = 1;
            }
        } else {
            while (next_unkeyed < n_old && old[next_unkeyed].key) ++next_unkeyed;
            if (next_unkeyed < n_old) {
                std::size_t j = next_unkeyed++;
                if (compatible(old[j], now[i])) {
                    match[i] = static_cast<std::ptrdiff_t>(j);
                    used[j] = 1;
                }
            }
        }
    }

    // Removals first, last child first: a browser removes a node in time that grows with the
    // siblings after it, so a long list cleared from the front costs the square of its length.
    // Then walk the new order over a model of the page's child list.
    std::vector<std::uint32_t> order;
    order.reserve(n_old);
    for (std::size_t j = n_old; j-- > 0;)
        if (!used[j]) op(ops, "d", old[j].id);
    for (std::size_t j = 0; j < n_old; ++j)
        if (used[j]) order.push_back(old[j].id);

    for (std::size_t i = 0; i < now.size(); ++i) {
        if (match[i] >= 0) {
            Node& o = old[static_cast<std::size_t>(match[i])];
            // Positions before i already hold their final ids, so the search starts at i. Old
            // order [A, B, C] against new [C, A, B] moves C to 0 and leaves A and B in place: one
            // operation.
            if (i >= order.size() || order[i] != o.id) {
                auto at =
                    std::find(order.begin() + static_cast<std::ptrdiff_t>(i), order.end(), o.id);
                order.erase(at);
                order.insert(order.begin() + static_cast<std::ptrdiff_t>(i), o.id);
                // next.id equals prev.id here, because diff_node set it before diffing the
                // children.
                op_open(ops, "m", next.id);
                ops += ',';
                append_uint(ops, i);
                ops += ',';
                append_uint(ops, o.id);
                ops += ']';
            }
            diff_node(o, now[i], ops);
        } else {
            materialize(now[i]);
            assign_ids(now[i]);
            // Inserting the new id into order at i keeps the model aligned with later indices;
            // std::min covers an index past the end.
            const bool append = i >= order.size();
            order.insert(order.begin() + static_cast<std::ptrdiff_t>(std::min(i, order.size())),
                         now[i].id);
            op_open(ops, "i", next.id);
            ops += ',';
            // Appends say so: finding the child at an index is a walk along the list in a
            // browser once the list has changed, which makes building a long list quadratic.
            if (append)
                ops += "-1";
            else
                append_uint(ops, i);
            ops += ',';
            write_vnode(now[i], ops);
            ops += ']';
        }
    }
}

}  // namespace vesk::ui
