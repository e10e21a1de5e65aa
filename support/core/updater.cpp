#include "support/core/updater.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "support/core/semver.hpp"
#include "support/core/update_client.hpp"

namespace vesk::updater {
namespace {

constexpr double kTwoPow64 = 18446744073709551616.0;

Duration elapsed_since(std::chrono::steady_clock::time_point start) {
    return Duration::from_nanos(std::chrono::steady_clock::now() - start);
}

template <typename F>
void spawn_detached(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::exception&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

CheckResult check_result(UpdaterConfig& config) {
    auto current = Version::parse(config.current_version);
    if (!current) {
        return {
            CheckResult::Failure{fmt::format("invalid current_version '{}': {}",
                                             config.current_version, current.error().display())}};
    }
    auto endpoints = parse_endpoints(config.endpoints);
    if (!endpoints) return {CheckResult::Failure{endpoints.error().display()}};
    auto found = client::check(*current, *endpoints, config.public_key, config.client);
    if (!found) return {CheckResult::Failure{found.error().display()}};
    if (!*found) return {CheckResult::NoRelease{}};
    return {UpdateInfo::from_update(std::move(**found))};
}

}  // namespace

Duration Duration::from_nanos(std::chrono::nanoseconds ns) {
    if (ns.count() <= 0) return {};
    const auto count = static_cast<std::uint64_t>(ns.count());
    return {count / 1000000000u, static_cast<std::uint32_t>(count % 1000000000u)};
}

std::optional<Duration> Duration::from_secs_f64(double secs) {
    if (!std::isfinite(secs) || secs < 0 || secs >= kTwoPow64) return std::nullopt;
    double whole = std::floor(secs);
    double nanos = std::round((secs - whole) * 1e9);
    if (nanos >= 1e9) {
        whole += 1;
        nanos -= 1e9;
        if (whole >= kTwoPow64) return std::nullopt;
    }
    return Duration{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
}

UpdateInfo UpdateInfo::from_update(Release release) {
    UpdateInfo info;
    info.version = release.version;
    if (release.pub_date) info.pub_date = format_date_time(*release.pub_date);
    if (release.notes) {
        std::string trimmed = trim_unicode(*release.notes);
        if (!trimmed.empty()) info.notes = std::move(trimmed);
    }
    info.release = std::move(release);
    return info;
}

std::optional<Duration> UpdateProgress::estimated_remaining() const {
    if (!total) return std::nullopt;
    if (downloaded >= *total) return Duration{};
    if (!elapsed) return std::nullopt;
    const double s = elapsed->as_secs_f64();
    if (!(s > 0)) return std::nullopt;
    const double rate = static_cast<double>(downloaded) / s;
    if (!std::isfinite(rate) || !(rate > 0)) return std::nullopt;
    const double remaining = static_cast<double>(*total - downloaded) / rate;
    return Duration::from_secs_f64(remaining);
}

std::optional<float> UpdateProgress::fraction() const {
    if (!total || *total == 0) return std::nullopt;
    const float f = static_cast<float>(downloaded) / static_cast<float>(*total);
    return f > 1.0f ? 1.0f : f;
}

Result<std::vector<std::string>> parse_endpoints(const std::vector<std::string>& endpoints) {
    std::vector<std::string> urls;
    urls.reserve(endpoints.size());
    for (const auto& text : endpoints) {
        auto url = parse_url(text);
        if (!url) {
            return Error::Other(
                fmt::format("invalid update endpoint '{}': {}", text, url.error().display()));
        }
        urls.push_back(std::move(*url));
    }
    return urls;
}

void run_check(UpdaterConfig config, Sender<CheckResult> tx) {
    CheckResult result;
    try {
        result = check_result(config);
    } catch (const std::exception& e) {
        result = {CheckResult::Failure{e.what()}};
    } catch (...) {
        result = {CheckResult::Failure{"Unexpected failure of the update check"}};
    }
    tx.send(std::move(result));
}

void on_download_chunk(const Sender<UpdateInstallEvent>& tx, DownloadCounters& counters,
                       std::uint64_t n, std::optional<std::uint64_t> content_length) {
    counters.downloaded =
        counters.downloaded > UINT64_MAX - n ? UINT64_MAX : counters.downloaded + n;
    counters.total = content_length;
    tx.send({UpdateInstallEvent::Progress{{counters.total, elapsed_since(counters.start),
                                           counters.downloaded, InstallPhase::Downloading}}});
}

void on_download_finished(const Sender<UpdateInstallEvent>& tx, const DownloadCounters& counters) {
    tx.send({UpdateInstallEvent::Progress{{counters.total, elapsed_since(counters.start),
                                           counters.downloaded, InstallPhase::Verifying}}});
}

void run_install(Release release, Sender<UpdateInstallEvent> tx) {
    DownloadCounters counters;
    counters.start = std::chrono::steady_clock::now();
    std::optional<std::string> failure;
    std::vector<std::string> notes;
    try {
        tx.send(
            {UpdateInstallEvent::Progress{{std::nullopt, Duration{}, 0, InstallPhase::Preparing}}});
        const Sender<UpdateInstallEvent> chunk_tx = tx;
        const Sender<UpdateInstallEvent> finished_tx = tx;
        auto archive = client::download(
            release,
            [&](std::uint64_t n, std::optional<std::uint64_t> length) {
                on_download_chunk(chunk_tx, counters, n, length);
            },
            [&] { on_download_finished(finished_tx, counters); });
        if (!archive) {
            failure = archive.error().display();
        } else {
            const std::uint64_t total = counters.total ? *counters.total : archive->size;
            tx.send(
                {UpdateInstallEvent::Progress{{total, elapsed_since(counters.start),
                                               counters.downloaded, InstallPhase::Installing}}});
            if (auto installed = client::install(release, std::move(*archive)); !installed) {
                failure = installed.error().display();
            } else {
                notes = std::move(*installed);
            }
        }
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Unexpected failure of the update install";
    }
    tx.send({UpdateInstallEvent::Finished{std::move(failure), std::move(notes)}});
}

Receiver<CheckResult> Updater::spawn_check(const UpdaterConfig& config) {
    client::global_init();
    auto [tx, rx] = channel<CheckResult>();
    spawn_detached(
        [config, tx = std::move(tx)]() mutable { run_check(std::move(config), std::move(tx)); });
    return std::move(rx);
}

Receiver<UpdateInstallEvent> Updater::spawn_install(UpdateInfo info) {
    client::global_init();
    auto [tx, rx] = channel<UpdateInstallEvent>();
    spawn_detached([release = std::move(info.release), tx = std::move(tx)]() mutable {
        run_install(std::move(release), std::move(tx));
    });
    return std::move(rx);
}

}  // namespace vesk::updater
