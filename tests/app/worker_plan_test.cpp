/*
 * Tests the plan view the worker shows for a job. compute_plan_view takes an Analysis, Settings,
 * per-package slash choices and a flag, and returns groups of rows with planned names and conflict
 * marks, plus problem and failure lines. When the flag is false, every conflict mark stays off and
 * problems stay empty. The tests check that view against the engine's own build_job_plan, and
 * check the helpers slash_package_names and make_naming_engine. They also check PlanViewCache,
 * which recomputes the view for the selected job only when something the plan reads has changed.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "tests/common/media_file.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk::worker {
namespace {

namespace fs = std::filesystem;
using testing::media_file;
using testing::TempDir;

// Builds an Analysis with no failures from files made by hand, so a test controls exactly what the
// plan sees.
pipeline::Analysis analysis_of(std::vector<MxfFile> files) {
    pipeline::Analysis a;
    a.files = std::move(files);
    return a;
}

// Flattens the conflict flag of every row, group by group in view order, so one vector comparison
// covers a whole view.
std::vector<bool> marks(const PlanView& view) {
    std::vector<bool> out;
    for (const auto& g : view.groups)
        for (const auto& row : g.items) out.push_back(row.conflict);
    return out;
}

// Media files on disk: the plan's conflict marks look at the file system.
class ComputePlanView : public ::testing::Test {
  protected:
    // Each test gets its own folder. on_disk writes a one-byte placeholder there and describes it
    // through media_file with a package name, an audio flag and a track number. The file must
    // exist because the conflict checks look at disk.
    TempDir dir;
    MxfFile on_disk(const fs::path& rel, const std::string& package, bool audio = false,
                    int track = 1) {
        return media_file(dir.write(rel, "x"), package, audio, track);
    }
};

// With failures and no files, there are no groups and no problems. Each failure becomes one line
// "path: reason" in the order given, and the invalid byte in the second path is shown as the
// replacement-character bytes the test expects.
TEST_F(ComputePlanView, NoFilesListsOnlyTheFailures) {
    pipeline::Analysis a;
    a.failures = {{dir / "bad.mxf", "Failed to parse metadata: short"},
                  {dir / "caf\xFF.mxf", "MXF native parse failed: x"}};
    const PlanView view = compute_plan_view(a, Settings{}, {}, true);
    EXPECT_TRUE(view.groups.empty());
    EXPECT_TRUE(view.problems.empty());
    EXPECT_EQ(view.failures,
              (std::vector<std::string>{
                  (dir / "bad.mxf").string() + ": Failed to parse metadata: short",
                  (dir / "caf\xEF\xBF\xBD.mxf").string() + ": MXF native parse failed: x"}));
}

// Three files of two packages make two groups, A001 first. Within a group, rows keep the input
// order (V01, then A01). Only the video file sets a codec, so the all-audio group B001 has no
// codec and an unknown resolution class.
TEST_F(ComputePlanView, RowsCarryTrackNamesAndTheGroupItsBadges) {
    MxfFile video = on_disk("card/A001_V01.mxf", "A001");
    video.metadata.codec = "DNxHD 120";
    auto a = analysis_of({video, on_disk("card/A001_A01.mxf", "A001", true, 1),
                          on_disk("card/B001_A02.mxf", "B001", true, 2)});
    const PlanView view = compute_plan_view(a, Settings{}, {}, true);
    ASSERT_EQ(view.groups.size(), 2u);
    const GroupView& g = view.groups[0];
    EXPECT_EQ(g.package, "A001");
    EXPECT_EQ(g.codec, "DNxHD 120");
    // The folder says nothing and there is no bit rate; the codec speaks for the group.
    EXPECT_EQ(g.resolution, "LoRes");
    EXPECT_EQ(g.resolution_class, "lores");
    ASSERT_EQ(g.items.size(), 2u);
    EXPECT_EQ(g.items[0].track, "V01");
    EXPECT_EQ(g.items[0].current_name, "A001_V01.mxf");
    EXPECT_EQ(g.items[1].track, "A01");
    // Planned names must be filled and must differ between the two tracks of one package.
    EXPECT_FALSE(g.items[0].new_name.empty());
    EXPECT_NE(g.items[0].new_name, g.items[1].new_name);
    // Sound only: no codec, unknown resolution.
    EXPECT_EQ(view.groups[1].codec, std::nullopt);
    EXPECT_EQ(view.groups[1].resolution_class, "unknown");
    EXPECT_EQ(view.groups[1].items[0].track, "A02");
    EXPECT_TRUE(view.problems.empty());
}

TEST_F(ComputePlanView, DuplicateTargetsAreMarkedOnlyWhenReady) {
    // Two folders' copies of one clip, copied into one destination: the same target twice.
    Settings settings;
    settings.in_place = false;
    settings.output_folder = dir / "out";
    // Same folder-relative name and same package under folders a and b. Copied into one output
    // folder, both plan the same target.
    auto a = analysis_of({on_disk("a/A001_V01.mxf", "A001"), on_disk("b/A001_V01.mxf", "A001")});

    // With the flag on, both rows are marked, but the pair yields a single problem line rather
    // than one per row.
    const PlanView ready = compute_plan_view(a, settings, {}, true);
    EXPECT_EQ(marks(ready), (std::vector<bool>{true, true}));
    ASSERT_EQ(ready.problems.size(), 1u);
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(ready.problems[0].rfind("duplicate target: ", 0), 0u) << ready.problems[0];

    const PlanView other = compute_plan_view(a, settings, {}, false);
    EXPECT_EQ(marks(other), (std::vector<bool>{false, false}));
    EXPECT_TRUE(other.problems.empty());
}

// The first view, without checks, gives the planned name. The file is then renamed to that name
// and described again. In place its target is its own path, so an existing file there is not a
// conflict.
TEST_F(ComputePlanView, ATargetThatIsItsOwnSourceIsNoConflict) {
    auto first = compute_plan_view(analysis_of({on_disk("card/A001_V01.mxf", "SHOW_A001")}),
                                   Settings{}, {}, false);
    const std::string planned = first.groups.at(0).items.at(0).new_name;
    ASSERT_NE(planned, "A001_V01.mxf");
    // The file already carries its planned name: in place, its target is itself.
    fs::rename(dir / "card/A001_V01.mxf", dir / "card" / planned);
    auto again = analysis_of({media_file(dir / "card" / planned, "SHOW_A001")});
    const PlanView view = compute_plan_view(again, Settings{}, {}, true);
    EXPECT_EQ(marks(view), (std::vector<bool>{false}));
    EXPECT_TRUE(view.problems.empty());
    EXPECT_EQ(view.groups[0].items[0].new_name, planned);
}

// A first view without checks tells which names to pre-create in out. Rechecked, each of the two
// rows finds its target taken. Unlike a duplicate target, this gives one "target exists: " problem
// per row, so two problems.
TEST_F(ComputePlanView, DestinationHoldingEarlierCopiesMarksEveryRow) {
    Settings settings;
    settings.in_place = false;
    settings.output_folder = dir / "out";
    auto a = analysis_of(
        {on_disk("card/A001_V01.mxf", "A001"), on_disk("card/A001_A01.mxf", "A001", true, 1)});
    for (const auto& g : compute_plan_view(a, settings, {}, false).groups)
        for (const auto& row : g.items) dir.write(fs::path("out") / row.new_name, "earlier");

    const PlanView view = compute_plan_view(a, settings, {}, true);
    EXPECT_EQ(marks(view), (std::vector<bool>{true, true}));
    ASSERT_EQ(view.problems.size(), 2u);
    for (const auto& p : view.problems) EXPECT_EQ(p.rfind("target exists: ", 0), 0u) << p;
}

// Copying out with no output folder is rejected before any grouping. The failure list still shows,
// and build_job_plan refuses the same settings, so view and engine agree.
TEST_F(ComputePlanView, NoDestinationWithoutRenameInPlaceShowsOnlyTheError) {
    Settings settings;
    settings.in_place = false;
    auto a = analysis_of({on_disk("card/A001_V01.mxf", "A001")});
    a.failures = {{dir / "bad.mxf", "m"}};
    const PlanView view = compute_plan_view(a, settings, {}, true);
    EXPECT_TRUE(view.groups.empty());
    EXPECT_EQ(view.problems, std::vector<std::string>{
                                 "Invalid naming pattern: Destination required unless in-place"});
    EXPECT_EQ(view.failures.size(), 1u);
    EXPECT_FALSE(build_job_plan(a.files, settings, {}).ok());
}

// An unknown slash mode is rejected as a naming error with the engine's prefix. resolved_name with
// those settings still returns the name untouched.
TEST_F(ComputePlanView, InvalidSettingsShowTheEngineError) {
    Settings settings;
    settings.slash_mode = "sideways";
    const PlanView view =
        compute_plan_view(analysis_of({on_disk("card/A001_V01.mxf", "A001")}), settings, {}, true);
    EXPECT_TRUE(view.groups.empty());
    ASSERT_EQ(view.problems.size(), 1u);
    EXPECT_EQ(view.problems[0].rfind("Invalid naming pattern: ", 0), 0u);
    EXPECT_EQ(resolved_name(settings, "A / B"), "A / B");
}

// The choice is keyed by the exact package name "A/B", so "A/B/C" and "C/D" must plan as if there
// were no choice. Each group is compared by index with the view without choices or the view with
// left mode for everything, which assumes the same group order in all three views.
TEST_F(ComputePlanView, SlashDecisionAppliesToItsPackageOnly) {
    auto a = analysis_of({on_disk("card/x_V01.mxf", "A/B"), on_disk("card/y_V01.mxf", "A/B/C"),
                          on_disk("card/z_V01.mxf", "C/D")});
    SlashChoices choices{{"A/B", {"left", " - "}}};
    const PlanView view = compute_plan_view(a, Settings{}, choices, false);
    const PlanView none = compute_plan_view(a, Settings{}, {}, false);
    Settings left;
    left.slash_mode = "left";
    const PlanView all_left = compute_plan_view(a, left, {}, false);
    ASSERT_EQ(view.groups.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& expected = view.groups[i].package == "A/B" ? all_left : none;
        EXPECT_EQ(view.groups[i].items, expected.groups[i].items) << view.groups[i].package;
    }
    // Guards the comparison above: if left mode changed nothing for "A/B", the loop would pass
    // without testing anything.
    EXPECT_NE(none.groups[0].items, all_left.groups[0].items);
}

// The view plans on its own (names on several threads, targets as text): it must show exactly
// the names, folders, problems and first error of the engine's plan.
TEST_F(ComputePlanView, AgreesWithTheEnginePlan) {
    // Each case names itself for SCOPED_TRACE, edits a default Settings and lists its files.
    struct Case {
        const char* what;
        std::function<void(Settings&)> settings;
        std::vector<MxfFile> files;
    };
    std::vector<MxfFile> many;  // enough files for the names to be made on several threads
    // Packages repeat every 1400 files, every third file is audio, and the track alternates 1, 2.
    // For example, i=0 and i=2800 are both video track 1 of "SHOW_A0", which gives duplicate
    // targets. These paths are never written, so only text-level conflicts arise.
    for (int i = 0; i < 3000; ++i)
        many.push_back(media_file(dir / "big" / ("c" + std::to_string(i) + "_V01.mxf"),
                                  "SHOW_A" + std::to_string(i % 1400), i % 3 == 2, 1 + i % 2));
    // The earlier copy that the second case's label refers to sits in the destination before any
    // case runs.
    dir.write("out/A001_V01.mxf", "earlier");
    const std::vector<Case> cases = {
        {"in place, two folders, a doubled separator",
         [](Settings&) {},
         {on_disk("card/A001_V01.mxf", "A001"), media_file(dir / "other//B002_V01.mxf", "B002"),
          on_disk("card/A001_A01.mxf", "A001", true, 1)}},
        {"destination with a trailing separator and an earlier copy",
         [&](Settings& s) {
             s.in_place = false;
             // Given as text with a trailing "/", so the view's text targets must still agree with
             // the engine's paths.
             s.output_folder = dir.path().string() + "/out/";
         },
         {on_disk("card/A001_V01.mxf", "A001"), on_disk("card/B002_V01.mxf", "B002")}},
        {"a file without a folder",
         [](Settings&) {},
         {on_disk("card/A001_V01.mxf", "A001"), media_file("loose_V01.mxf", "B002")}},
        {"thousands of files with duplicate targets", [](Settings&) {}, many},
        {"thousands of files, variables",
         [](Settings& s) {
             s.mode = "variables";
             s.prefix = "P_";
         },
         many},
    };
    // If the engine refuses the plan, the view must show no groups and exactly the engine error's
    // display text. Otherwise its problems must equal the engine's conflicts in order, and its row
    // names, flattened in order, must equal the target file names of the plan items.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Settings settings;
        c.settings(settings);
        const PlanView view = compute_plan_view(analysis_of(c.files), settings, {}, true);
        auto plan = build_job_plan(c.files, settings, {});
        if (!plan) {
            EXPECT_TRUE(view.groups.empty());
            EXPECT_EQ(view.problems, std::vector<std::string>{plan.error().display()});
            continue;
        }
        EXPECT_EQ(view.problems, plan->conflicts);
        std::vector<std::string> shown, planned;
        for (const auto& g : view.groups)
            for (const auto& row : g.items) shown.push_back(row.new_name);
        for (const auto& item : plan->items) planned.push_back(item.target.filename().string());
        EXPECT_EQ(shown, planned);
    }
}

// Only names containing a slash are listed, each once in first-seen order. Matching is on the
// exact string, so the reversed name and the one with a trailing space count as separate entries.
TEST(SlashPackageNames, EachNameWithASlashOnceInFirstSeenOrder) {
    auto files = std::vector<MxfFile>{
        media_file("/m/1.mxf", "Cam B / Cam A"), media_file("/m/2.mxf", "Plain"),
        media_file("/m/3.mxf", "Cam A / Cam B"), media_file("/m/4.mxf", "Cam B / Cam A"),
        media_file("/m/5.mxf", "Cam B / Cam A ")};
    EXPECT_EQ(slash_package_names(files),
              (std::vector<std::string>{"Cam B / Cam A", "Cam A / Cam B", "Cam B / Cam A "}));
    // With no slash in any name, the list is empty.
    EXPECT_TRUE(slash_package_names({media_file("/m/1.mxf", "Plain")}).empty());
}

// The hires file references two package ids, but only its own is provided by a file, giving "1 of
// 2". The proxy file references only itself. The warning must appear only on the group with the
// gap, HiRes here.
TEST_F(ComputePlanView, EssenceWarningOnlyOnTheGroupOfTheGapsResolution) {
    MxfFile hi = on_disk("hires/A001_V01.mxf", "A001");
    hi.metadata.file_package_id = "urn:hi";
    hi.metadata.referenced_package_ids = {"urn:hi", "urn:missing"};
    MxfFile lo = on_disk("proxy/A001_V01.mxf", "A001");
    lo.metadata.file_package_id = "urn:lo";
    lo.metadata.referenced_package_ids = {"urn:lo"};
    const PlanView view = compute_plan_view(analysis_of({hi, lo}), Settings{}, {}, false);
    ASSERT_EQ(view.groups.size(), 2u);
    EXPECT_EQ(view.groups[0].resolution, "HiRes");
    EXPECT_EQ(view.groups[0].gap_warning, "1 of 2 essences missing");
    EXPECT_EQ(view.groups[1].resolution, "LoRes");
    EXPECT_EQ(view.groups[1].gap_warning, std::nullopt);
}

// A package name with an invalid byte still plans a name, in which that byte is shown with the
// replacement-character bytes.
TEST_F(ComputePlanView, InvalidUtf8TargetIsShownWithReplacement) {
    const PlanView view = compute_plan_view(analysis_of({on_disk("card/A001_V01.mxf", "caf\xFF")}),
                                            Settings{}, {}, false);
    const std::string& name = view.groups.at(0).items.at(0).new_name;
    EXPECT_NE(name.find("caf\xEF\xBF\xBD"), std::string::npos) << name;
}

// The prefix reaches the engine as given: empty becomes no prefix, while a lone space is kept.
// Only variables mode sets a pattern, the fixed template shown. A move into "/out" keeps these
// settings valid, so engine.ok() checks only the mode and prefix.
TEST(MakeNamingEngine, PrefixAndPatternReachTheEngineAsGiven) {
    struct Case {
        std::string mode, prefix;
        std::optional<std::string> engine_prefix, engine_pattern;
    };
    const std::vector<Case> cases{
        {"package_name", "", std::nullopt, std::nullopt},
        {"package_name", " ", " ", std::nullopt},
        {"variables", "P", "P", "{prefix}_{date}_{camera}_{resolution}_{track}"},
    };
    for (const auto& c : cases) {
        Settings s;
        s.mode = c.mode;
        s.prefix = c.prefix;
        s.operation = "move";
        s.output_folder = "/out";
        auto engine = make_naming_engine(s);
        ASSERT_TRUE(engine.ok());
        EXPECT_EQ(engine->config().prefix, c.engine_prefix);
        EXPECT_EQ(engine->config().pattern, c.engine_pattern);
        EXPECT_TRUE(engine->config().resolution_variable);
        EXPECT_EQ(engine->config().date_format, "YYMMDD");
    }
}

// Job 8 is a copy of job 7 in another state, so both carry an analysis. computations() counts
// actual recomputations by the cache.
TEST(PlanViewCache, PlansAgainOnlyWhenSomethingThePlanReadsChanged) {
    TempDir dir;
    AppState s;
    Job job;
    job.id = 7;
    job.sources = {dir.path()};
    job.state = JobState::Ready();
    job.analysis = analysis_of({media_file(dir.write("A001_V01.mxf", "x"), "A001")});
    job.analysis_serial = 1;
    s.jobs.push_back(job);
    Job other = job;
    other.id = 8;
    other.state = JobState::Analyzing(1, 9);
    s.jobs.push_back(other);
    s.selected_job = 7;

    PlanViewCache cache;
    ASSERT_TRUE(cache.get(s));
    EXPECT_EQ(cache.computations(), 1u);
    // Another job's progress and the selected job's message are not read by the plan, so the count
    // stays at 1.
    s.job(8)->state = JobState::Analyzing(2, 9);  // another job's progress
    s.job(7)->message = "m";
    cache.get(s);
    EXPECT_EQ(cache.computations(), 1u);

    s.settings.prefix = "x";  // everything the plan reads
    // After a settings change, the cached view must equal a fresh one with checks on, because job
    // 7 is Ready.
    EXPECT_EQ(*cache.get(s), compute_plan_view(*job.analysis, s.settings, {}, true));
    s.job(7)->slash_choices["A001"] = {"left", "-"};
    cache.get(s);
    s.job(7)->state = JobState::Processing(0, 1);
    // Processing is no longer Ready, so the view is computed with checks off and has no problems.
    EXPECT_TRUE(cache.get(s)->problems.empty());
    s.job(7)->analysis_serial = 2;
    cache.get(s);
    // One first computation plus four changes (settings, slash choices, state, analysis serial)
    // make 5.
    EXPECT_EQ(cache.computations(), 5u);

    s.selected_job = 8;
    // Job 8 is Analyzing but still holds an analysis, so a view is returned. Without an analysis,
    // or with an unknown selection, get yields nothing.
    EXPECT_TRUE(cache.get(s));
    s.job(8)->analysis.reset();
    EXPECT_FALSE(cache.get(s));
    s.selected_job = 99;
    EXPECT_FALSE(cache.get(s));
}

}  // namespace
}  // namespace vesk::worker
