#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/node.hpp"

namespace vesk::ui {

// Turns one committed tree into the next as patch operations for the page. Every operation is
// one compact JSON array; a batch is {"ack":N,"ops":[...]}.
//
//   ["r", vnode]                 replace the whole root
//   ["i", parent, index, vnode]  insert a new node before the child now at index; -1 appends
//   ["m", parent, index, id]     move an existing child (now after index) to index
//   ["d", id]                    remove a node with its subtree
//   ["x", id, text]              set the text of a text node
//   ["t", id, text]              set an element's whole content to text (textContent)
//   ["a", id, name, value]       set an attribute;  ["ra", id, name] removes it
//   ["p", id, name, value]       set the DOM property value (text), checked or disabled (bool)
//   ["l", id, [[event, flags]]]  replace the node's listener list (flags: 1 stop, 2 prevent)
//
// vnode: {"i":id,"t":tag,"s":text,"a":[[name,value]],"p":{...},"l":[...],"c":[vnodes]} for an
// element (text or children),
// {"i":id,"x":text} for a text and {"i":id} for an empty placeholder.
class Differ {
  public:
    // Assigns ids to `next` (matched nodes keep the ids of `prev`) and appends the operations
    // that turn `prev` into `next` to `ops` (comma-separated, without brackets). Without a
    // previous tree the whole root is created. Returns the number of operations.
    // Reused placeholders in `next` take over their subtree from `prev` when it stayed in place
    // (no work, no operations) and a copy of it otherwise; `prev` is spent afterwards.
    std::size_t diff(Node* prev, Node& next, std::string& ops);

    // Ids are never reused, so an event for a removed node can never reach a new one.
    std::uint32_t next_id() const { return next_id_; }

  private:
    void op_begin(std::string& ops);
    // Starts the operation `["<code>",<id>`; the caller adds arguments and the closing bracket.
    void op_open(std::string& ops, std::string_view code, std::uint64_t id);
    // One whole operation whose arguments are all JSON strings.
    template <typename... Strings>
    void op(std::string& ops, std::string_view code, std::uint64_t id, const Strings&... args);
    void assign_ids(Node& n);
    void write_vnode(const Node& n, std::string& out);
    void diff_node(Node& prev, Node& next, std::string& ops);
    void diff_children(Node& prev, Node& next, std::string& ops);

    std::uint32_t next_id_ = 1;
    std::size_t count_ = 0;
    std::vector<std::pair<Node*, Node*>> steals_;
};

// Wraps operations into one batch; `ack` is the sequence number of the last page event handled.
std::string make_batch(std::uint64_t ack, const std::string& ops);

// True when two nodes can be patched into one another (same kind and tag).
bool compatible(const Node& a, const Node& b);

}  // namespace vesk::ui
