#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ui/node.hpp"

namespace vesk::ui {

// An in-memory stand-in for the page's DOM that applies patch batches the way the page runtime
// does, and refuses any operation the page could not apply (unknown ids, reused ids, moves to
// the wrong side, indexes out of range).
class DomModel {
  public:
    struct Element {
        std::uint32_t id = 0;
        Node::Kind kind = Node::Kind::Empty;
        std::string tag;
        std::string text;  // a text node's text, or an element's own text content
        std::map<std::string, std::string> attrs;
        std::string value;
        bool checked = false;
        bool disabled = false;
        std::vector<std::pair<std::string, int>> listeners;
        Element* parent = nullptr;
        std::vector<Element*> children;
    };

    // Applies one batch. Gives the reason when the batch cannot be applied.
    std::optional<std::string> apply(std::string_view batch);

    const Element* root() const { return root_; }
    Element* find(std::uint32_t id);
    std::size_t size() const { return nodes_.size(); }
    std::uint64_t ack() const { return ack_; }
    std::size_t operations() const { return operations_; }

    // Empty when the model shows exactly `tree` (ids included), else the first difference.
    std::string compare(const Node& tree) const;

  private:
    Element* create(const void* vnode, Element* parent, std::string& error);
    void erase(Element* e);

    std::unordered_map<std::uint32_t, std::unique_ptr<Element>> nodes_;
    Element* root_ = nullptr;
    std::uint64_t ack_ = 0;
    std::size_t operations_ = 0;
};

}  // namespace vesk::ui
