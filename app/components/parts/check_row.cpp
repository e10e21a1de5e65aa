/*
 * Builds the option row described in its header: a clickable div around a label that holds a check
 * box and the caller's content. The event flags on the label and the box keep one click from
 * reaching both the row handler and the box handler.
 */
#include "app/components/parts/check_row.hpp"

#include <utility>

namespace vesk::parts {

ui::Node check_row(bool checked, std::function<void()> on_row_click, ui::Handler on_box_change,
                   std::vector<ui::Node> content) {
    ui::Node label = ui::el("label", "wizard-angle-row")
                         .on("click", ui::noop_handler(), ui::kPreventDefault)
                         .child(ui::el("input")
                                    .attr("type", "checkbox")
                                    .check(checked)
                                    .on("click", ui::noop_handler(), ui::kStopPropagation)
                                    .on("change", std::move(on_box_change)));
    // Content follows the box inside the label, in the order given, so clicks on it count as
    // clicks on the label text.
    for (ui::Node& node : content) label.child(std::move(node));
    return ui::el("div", checked ? "slash-option selected" : "slash-option")
        .on_click(std::move(on_row_click))
        .child(std::move(label));
}

}  // namespace vesk::parts
