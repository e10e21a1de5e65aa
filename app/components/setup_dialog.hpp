#pragma once

#include "ui/node.hpp"

namespace vesk::setup_dialog {

// The offer, right after a project was created, to run the wizard and the audio-label learning
// on the loaded job. Renders nothing while no offer is open.
ui::Node SetupDialogModal();

}  // namespace vesk::setup_dialog
