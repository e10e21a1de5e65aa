#pragma once

// The program's bundle and its replacement, by concern: where a bundle may be and its marker,
// unpacking a release, staging folders and their locks, the exchange and settling, recovery of
// what was cut off, and the privileged helper.
#include "support/core/bundle_exchange.hpp"
#include "support/core/bundle_fs.hpp"
#include "support/core/bundle_helper.hpp"
#include "support/core/bundle_lock.hpp"
#include "support/core/bundle_owner.hpp"
#include "support/core/bundle_place.hpp"
#include "support/core/bundle_recover.hpp"
#include "support/core/bundle_rename.hpp"
#include "support/core/bundle_stage.hpp"
#include "support/core/bundle_unpack.hpp"
