#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/error.hpp"
#include "support/core/channel.hpp"
#include "support/core/release.hpp"

namespace vesk::updater {

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    // Base64 of the minisign public-key file that releases must be signed with; the program
    // passes the key it was built with (site::kUpdatePublicKey).
    std::string public_key;
    std::string current_version;
    ClientOptions client;
};

// A span of time of up to 2^64 seconds.
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    static Duration from_nanos(std::chrono::nanoseconds ns);
    // Nullopt when `secs` is negative, not finite or beyond the largest duration.
    static std::optional<Duration> from_secs_f64(double secs);
    double as_secs_f64() const { return static_cast<double>(secs) + nanos / 1e9; }
    bool operator==(const Duration&) const = default;
};

struct UpdateInfo {
    std::string version;
    std::optional<std::string> pub_date;
    std::optional<std::string> notes;
    Release release;

    static UpdateInfo from_update(Release release);
};

enum class InstallPhase : std::uint8_t {
    Preparing = 0,
    Downloading = 1,
    Verifying = 2,
    Installing = 3
};

struct UpdateProgress {
    std::optional<std::uint64_t> total;
    std::optional<Duration> elapsed;
    std::uint64_t downloaded = 0;
    InstallPhase phase = InstallPhase::Preparing;

    std::optional<Duration> estimated_remaining() const;
    std::optional<float> fraction() const;
    bool operator==(const UpdateProgress&) const = default;
};

struct UpdateInstallEvent {
    struct Progress {
        UpdateProgress progress;
    };
    // Success, or the failure's message; on success, what the user should know beyond it.
    struct Finished {
        std::optional<std::string> error;
        std::vector<std::string> notes;
    };
    std::variant<Progress, Finished> value;
};

// The one message of a check thread.
struct CheckResult {
    struct NoRelease {};
    struct Failure {
        std::string message;
    };
    std::variant<NoRelease, UpdateInfo, Failure> value;
};

struct Updater {
    static Receiver<CheckResult> spawn_check(const UpdaterConfig& config);
    static Receiver<UpdateInstallEvent> spawn_install(UpdateInfo info);
};

// Turns each endpoint text into an absolute URL; fails at the first that is not one.
Result<std::vector<std::string>> parse_endpoints(const std::vector<std::string>& endpoints);

void run_check(UpdaterConfig config, Sender<CheckResult> tx);
void run_install(Release release, Sender<UpdateInstallEvent> tx);

// What the install thread shares between its two download callbacks.
struct DownloadCounters {
    std::chrono::steady_clock::time_point start;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;
};
void on_download_chunk(const Sender<UpdateInstallEvent>& tx, DownloadCounters& counters,
                       std::uint64_t n, std::optional<std::uint64_t> content_length);
void on_download_finished(const Sender<UpdateInstallEvent>& tx, const DownloadCounters& counters);

}  // namespace vesk::updater
