#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/unique_fd.hpp"
#include "support/core/bundle_lock.hpp"
#include "support/core/bundle_stage.hpp"
#include "support/core/release.hpp"
#include "support/core/semver.hpp"

// The application-update client: HTTPS on libcurl, minisign on libsodium, tar + gzip on
// libarchive.
namespace vesk::updater::client {

// Tries the endpoints in order. Nothing when the newest release is not newer than `current`.
Result<std::optional<Release>> check(const Version& current,
                                     const std::vector<std::string>& endpoints,
                                     const std::string& public_key, const ClientOptions& options);

// A verified archive in its staging folder, which goes away with this value.
class StagedArchive {
  public:
    StagedArchive() = default;
    StagedArchive(StagedArchive&& other) noexcept;
    StagedArchive& operator=(StagedArchive&& other) noexcept;
    StagedArchive(const StagedArchive&) = delete;
    StagedArchive& operator=(const StagedArchive&) = delete;
    ~StagedArchive();

    std::filesystem::path folder;
    std::filesystem::path archive;
    std::uint64_t size = 0;
    std::filesystem::path bundle;
    // The staging folder could not be made beside the bundle: moving needs administrator rights.
    bool privileged = false;
    // The staging folder, and the lock of the bundle's place, held while the update runs.
    UniqueFd stage;
    std::optional<bundle::PlaceLock> lock;
    // What the user should know of earlier updates that were cut off and of this one's lock, a
    // sentence each.
    std::vector<std::string> recovered;
};

// Sets up the HTTP library once. The updater calls it on the thread that starts a transfer
// thread, so the set-up never runs on a detached thread that may outlive the program's exit.
void global_init();

using OnChunk = std::function<void(std::uint64_t n, std::optional<std::uint64_t> content_length)>;
using OnFinished = std::function<void()>;

// Downloads the archive into a staging folder beside the bundle and verifies its signature.
Result<StagedArchive> download(const Release& release, const OnChunk& on_chunk,
                               const OnFinished& on_finished);

// Unpacks the archive and puts the new bundle in place of the old one. Returns what the user
// should know beyond that, a sentence each (an earlier update finished, files kept beside).
Result<std::vector<std::string>> install(const Release& release, StagedArchive archive);

}  // namespace vesk::updater::client
