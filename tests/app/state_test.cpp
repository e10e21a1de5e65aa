/*
 * Unit tests of the state helpers: project labels, job titles drawn from the sources, the chip for
 * each job state, and how Settings is converted to and from the remembered ProjectSettings.
 */
#include "app/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::state {
namespace {

namespace fs = std::filesystem;

TEST(ProjectLabel, DefaultNamesShowAsDefault) {
    // No project, "_default" and "Default" all show as "Default"; an empty name stays empty.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {std::nullopt, "Default"},
        {"_default", "Default"},
        {"Default", "Default"},
        {"Show A", "Show A"},
        {"", ""},
    };
    for (const auto& [project, label] : cases) EXPECT_EQ(project_label(project), label);
}

TEST(JobTitle, LastComponentOfTheFirstSource) {
    // The title is the last real component of the first source. The root, a path ending in "..",
    // or no source at all gives "Job". The invalid byte 0xFF comes out as the UTF-8 replacement
    // character.
    const std::vector<std::pair<std::vector<fs::path>, std::string>> cases{
        {{"/media/card/1", "/media/other"}, "1"},
        {{"/media/card/A001_V01.mxf"}, "A001_V01.mxf"},
        {{"/"}, "Job"},
        {{"/media/.."}, "Job"},
        {{}, "Job"},
        {{"/media/caf\xFF"}, "caf\xEF\xBF\xBD"},
        // Trailing separators and "." still name the folder.
        {{"/media/card/"}, "card"},
        {{"/media/card/."}, "card"},
        {{"/media/card//./"}, "card"},
        {{"card/"}, "card"},
        {{"/media/card/../"}, "Job"},
    };
    for (const auto& [sources, title] : cases) {
        Job job;
        job.sources = sources;
        EXPECT_EQ(job.title(), title) << (sources.empty() ? "" : sources.front().string());
    }
}

TEST(JobStateChip, ClassAndLabelPerState) {
    // RollbackFound shares the "analyzing" class with Analyzing but has its own label.
    const std::vector<std::pair<JobState, Chip>> cases{
        {JobState::Analyzing(3, 120), {"analyzing", "Analyzing 3/120"}},
        {JobState::Ready(), {"ready", "Ready"}},
        {JobState::Processing(0, 0), {"processing", "Processing 0/0"}},
        {JobState::Done(), {"done", "Done"}},
        {JobState::RolledBack(), {"rolledback", "Rolled back"}},
        {JobState::RollbackFound(), {"analyzing", "Rollback file found"}},
        {JobState::Failed("IO error: gone"), {"failed", "Failed"}},
    };
    for (const auto& [job_state, chip] : cases) EXPECT_EQ(job_state.chip(), chip);
}

// Every remembered field is moved off its default, so that the round trip below proves each one
// survives.
Settings edited() {
    Settings s;
    s.mode = "variables";
    s.res_marker = false;
    s.in_place = false;
    s.operation = "move";
    s.output_folder = "/dest";
    s.pattern = "{prefix}_{track}";
    s.prefix = " ";
    s.slash_mode = "left";
    s.slash_separator = "+";
    s.slash_remembered = true;
    s.convention = NameConvention{U'-', {SegmentRole::Camera, SegmentRole::Take}};
    s.audio_labels = {{"CAM1", {{"A01", "MixL"}}}};
    s.audio_camera_keys = {{"C1", "CAM1"}};
    s.use_audio_labels = true;
    return s;
}

// output_folder is not remembered, so the restored copy equals the original only with the
// destination reset.
TEST(SettingsMemory, RoundTripKeepsEveryRememberedFieldButTheDestination) {
    const Settings original = edited();
    const ProjectSettings remembered = project_settings_from(original);
    EXPECT_FALSE(remembered == ProjectSettings::defaults());

    Settings restored = Settings::defaults();
    restored.apply_memory(remembered);
    Settings expected = original;
    expected.output_folder.reset();
    EXPECT_EQ(restored, expected);
}

// Applying the stored defaults resets every remembered field, including in_place and res_marker
// back to true, but keeps the destination "/dest".
TEST(SettingsMemory, ApplyReplacesEverythingRememberedAndKeepsTheDestination) {
    Settings current = edited();
    current.apply_memory(ProjectSettings::defaults());
    Settings expected = Settings::defaults();
    expected.output_folder = "/dest";
    EXPECT_EQ(current, expected);
    EXPECT_TRUE(current.in_place);
    EXPECT_TRUE(current.res_marker);
}

// Default Settings convert exactly to the stored defaults.
TEST(SettingsMemory, DefaultsMatchTheStoredDefaults) {
    EXPECT_EQ(project_settings_from(Settings::defaults()), ProjectSettings::defaults());
}

}  // namespace
}  // namespace vesk::state
