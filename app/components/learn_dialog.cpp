/*
 * Renders the wizard that labels each audio channel of the selected job's cameras, one camera at a
 * time, chosen by dialog.index. The dialog only reads state. Every edit and every step goes to a
 * worker function with the state signal: camera key, channel label, the use-labels box, Previous,
 * Next, Apply and Cancel. progress_percent sizes the bar. The last camera, or an empty camera
 * list, shows Apply in place of Next camera.
 */
#include "app/components/learn_dialog.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "ui/context.hpp"

namespace vesk::learn_dialog {

// The bar counts the shown camera as done, so it never starts at zero. With index 1 of 4 it
// returns 2 / 4 × 100 = 50, written "50"; a third of 100 keeps its float digits rather than a
// fixed count.
std::string progress_percent(std::size_t index, std::size_t count) {
    const float shown = static_cast<float>(index + 1);
    // A count of 0 or 1 divides by 1, so there is no division by zero and a single camera fills
    // the bar: index 0 gives 100.
    const float total = static_cast<float>(count < 2 ? 1 : count);
    // fmt writes the shortest text that reads back as the same float.
    return fmt::format("{}", shown / total * 100.0f);
}

ui::Node LearnDialogModal() {
    auto state = ui::use_context<worker::StateSignal>();
    if (!state.read().learn_dialog) return ui::empty();
    const state::LearnDialog dialog = *state.read().learn_dialog;
    const std::size_t count = dialog.cameras.size();

    ui::Node modal = ui::el("div", "modal modal-learn");
    modal.child(ui::el("div", "modal-title").add_text("Learn audio channels"));
    modal.child(ui::el("div", "modal-sub")
                    .add_text("Assign a label to each audio channel per camera/angle. Vesk "
                              "remembers these for this project."));
    modal.child(
        ui::el("div", "modal-learn-progress")
            .child(ui::el("div", "modal-learn-progress-track")
                       .child(ui::el("div", "modal-learn-progress-fill")
                                  .style("width: " + progress_percent(dialog.index, count) + "%")))
            .child(ui::el("span", "modal-learn-progress-label")
                       .add_text(fmt::format("Camera {} of {}", dialog.index + 1, count))));

    // With no cameras, count is 0, so the body is skipped and only the progress, Previous
    // (disabled), Apply and Cancel remain.
    if (dialog.index < count) {
        const state::LearnCamera& camera = dialog.cameras[dialog.index];
        ui::Node list = ui::el("div", "learn-channels-list");
        for (std::size_t i = 0; i < camera.channels.size(); ++i) {
            const state::LearnChannel& channel = camera.channels[i];
            // Rows are keyed by channel id, but the input handler captures the position i, so a
            // typed label goes to the channel at that index of the camera shown.
            list.child(ui::el("div", "learn-channel-row")
                           .key_as(channel.id)
                           .child(ui::el("span", "learn-channel-id").add_text(channel.id))
                           .child(ui::el("input")
                                      .attr("type", "text")
                                      .attr("placeholder", "e.g. MixL")
                                      .val(channel.label)
                                      .on("input", [state, i](const ui::Event& e) {
                                          worker::learn_channel_label(state, i, e.value);
                                      })));
        }
        // The camera identifier is editable and sent to the worker on each keystroke; the hint
        // beside it keeps showing the detected camera name, whatever is typed.
        modal.child(ui::el("div", "modal-learn-body")
                        .child(ui::el("div", "learn-field")
                                   .child(ui::el("label").add_text("Camera identifier"))
                                   .child(ui::el("input")
                                              .attr("type", "text")
                                              .val(camera.key)
                                              .on("input",
                                                  [state](const ui::Event& e) {
                                                      worker::learn_camera_key(state, e.value);
                                                  }))
                                   .child(ui::el("span", "learn-hint")
                                              .add_text("Auto-detected: " + camera.camera)))
                        .child(ui::el("div", "learn-channels")
                                   .child(ui::el("div", "learn-channels-header")
                                              .child(ui::el("span").add_text("Channel"))
                                              .child(ui::el("span").add_text("Label")))
                                   .child(std::move(list)))
                        .child(ui::el("label", "learn-toggle")
                                   .child(ui::el("input")
                                              .attr("type", "checkbox")
                                              .check(dialog.use_labels)
                                              .on("change",
                                                  [state](const ui::Event& e) {
                                                      worker::learn_set_use_labels(state,
                                                                                   e.checked);
                                                  }))
                                   .child(ui::text("Use learned labels in filenames"))));
    }

    ui::Node actions = ui::el("div", "modal-actions");
    // Previous is disabled on the first camera, so the worker is never asked to step below index 0
    // from this button.
    actions.child(
        ui::el("button", "btn").disable(dialog.index == 0).add_text("Previous").on_click([state] {
            worker::learn_prev_camera(state);
        }));
    // Next camera shows while a later camera exists; with 3 cameras, indexes 0 and 1 show Next
    // camera and index 2 shows Apply.
    if (dialog.index + 1 < count)
        actions.child(ui::el("button", "btn primary").add_text("Next camera").on_click([state] {
            worker::learn_next_camera(state);
        }));
    else
        actions.child(ui::el("button", "btn primary").add_text("Apply").on_click([state] {
            worker::learn_apply(state);
        }));
    // Cancel shows at every step and closes the dialog through the worker.
    actions.child(ui::el("button", "btn").add_text("Cancel").on_click([state] {
        worker::close_learn_dialog(state);
    }));
    modal.child(std::move(actions));
    return ui::el("div", "modal-overlay").child(std::move(modal));
}

}  // namespace vesk::learn_dialog
