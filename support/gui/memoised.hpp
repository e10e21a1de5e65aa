#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ui/hooks.hpp"

namespace vesk::gui_detail {

// A component body that renders again only when its properties changed (by their `memoize`) or
// one of the signals it reads was written since the last render; otherwise the committed subtree
// is kept. `versions` are the versions of those signals.
template <typename Props, typename F>
ui::Node memoised(const std::string& key, const Props& props, std::vector<std::uint64_t> versions,
                  F&& body) {
    struct Last {
        Props props;
        std::uint64_t generation = 0;
    };
    auto& last = ui::use_local<Last>(key + ".props", [&] { return Last{props, 0}; });
    if (!last.props.memoize(props)) ++last.generation;
    return ui::memo(key, std::make_pair(last.generation, std::move(versions)),
                    [&] { return body(last.props); });
}

}  // namespace vesk::gui_detail
