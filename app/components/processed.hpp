#pragma once

#include "ui/node.hpp"

namespace vesk::processed {

// The right column: one card per processed job with its progress, results and Rollback button.
ui::Node ProcessedColumn();

}  // namespace vesk::processed
