#pragma once

#include "ui/node.hpp"

namespace vesk::slash_dialog {

// The question how to treat a package name that holds '/': three ways with the file name each
// gives, and OK, Apply to All or Remember. Renders nothing while no question is open.
ui::Node SlashDialogModal();

}  // namespace vesk::slash_dialog
