#pragma once

#include <functional>
#include <vector>

#include "ui/node.hpp"

namespace vesk::parts {

// A clickable option row ("slash-option", plus "selected" when ticked) holding a label
// "wizard-angle-row" that wraps a check box and `content`. A click on the row, on the label's text
// or on the box acts once: the box keeps its click from the row and reports its change; the label
// cancels its own activation of the box, so a click on its text reaches only the row.
ui::Node check_row(bool checked, std::function<void()> on_row_click, ui::Handler on_box_change,
                   std::vector<ui::Node> content);

}  // namespace vesk::parts
