#pragma once

#include "ui/node.hpp"

namespace vesk::essence_dialog {

// The warning about one job's incomplete packages, with the number of jobs whose warning waits.
// Renders nothing while no warning is open.
ui::Node EssenceDialogModal();

}  // namespace vesk::essence_dialog
