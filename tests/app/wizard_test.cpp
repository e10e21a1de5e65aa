/*
 * Drives the naming convention wizard at the worker level. make_wizard_dialog turns a list of
 * package names into a dialog holding the first name, cut into role-tagged pieces, with the rest
 * as remaining. wizard_cycle_role, wizard_set_remember, wizard_dialog_ok and wizard_dialog_skip
 * then step through it. OK writes the convention into settings and, when remember is ticked, into
 * the memory store under the current project or "_default". open_wizard starts the wizard from the
 * header, going through an angle choice first when the names come from more than one camera.
 * WorkerHarness runs analyses over clip files written to its temp dir, and the plan view shows the
 * names a convention makes readable.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "tests/app/worker_harness.hpp"
#include "tests/common/media_file.hpp"

namespace vesk {
// Lets gtest print a SegmentRole by its name in failure messages.
inline void PrintTo(SegmentRole role, std::ostream* os) {
    *os << role.name();
}
}  // namespace vesk

namespace vesk::worker {
namespace {

namespace fs = std::filesystem;
using state::WizardAngle;
using state::WizardSegment;
using testing::WorkerHarness;
using testing::write_clip;
using R = SegmentRole;

// The row stored for a project in the memory store. Gives nullopt when the store cannot be opened,
// the lookup fails, or no row exists.
std::optional<ProjectSettings> saved(std::string_view project) {
    auto store = MemoryStore::open();
    if (!store) return std::nullopt;
    auto row = store->get(project);
    return row ? *row : std::nullopt;
}

// The role of each segment, in segment order, for comparison with expected lists.
std::vector<SegmentRole> roles(const state::WizardDialog& wizard) {
    std::vector<SegmentRole> out;
    for (const WizardSegment& s : wizard.segments) out.push_back(s.role);
    return out;
}

// Builds the plan view of the job's analysis under the current settings and collects every item's
// new name, group by group. The job must exist and be analysed, since both are dereferenced.
std::vector<std::string> planned_names(const AppState& s, JobId id) {
    const Job& job = *s.job(id);
    std::vector<std::string> names;
    for (const GroupView& g : compute_plan_view(*job.analysis, s.settings, {}, false).groups)
        for (const PlanItemView& item : g.items) names.push_back(item.new_name);
    return names;
}

MxfFile picture(const std::string& package, const std::string& file_name) {
    return testing::media_file("/card/" + file_name, package);
}

class WizardFlow : public ::testing::Test {
  protected:
    // As the package-name-mode test shows, an analysis opens the wizard only in variables mode, so
    // every test here starts in that mode.
    void SetUp() override { h.state.write()->settings.mode = "variables"; }

    // A folder with one picture file per package name, video track `track`.
    fs::path card(const std::string& name, const std::vector<std::string>& packages,
                  int track = 1) {
        // Writes one clip<i>_V0<track>.mxf per package. For example, card("card", {"A", "B"}, 2)
        // writes card/clip0_V02.mxf and card/clip1_V02.mxf.
        for (std::size_t i = 0; i < packages.size(); ++i)
            write_clip(h.dir,
                       fs::path(name) /
                           ("clip" + std::to_string(i) + "_V0" + std::to_string(track) + ".mxf"),
                       packages[i]);
        return h.dir / name;
    }
    JobId analyse(const fs::path& folder) { return h.analyse(folder); }
    const AppState& s() const { return h.state.read(); }
    // Dereferences wizard_dialog, so callers check that it is open first.
    const state::WizardDialog& wizard() const { return *s().wizard_dialog; }

    WorkerHarness h;
};

TEST(WizardDialogRecord, RolesAreGuessedPerPieceUnlessALearnedConventionFitsTheShape) {
    const std::vector<MxfFile> none;
    struct Case {
        const char* name;
        std::optional<NameConvention> learned;
        std::vector<std::string> pieces;
        std::vector<SegmentRole> roles;
    };
    // A learned '_'-delimited convention of three pieces. The cases below show it is used only for
    // names with the same delimiter and the same piece count.
    const NameConvention learned{U'_', {R::Project, R::Ignore, R::Camera}};
    const Case cases[] = {
        {"SHOW_0315_A", std::nullopt, {"SHOW", "0315", "A"}, {R::Project, R::Date, R::Camera}},
        {"SHOW-S02-ep104-10h22m05s",
         std::nullopt,
         {"SHOW", "S02", "ep104", "10h22m05s"},
         {R::Project, R::Series, R::Rx, R::Timecode}},
        // Empty pieces are kept.
        {"SHOW__A", std::nullopt, {"SHOW", "", "A"}, {R::Project, R::Camera, R::Camera}},
        {"XYZ_9999_B", learned, {"XYZ", "9999", "B"}, {R::Project, R::Ignore, R::Camera}},
        // Another shape or another delimiter: guessed.
        {"XYZ_9999", learned, {"XYZ", "9999"}, {R::Project, R::Date}},
        {"XYZ-9999-B", learned, {"XYZ", "9999", "B"}, {R::Project, R::Date, R::Camera}},
        {"NODELIMITER", std::nullopt, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings;
        settings.convention = c.learned;
        // The first name is the one shown; the other two become remaining, in order.
        auto w = make_wizard_dialog(7, none, settings, {c.name, "NEXT_1", "NEXT_2"});
        EXPECT_EQ(w.package, c.name);
        EXPECT_EQ(w.remaining, (std::vector<std::string>{"NEXT_1", "NEXT_2"}));
        std::vector<std::string> pieces;
        for (const WizardSegment& s : w.segments) pieces.push_back(s.text);
        EXPECT_EQ(pieces, c.pieces);
        EXPECT_EQ(roles(w), c.roles);
        EXPECT_EQ(w.job_id, 7u);
        // A new dialog starts with remember ticked, no later learning and no angle choice.
        EXPECT_TRUE(w.remember);
        EXPECT_FALSE(w.then_learn);
        EXPECT_FALSE(w.angles);
        // No group of that name among no files.
        EXPECT_EQ(w.preview, "");
    }
}

TEST(WizardPreview, TheFirstFileOfThePackageNamedUnderTheRoles) {
    std::vector<MxfFile> files{picture("SHOW_0315_A", "c0_V01.mxf"),
                               picture("OTHER_1_B", "c1_V01.mxf")};
    const std::vector<WizardSegment> segments{
        {"SHOW", R::Project}, {"0315", R::Date}, {"A", R::Camera}};
    Settings settings;
    settings.mode = "variables";
    settings.pattern = "{project}_{date}_{camera}_{track}";
    // The preview names the file of SHOW_0315_A under the pattern, filling each variable from the
    // piece with that role; OTHER_1_B's file plays no part.
    EXPECT_EQ(wizard_preview(files, settings, "SHOW_0315_A", segments), "SHOW_0315_A_V01.mxf");
    auto ignored = segments;
    ignored[0].role = R::Ignore;
    // With the project piece ignored, {project} yields nothing and its '_' goes with it, giving
    // 0315_A_V01.mxf.
    EXPECT_EQ(wizard_preview(files, settings, "SHOW_0315_A", ignored), "0315_A_V01.mxf");
    // No group of that name.
    EXPECT_EQ(wizard_preview(files, settings, "NONE_1_C", segments), "");
    // Settings that give no engine: the package name itself.
    settings.slash_mode = "sideways";
    EXPECT_EQ(wizard_preview(files, settings, "SHOW_0315_A", segments), "SHOW_0315_A");
}

TEST_F(WizardFlow, AnAnalysisInVariablesModeOpensTheWizardForTheUnreadableNamesOnly) {
    // Four parts: the built-in parser reads it. No delimiter: nothing to cut.
    const JobId id = analyse(card(
        "card", {"SHOW_0315_A", "SHOW_A_240115_10h20m30s", "PLAIN", "SHOW_0316_B", "SHOW_0315_A"}));
    ASSERT_TRUE(s().wizard_dialog);
    EXPECT_EQ(wizard().job_id, id);
    // Unreadable names are listed once each, in file order: SHOW_0315_A appears twice among the
    // files but not again in remaining.
    EXPECT_EQ(wizard().package, "SHOW_0315_A");
    EXPECT_EQ(wizard().remaining, std::vector<std::string>{"SHOW_0316_B"});
    EXPECT_EQ(roles(wizard()), (std::vector<SegmentRole>{R::Project, R::Date, R::Camera}));
    // The default pattern, the date of the metadata and the camera of the guessed roles.
    EXPECT_EQ(wizard().preview, "240305_A_LoRes_V01.mxf");
}

TEST_F(WizardFlow, NoWizardInPackageNameModeForReadableNamesOrOverAnOpenOne) {
    // In package name mode the same unreadable name opens no wizard.
    h.state.write()->settings.mode = "package_name";
    analyse(card("pkg", {"SHOW_0315_A"}));
    EXPECT_FALSE(s().wizard_dialog);

    h.state.write()->settings.mode = "variables";
    // A learned convention that yields a component makes the name readable; one that only
    // ignores does not.
    h.state.write()->settings.convention = NameConvention{U'_', {R::Project, R::Date, R::Camera}};
    analyse(card("learned", {"SHOW_0315_A"}));
    EXPECT_FALSE(s().wizard_dialog);
    h.state.write()->settings.convention = NameConvention{U'_', {R::Ignore, R::Ignore, R::Ignore}};
    const JobId first = analyse(card("ignored", {"SHOW_0315_A"}));
    ASSERT_TRUE(s().wizard_dialog);
    EXPECT_EQ(wizard().job_id, first);

    // A later analysis leaves the open wizard alone.
    analyse(card("later", {"OTHER_0101_C"}));
    ASSERT_TRUE(s().wizard_dialog);
    EXPECT_EQ(wizard().job_id, first);
    EXPECT_EQ(wizard().package, "SHOW_0315_A");
}

TEST_F(WizardFlow, CyclingARoleStepsThroughEveryRoleAndThePreviewFollows) {
    analyse(card("card", {"SHOW_0315_A"}));
    ASSERT_TRUE(s().wizard_dialog);
    // The camera piece through all eight roles, back to Camera.
    const std::vector<std::pair<SegmentRole, std::string>> steps{
        {R::Rx, "240305_LoRes_V01.mxf"},      {R::Timecode, "240305_LoRes_V01.mxf"},
        {R::Take, "240305_LoRes_V01.mxf"},    {R::Ignore, "240305_LoRes_V01.mxf"},
        {R::Project, "240305_LoRes_V01.mxf"}, {R::Series, "240305_LoRes_V01.mxf"},
        {R::Date, "240305_LoRes_V01.mxf"},    {R::Camera, "240305_A_LoRes_V01.mxf"},
    };
    // Each wizard_cycle_role call moves piece 2 one role along and recomputes the preview. With
    // the default pattern, only Camera adds the A.
    for (const auto& [role, preview] : steps) {
        wizard_cycle_role(h.state, 2);
        EXPECT_EQ(wizard().segments[2].role, role);
        EXPECT_EQ(wizard().preview, preview) << wizard().segments[2].role.name();
    }
    // Only that piece changed; a position past the end changes nothing.
    EXPECT_EQ(roles(wizard()), (std::vector<SegmentRole>{R::Project, R::Date, R::Camera}));
    const auto before = wizard();
    // Index 3 is past the three pieces.
    wizard_cycle_role(h.state, 3);
    EXPECT_EQ(wizard(), before);

    // The preview follows the pattern too: the project piece appears once it has a role in it.
    h.state.write()->settings.pattern = "{project}_{camera}_{track}";
    // The new pattern is used at the next cycle. Piece 0 becomes Series, so {project} is empty and
    // the preview holds only camera and track.
    wizard_cycle_role(h.state, 0);  // Series
    EXPECT_EQ(wizard().preview, "A_V01.mxf");
    // Seven more steps (Date, Camera, Rx, Timecode, Take, Ignore, Project) bring piece 0 back to
    // Project, so SHOW returns.
    for (int i = 0; i < 7; ++i) wizard_cycle_role(h.state, 0);
    EXPECT_EQ(wizard().segments[0].role, R::Project);
    EXPECT_EQ(wizard().preview, "SHOW_A_V01.mxf");
}

TEST_F(WizardFlow, OkAdoptsTheConventionAndMovesToTheNextNameWithItsRoles) {
    const JobId id = analyse(card("card", {"SHOW_0315_A", "XYZ_9999_B", "XYZ_9999"}));
    ASSERT_TRUE(s().wizard_dialog);
    // Before any convention the names yield no camera, so every file plans as
    // 240305_LoRes_V01.mxf.
    EXPECT_EQ(planned_names(s(), id),
              (std::vector<std::string>{"240305_LoRes_V01.mxf", "240305_LoRes_V01.mxf",
                                        "240305_LoRes_V01.mxf"}));
    // Date, then Camera, Rx, Timecode, Take, Ignore.
    for (int i = 0; i < 5; ++i) wizard_cycle_role(h.state, 1);
    ASSERT_EQ(roles(wizard()), (std::vector<SegmentRole>{R::Project, R::Ignore, R::Camera}));

    // OK adopts the edited roles and opens the next name. XYZ_9999_B has the learned shape, so its
    // roles come from the convention rather than from guessing.
    wizard_dialog_ok(h.state);
    const NameConvention learned{U'_', {R::Project, R::Ignore, R::Camera}};
    EXPECT_EQ(s().settings.convention, learned);
    ASSERT_TRUE(s().wizard_dialog);
    EXPECT_EQ(wizard().package, "XYZ_9999_B");
    EXPECT_EQ(wizard().remaining, std::vector<std::string>{"XYZ_9999"});
    EXPECT_EQ(roles(wizard()), learned.segments);

    wizard_dialog_ok(h.state);
    ASSERT_TRUE(s().wizard_dialog);
    EXPECT_EQ(wizard().package, "XYZ_9999");
    // Another shape: guessed again.
    EXPECT_EQ(roles(wizard()), (std::vector<SegmentRole>{R::Project, R::Date}));
    EXPECT_TRUE(wizard().remaining.empty());

    // Each OK replaces the convention, so the one left is from the last, two-piece name.
    wizard_dialog_ok(h.state);
    EXPECT_FALSE(s().wizard_dialog);
    EXPECT_EQ(s().settings.convention, (NameConvention{U'_', {R::Project, R::Date}}));
}

TEST_F(WizardFlow, RememberSavesTheConventionForTheCurrentProjectAndThePlanReadsTheNames) {
    struct Case {
        std::optional<std::string> project;
        std::string key;
    };
    // With no current project the row goes under "_default"; otherwise it goes under the project's
    // own name.
    const Case cases[] = {{std::nullopt, "_default"}, {"Show", "Show"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        {
            auto w = h.state.write();
            w->current_project = c.project;
            // Cleared for each case, because a convention left from the first case would make the
            // second card's name readable and no wizard would open.
            w->settings.convention.reset();
        }
        // A fresh folder for each case: card0, then card1.
        const JobId id = analyse(card("card" + std::to_string(n++), {"SHOW_0315_A"}));
        ASSERT_TRUE(s().wizard_dialog);
        EXPECT_EQ(planned_names(s(), id), std::vector<std::string>{"240305_LoRes_V01.mxf"});
        wizard_dialog_ok(h.state);

        EXPECT_FALSE(s().wizard_dialog);
        const NameConvention convention{U'_', {R::Project, R::Date, R::Camera}};
        EXPECT_EQ(s().settings.convention, convention);
        auto row = saved(c.key);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->convention, convention);
        // With the convention adopted, the plan reads the camera piece: 240305_A_LoRes_V01.mxf.
        EXPECT_EQ(planned_names(s(), id), std::vector<std::string>{"240305_A_LoRes_V01.mxf"});
    }
}

TEST_F(WizardFlow, OkWithRememberUntickedKeepsTheConventionForTheRunOnly) {
    analyse(card("card", {"SHOW_0315_A", "SHOW_0316_B"}));
    ASSERT_TRUE(s().wizard_dialog);
    // With remember unticked, OK still sets the convention in settings but stores none.
    wizard_set_remember(h.state, false);
    EXPECT_FALSE(wizard().remember);
    wizard_dialog_ok(h.state);

    EXPECT_EQ(s().settings.convention, (NameConvention{U'_', {R::Project, R::Date, R::Camera}}));
    auto row = saved("_default");
    // Either there is no row, or the row has no convention.
    EXPECT_TRUE(!row || !row->convention);
    // The next name's box is ticked again.
    ASSERT_TRUE(s().wizard_dialog);
    EXPECT_TRUE(wizard().remember);
}

TEST_F(WizardFlow, SkipMovesOnWithoutChangingTheSettings) {
    analyse(card("card", {"SHOW_0315_A", "SHOW_0316_B"}));
    ASSERT_TRUE(s().wizard_dialog);
    const Settings before = s().settings;
    // Skip drops the changed role: settings still equal the copy taken before, and nothing is
    // saved.
    wizard_cycle_role(h.state, 0);
    wizard_dialog_skip(h.state);
    ASSERT_TRUE(s().wizard_dialog);
    EXPECT_EQ(wizard().package, "SHOW_0316_B");
    wizard_dialog_skip(h.state);
    EXPECT_FALSE(s().wizard_dialog);
    EXPECT_EQ(s().settings, before);
    EXPECT_FALSE(saved("_default"));
}

TEST_F(WizardFlow, OkOnANameWithoutDelimiterClosesAndDropsTheRest) {
    const JobId id = analyse(card("card", {"SHOW_0315_A"}));
    // Built directly so that the first name, PLAIN, has no delimiter and therefore no pieces.
    h.state.write()->wizard_dialog =
        make_wizard_dialog(id, h.job(id).analysis->files, s().settings, {"PLAIN", "SHOW_0315_A"});
    EXPECT_TRUE(wizard().segments.empty());
    // OK with no pieces closes the wizard outright, discarding the remaining SHOW_0315_A, and
    // learns nothing.
    wizard_dialog_ok(h.state);
    EXPECT_FALSE(s().wizard_dialog);
    EXPECT_FALSE(s().settings.convention);
    EXPECT_FALSE(saved("_default"));
}

TEST_F(WizardFlow, ARemovedJobClosesTheWizardOnTheNextStepAndKeepsTheOldPreview) {
    const JobId id = analyse(card("card", {"SHOW_0315_A", "SHOW_0316_B"}));
    ASSERT_TRUE(s().wizard_dialog);
    // With the job gone, cycling still changes the role but the preview is not recomputed and
    // keeps its old value. The next Skip closes the wizard even though SHOW_0316_B remains.
    h.state.write()->jobs.clear();
    const std::string preview = wizard().preview;
    wizard_cycle_role(h.state, 2);
    EXPECT_EQ(wizard().segments[2].role, R::Rx);
    EXPECT_EQ(wizard().preview, preview);
    wizard_dialog_skip(h.state);
    EXPECT_FALSE(s().wizard_dialog);
    (void)id;
}

TEST_F(WizardFlow, TheHeaderWizardOffersTheAnglesWhenTheNamesComeFromTwoCameras) {
    // SHOW_X is seen first, on video track 2; SHOW_Y on track 1.
    card("card", {"SHOW_X"}, 2);
    write_clip(h.dir, "card/clip9_V01.mxf", "SHOW_Y");
    const JobId id = analyse(h.dir / "card");
    // Closed first, so the wizard checked next comes from open_wizard alone.
    h.state.write()->wizard_dialog.reset();
    open_wizard(h.state);

    ASSERT_TRUE(s().wizard_dialog);
    ASSERT_TRUE(wizard().angles);
    // Angle A holds the track-1 name and comes first, ticked, even though SHOW_X was seen first. B
    // holds the track-2 name and is unticked.
    EXPECT_EQ(*wizard().angles,
              (std::vector<WizardAngle>{{"A", {"SHOW_Y"}, true}, {"B", {"SHOW_X"}, false}}));
    // The choice step has no name on screen yet, and remaining holds every name in case of Cancel.
    EXPECT_EQ(wizard().package, "");
    EXPECT_TRUE(wizard().segments.empty());
    EXPECT_EQ(wizard().job_id, id);
    const std::vector<std::string> all = wizard().remaining;
    ASSERT_EQ(all.size(), 2u);

    // Continue with only A ticked.
    wizard_confirm_selection(h.state);
    ASSERT_TRUE(s().wizard_dialog);
    // Continue clears the angle choice and names only the ticked angle's names.
    EXPECT_FALSE(wizard().angles);
    EXPECT_EQ(wizard().package, "SHOW_Y");
    EXPECT_TRUE(wizard().remaining.empty());

    // Cancel of the choice: every name, in the order of the job's files.
    open_wizard(h.state);
    // Skip on the choice step acts as its Cancel.
    wizard_dialog_skip(h.state);
    ASSERT_TRUE(s().wizard_dialog);
    EXPECT_EQ(wizard().package, all[0]);
    EXPECT_EQ(wizard().remaining, std::vector<std::string>{all[1]});

    // Nothing ticked: Continue does nothing; toggling past the end neither.
    open_wizard(h.state);
    wizard_toggle_angle(h.state, 0);
    // Index 2 is past the two angles.
    wizard_toggle_angle(h.state, 2);
    const auto unticked = wizard();
    EXPECT_FALSE((*unticked.angles)[0].selected);
    // Continue with nothing ticked leaves the dialog exactly as it was.
    wizard_confirm_selection(h.state);
    EXPECT_EQ(wizard(), unticked);
    // With B alone ticked, Continue names SHOW_X.
    wizard_toggle_angle(h.state, 1);
    wizard_confirm_selection(h.state);
    EXPECT_EQ(wizard().package, "SHOW_X");
}

TEST_F(WizardFlow, TheHeaderWizardOnOneAngleOrNoDelimiter) {
    const JobId id = analyse(card("one", {"SHOW_0315_A", "SHOW_A_240115_10h20m30s"}));
    h.state.write()->wizard_dialog.reset();
    open_wizard(h.state);
    // One angle: straight to the naming step, for every name with a delimiter, readable or not.
    ASSERT_TRUE(s().wizard_dialog);
    EXPECT_FALSE(wizard().angles);
    EXPECT_EQ(wizard().package, "SHOW_0315_A");
    EXPECT_EQ(wizard().remaining, std::vector<std::string>{"SHOW_A_240115_10h20m30s"});
    EXPECT_EQ(wizard().job_id, id);

    // The selected job has names without delimiter: the open wizard closes.
    analyse(card("plain", {"PLAIN", "OTHER"}));
    // The later analysis leaves the open wizard alone, so it stays open until open_wizard runs
    // again.
    ASSERT_TRUE(s().wizard_dialog);
    open_wizard(h.state);
    EXPECT_FALSE(s().wizard_dialog);

    // No analysed job at all: nothing changes.
    h.state.write()->jobs.clear();
    // An empty dialog is left open; with no jobs, open_wizard neither closes nor replaces it.
    h.state.write()->wizard_dialog = state::WizardDialog{};
    open_wizard(h.state);
    EXPECT_TRUE(s().wizard_dialog);
}

}  // namespace
}  // namespace vesk::worker
