#pragma once

#include <cstddef>
#include <string>

#include "ui/node.hpp"

namespace vesk::learn_dialog {

// The labels of each audio channel of the selected job's cameras, one camera at a time. Renders
// nothing while the learn dialog is closed.
ui::Node LearnDialogModal();

// The progress bar's width in percent for camera `index` of `count`, as the style text writes it.
std::string progress_percent(std::size_t index, std::size_t count);

}  // namespace vesk::learn_dialog
