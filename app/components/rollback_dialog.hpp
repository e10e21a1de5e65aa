#pragma once

#include "ui/node.hpp"

namespace vesk::rollback_dialog {

// The rename-history question of a dropped job: a rename point per folder, then Roll Back or
// Continue. Renders nothing while no such question is open.
ui::Node RollbackDialogModal();

}  // namespace vesk::rollback_dialog
