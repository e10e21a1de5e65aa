#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk::ui {

// A value derived from inputs (signals or other memos: anything with `version()`). It recomputes
// when an input's version moved, and only when the result differs from the previous value does
// its own version move and are its subscribers told, so nothing downstream redoes work for an
// equal result.
template <typename T>
class Memo {
  public:
    template <typename... Inputs>
    explicit Memo(std::function<T()> compute, const Inputs&... inputs)
        : cell_(std::make_shared<Cell>()) {
        cell_->compute = std::move(compute);
        (cell_->inputs.push_back([in = inputs] { return in.version(); }), ...);
        cell_->seen.assign(cell_->inputs.size(), 0);
    }

    const T& get() const {
        refresh();
        return *cell_->value;
    }
    const T& operator()() const { return get(); }

    std::uint64_t version() const {
        refresh();
        return cell_->version;
    }
    // How many times the value was computed.
    std::uint64_t computations() const { return cell_->computations; }

    void subscribe(std::function<void()> on_change) const {
        cell_->subscribers.push_back(std::move(on_change));
    }

  private:
    struct Cell {
        std::function<T()> compute;
        std::vector<std::function<std::uint64_t()>> inputs;
        std::vector<std::uint64_t> seen;
        std::optional<T> value;
        std::uint64_t version = 0;
        std::uint64_t computations = 0;
        std::vector<std::function<void()>> subscribers;
    };

    void refresh() const {
        Cell& c = *cell_;
        bool stale = !c.value.has_value();
        for (std::size_t i = 0; i < c.inputs.size(); ++i) {
            std::uint64_t v = c.inputs[i]();
            if (v != c.seen[i]) {
                c.seen[i] = v;
                stale = true;
            }
        }
        if (!stale) return;
        T fresh = c.compute();
        ++c.computations;
        if (c.value && *c.value == fresh) return;
        bool first = !c.value.has_value();
        c.value = std::move(fresh);
        if (first) return;
        ++c.version;
        for (auto& s : c.subscribers) s();
    }

    std::shared_ptr<Cell> cell_;
};

}  // namespace vesk::ui
