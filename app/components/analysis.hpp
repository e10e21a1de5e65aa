#pragma once

#include "ui/node.hpp"

namespace vesk::analysis {

// The middle column: the settings bar, the selected job's plan and the Process button.
ui::Node AnalysisColumn();

}  // namespace vesk::analysis
