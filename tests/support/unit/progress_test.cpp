#include <gtest/gtest.h>

#include "support/core/updater.hpp"

namespace vesk::updater {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

TEST(UpdateProgress, EstimatesTimeLeft) {
    const auto secs = [](std::uint64_t s, std::uint32_t ns = 0) { return Duration{s, ns}; };
    const struct {
        std::optional<std::uint64_t> total;
        std::optional<Duration> elapsed;
        std::uint64_t downloaded;
        std::optional<Duration> remaining;
    } cases[] = {
        {1000, secs(5), 250, secs(15)},
        {1000, std::nullopt, 1000, secs(0)},
        {1000, secs(5), 1500, secs(0)},
        {1000, secs(5), 0, std::nullopt},
        {1000, secs(0), 250, std::nullopt},
        {1000, std::nullopt, 250, std::nullopt},
        {std::nullopt, secs(5), 250, std::nullopt},
        // 1 byte in 1.5 s leaves 2 bytes: 3 s; a third of a nanosecond rounds away.
        {3, secs(1, 500000000), 1, secs(3)},
        {1000, secs(0, 1), 3, secs(0, 332)},
        // The largest duration is just under 2^64 s; anything at or above it has no estimate.
        {kMax, secs(1), 1, std::nullopt},
        {kMax, secs(1ull << 11), 1ull << 11, secs(18446744073709549568ull)},
    };
    for (const auto& c : cases) {
        const UpdateProgress p{c.total, c.elapsed, c.downloaded, InstallPhase::Downloading};
        EXPECT_EQ(p.estimated_remaining(), c.remaining)
            << "total " << c.total.value_or(0) << " downloaded " << c.downloaded;
    }
}

TEST(UpdateProgress, FractionIsClampedAndNeedsATotal) {
    const struct {
        std::optional<std::uint64_t> total;
        std::uint64_t downloaded;
        std::optional<float> fraction;
    } cases[] = {
        {std::nullopt, 10, std::nullopt},
        {0, 10, std::nullopt},
        {100, 150, 1.0f},
        {100, 25, 0.25f},
        {100, 0, 0.0f},
        {kMax, kMax, 1.0f},
    };
    for (const auto& c : cases) {
        const UpdateProgress p{c.total, Duration{1, 0}, c.downloaded, InstallPhase::Downloading};
        EXPECT_EQ(p.fraction(), c.fraction) << c.downloaded;
    }
}

TEST(Duration, FromSecondsRoundsToNanosecondsWithinRange) {
    EXPECT_EQ(Duration::from_secs_f64(1.0000000004), (Duration{1, 0}));
    EXPECT_EQ(Duration::from_secs_f64(1.9999999996), (Duration{2, 0}));
    EXPECT_EQ(Duration::from_secs_f64(0.25), (Duration{0, 250000000}));
    EXPECT_EQ(Duration::from_secs_f64(18446744073709551616.0), std::nullopt);
    EXPECT_EQ(Duration::from_secs_f64(-1.0), std::nullopt);
    EXPECT_EQ(Duration::from_secs_f64(std::numeric_limits<double>::infinity()), std::nullopt);
}

TEST(UpdateInfo, FromUpdateShowsDateAndKeepsRelease) {
    Release release;
    release.version = "0.2.0";
    release.url = "https://127.0.0.1/a.tar.gz";
    release.pub_date = *DateTime::parse_rfc3339("2025-01-02T03:04:05Z");
    const auto info = UpdateInfo::from_update(release);
    EXPECT_EQ(info.version, "0.2.0");
    EXPECT_EQ(info.pub_date, "2025-01-02 3:04:05.0 +00:00:00");
    EXPECT_EQ(info.release.url, "https://127.0.0.1/a.tar.gz");
    release.pub_date.reset();
    EXPECT_FALSE(UpdateInfo::from_update(release).pub_date.has_value());
}

CheckResult run_check_now(UpdaterConfig config) {
    auto [tx, rx] = channel<CheckResult>();
    run_check(std::move(config), std::move(tx));
    std::optional<CheckResult> result;
    EXPECT_EQ(rx.try_recv(result), TryRecv::Value);
    return result.value_or(CheckResult{});
}

std::string failure_of(const CheckResult& r) {
    const auto* f = std::get_if<CheckResult::Failure>(&r.value);
    return f ? f->message : "(not a failure)";
}

// Configuration problems end the check before any request: the endpoints name a port nothing
// listens on, so a request would fail differently.
TEST(RunCheck, ConfigurationErrorsComeFirst) {
    UpdaterConfig config;
    config.current_version = "0.1";
    config.endpoints = {"not a url"};
    EXPECT_EQ(failure_of(run_check_now(config))
                  .rfind("invalid current_version '0.1': unexpected end of input", 0),
              0u);

    config.current_version = "0.1.7";
    config.endpoints = {"https://127.0.0.1:9/update.json", "not a url"};
    EXPECT_EQ(failure_of(run_check_now(config)).rfind("invalid update endpoint 'not a url': ", 0),
              0u);

    config.endpoints = {};
    EXPECT_EQ(failure_of(run_check_now(config)), "Updater does not have any endpoints set.");
}

TEST(RunInstall, RefusesUnknownBundleAndFormatBeforeDownloading) {
    const struct {
        std::string format;
        std::optional<std::filesystem::path> bundle;
        std::string message;
    } cases[] = {
        {"appimage", "/opt/vesk", "Unsupported update format for the current target"},
        {"nsis", "/opt/vesk", "Unsupported update format for the current target"},
        // The test program does not sit in a bundle's bin/.
        {"app", std::nullopt, "Failed to determine updater package extract path."},
        {"app", "/usr/lib/vesk",
         "/usr/lib/vesk is not a Vesk bundle; reinstall Vesk (make install, see its README) to "
         "update it"},
        {"app", "/opt",
         "/opt is not a Vesk bundle; reinstall Vesk (make install, see its README) to update it"},
        {"app", "/nonexistent/vesk",
         "/nonexistent/vesk is not a Vesk bundle; reinstall Vesk (make install, see its README) "
         "to update it"},
    };
    for (const auto& c : cases) {
        Release release;
        release.format = c.format;
        release.url = "https://127.0.0.1:9/a.tar.gz";
        release.options.bundle_dir = c.bundle;
        auto [tx, rx] = channel<UpdateInstallEvent>();
        run_install(release, std::move(tx));
        std::vector<UpdateInstallEvent> events;
        for (std::optional<UpdateInstallEvent> e; rx.try_recv(e) == TryRecv::Value;) {
            events.push_back(std::move(*e));
        }
        ASSERT_EQ(events.size(), 2u) << c.message;
        const auto* first = std::get_if<UpdateInstallEvent::Progress>(&events[0].value);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->progress,
                  (UpdateProgress{std::nullopt, Duration{}, 0, InstallPhase::Preparing}));
        const auto* last = std::get_if<UpdateInstallEvent::Finished>(&events[1].value);
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->error, c.message);
    }
}

}  // namespace
}  // namespace vesk::updater
