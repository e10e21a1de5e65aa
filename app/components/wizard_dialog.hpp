#pragma once

#include "ui/node.hpp"

namespace vesk::wizard_dialog {

// The naming-convention wizard: the choice of camera angles, or one package name cut into its
// pieces with a role each, the preview, "Remember for this show", OK and Skip. Renders nothing
// while the wizard is closed.
ui::Node WizardDialogModal();

}  // namespace vesk::wizard_dialog
