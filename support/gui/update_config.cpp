#include "support/gui/update_config.hpp"

#include <cstdlib>

#include "support/gui/site.hpp"

namespace vesk::site {

namespace {

const char* from_environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

}  // namespace

updater::UpdaterConfig updater_config(std::string current_version, bool automation) {
    updater::UpdaterConfig config;
    config.endpoints = {std::string(kUpdateEndpoint)};
    config.public_key = std::string(kUpdatePublicKey);
    config.current_version = std::move(current_version);
    if (!automation) return config;
    if (const char* endpoint = from_environment("VESK_UPDATE_ENDPOINT"))
        config.endpoints = {endpoint};
    if (const char* ca_file = from_environment("VESK_UPDATE_CA_FILE"))
        config.client.ca_file = ca_file;
    if (const char* key = from_environment("VESK_UPDATE_PUBLIC_KEY")) config.public_key = key;
    return config;
}

}  // namespace vesk::site
