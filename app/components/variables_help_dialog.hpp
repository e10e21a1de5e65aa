#pragma once

#include "ui/node.hpp"

namespace vesk::variables_help_dialog {

// The pattern of variables mode being edited, with the placeholders to append. Renders nothing
// while the help is closed.
ui::Node VariablesHelpDialogModal();

}  // namespace vesk::variables_help_dialog
