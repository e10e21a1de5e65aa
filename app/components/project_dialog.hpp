#pragma once

#include "ui/node.hpp"

namespace vesk::project_dialog {

// The project chooser: pick, create, rename, delete and reset projects, export and import
// profiles. Renders nothing while the chooser is closed.
ui::Node ProjectDialogModal();

}  // namespace vesk::project_dialog
