#pragma once

#include <string>

#include "support/core/updater.hpp"

namespace vesk::site {

// The updater configuration the program is built with: the update endpoint and public key set at
// build time. Only a program started for automation (end-to-end tests) takes the endpoint, a file
// of trusted certificates and the public key from VESK_UPDATE_ENDPOINT, VESK_UPDATE_CA_FILE and
// VESK_UPDATE_PUBLIC_KEY; a normal start ignores them.
updater::UpdaterConfig updater_config(std::string current_version, bool automation);

}  // namespace vesk::site
