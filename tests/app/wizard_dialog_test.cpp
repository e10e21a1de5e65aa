/*
 * Renders WizardDialogModal through DialogHarness over hand-built AppStates and checks the text,
 * classes and controls of the wizard's two steps. In the angle choice the user ticks which camera
 * angles to study; in the naming step each piece of an unreadable package name gets a role. Clicks
 * and toggles go through the harness runtime, so the tests also check that they reach the wizard
 * actions and that the rendered tree follows the new state. A last test runs the whole app to
 * check the header button and which modal is shown when several are open.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/components/wizard_dialog.hpp"
#include "tests/app/components_harness.hpp"
#include "tests/app/dialog_harness.hpp"
#include "tests/common/media_file.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
// gtest finds this overload by argument-dependent lookup in namespace vesk and uses it to print a
// SegmentRole by its name when an expectation fails.
inline void PrintTo(SegmentRole role, std::ostream* os) {
    *os << role.name();
}
}  // namespace vesk

namespace vesk::wizard_dialog {
namespace {

using state::WizardAngle;
using testing::DialogHarness;
using R = SegmentRole;

// A picture file, not sound (fourth argument false), at /card/<file_name> in the given package on
// video track `track`.
MxfFile picture(const std::string& package, const std::string& file_name, int track = 1) {
    return testing::media_file("/card/" + file_name, package, false, track);
}

// A ready job in variables mode whose names the built-in parser cannot read.
AppState with_job(std::vector<MxfFile> files) {
    AppState s;
    s.settings.mode = "variables";
    // With this pattern, a name cut into Project, Date and Camera pieces previews as project,
    // camera and track. SHOW_0315_A gives SHOW_A_V01.mxf; its 0315 piece drops out because {date}
    // is not in the pattern.
    s.settings.pattern = "{project}_{camera}_{track}";
    Job job;
    job.id = 3;
    job.sources = {"/card"};
    job.state = JobState::Ready();
    job.analysis = pipeline::Analysis{};
    job.analysis->files = std::move(files);
    s.jobs.push_back(std::move(job));
    // Matches job.id above, so this job is the selected one.
    s.selected_job = 3;
    return s;
}

AppState naming(std::vector<std::string> names) {
    AppState s =
        with_job({picture("SHOW_0315_A", "c0_V01.mxf"), picture("SHOW_0316_B", "c1_V01.mxf"),
                  picture("SHOW_0317_C", "c2_V01.mxf")});
    // The first name becomes the package on screen; the rest wait in remaining, which the note
    // counts.
    s.wizard_dialog =
        worker::make_wizard_dialog(3, s.jobs[0].analysis->files, s.settings, std::move(names));
    return s;
}

AppState choosing() {
    AppState s = with_job({picture("SHOW_X", "x_V02.mxf", 2), picture("SHOW_Y", "y_V01.mxf", 1),
                           picture("SHOW_Z", "z_V01.mxf", 1)});
    // The angle choice step, built by hand: package and segments stay empty and only the angles,
    // remaining and job are set.
    s.wizard_dialog = state::WizardDialog{};
    s.wizard_dialog->remaining = {"SHOW_X", "SHOW_Y", "SHOW_Z"};
    s.wizard_dialog->angles =
        std::vector<WizardAngle>{{"A", {"SHOW_Y", "SHOW_Z"}, true}, {"B", {"SHOW_X"}, false}};
    s.wizard_dialog->job_id = 3;
    return s;
}

class WizardDialogModalTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    // Points VESK_MEMORY_DB at a database inside this test's temp dir, because OK with remember
    // ticked can save a convention.
    testing::EnvGuard db{"VESK_MEMORY_DB", (dir / "vesk.db").string()};
};

TEST_F(WizardDialogModalTest, NothingWhileClosed) {
    DialogHarness d(with_job({}), WizardDialogModal);
    // The state has no wizard_dialog, so the modal renders nothing.
    EXPECT_FALSE(d.shown());
}

TEST_F(WizardDialogModalTest, NamingStepShowsPiecesRolesPreviewAndTheCountOfNamesToCome) {
    DialogHarness d(naming({"SHOW_0315_A", "SHOW_0316_B", "SHOW_0317_C"}), WizardDialogModal);
    EXPECT_EQ(d.text_of("modal-title"), "New naming convention");
    EXPECT_EQ(d.texts_of("modal-sub"),
              (std::vector<std::string>{"Vesk can't read this package name. Confirm what each part "
                                        "means — click a part's label to change it.",
                                        "SHOW_0315_A", "Preview: SHOW_A_V01.mxf",
                                        "Remember for this show"}));
    // The package name cut at '_' into its three pieces.
    EXPECT_EQ(d.texts_of("slash-preview"), (std::vector<std::string>{"SHOW", "0315", "A"}));
    EXPECT_EQ(d.texts_of("option"), (std::vector<std::string>{"Project", "Date", "Camera"}));
    for (const ui::Node* button : d.rt.all_by_class("option"))
        EXPECT_EQ(*button->attribute("title"), "Click to change what this part means");
    EXPECT_EQ(d.texts_of("slash-option").size(), 3u);
    EXPECT_EQ(d.rt.all_by_class("selected").size(), 3u);
    // Two names remain after SHOW_0315_A, and the count comes from remaining.
    EXPECT_EQ(d.text_of("modal-note"),
              "2 more unreadable package name(s) after this one — OK steps through them, Skip "
              "leaves this one as-is.");
    const ui::Node* remember = d.rt.by_tag("input");
    ASSERT_TRUE(remember);
    // Remember starts ticked on a new step.
    EXPECT_EQ(remember->checked, std::optional<bool>(true));
}

TEST_F(WizardDialogModalTest, EveryRoleHasItsLabelAndAClickCyclesItWithThePreview) {
    DialogHarness d(naming({"SHOW_0315_A"}), WizardDialogModal);
    // The last name: no note.
    EXPECT_EQ(d.text_of("modal-note"), "<none>");
    const std::vector<std::pair<std::string, std::string>> steps{
        {"RX/EP", "Preview: SHOW_V01.mxf"}, {"Timecode", "Preview: SHOW_V01.mxf"},
        {"Take", "Preview: SHOW_V01.mxf"},  {"Ignore", "Preview: SHOW_V01.mxf"},
        {"Project", "Preview: A_V01.mxf"},  {"Series", "Preview: SHOW_V01.mxf"},
        {"Date", "Preview: SHOW_V01.mxf"},  {"Camera", "Preview: SHOW_A_V01.mxf"},
    };
    for (const auto& [label, preview] : steps) {
        // Each click on the third piece's label moves its role one step along. The eight clicks go
        // round all eight roles and back to Camera.
        d.rt.click(d.rt.all_by_class("option")[2]);
        EXPECT_EQ(d.texts_of("option")[2], label);
        // Only Camera and Project put this piece into the pattern: as Camera it gives
        // SHOW_A_V01.mxf and as Project A_V01.mxf. Every other role leaves SHOW_V01.mxf.
        EXPECT_EQ(d.texts_of("modal-sub")[2], preview);
    }
    EXPECT_EQ(d.texts_of("option"), (std::vector<std::string>{"Project", "Date", "Camera"}));
}

TEST_F(WizardDialogModalTest, RememberOkAndSkipReachTheirActions) {
    DialogHarness d(naming({"SHOW_0315_A", "SHOW_0316_B", "SHOW_0317_C"}), WizardDialogModal);
    // Unticking writes false into the wizard state, and the re-rendered box follows it.
    d.rt.toggle(d.rt.by_tag("input"), false);
    EXPECT_FALSE(d.state.read().wizard_dialog->remember);
    EXPECT_EQ(d.rt.by_tag("input")->checked, std::optional<bool>(false));

    // Skip moves to the next name without touching settings.convention.
    d.rt.click(d.rt.by_text("Skip"));
    EXPECT_EQ(d.text_of("slash-preview"), "SHOW");
    EXPECT_EQ(d.texts_of("modal-sub")[1], "SHOW_0316_B");
    EXPECT_FALSE(d.state.read().settings.convention);
    // A new step is remembered again.
    EXPECT_EQ(d.rt.by_tag("input")->checked, std::optional<bool>(true));

    // OK adopts the current roles, with '_' as the delimiter, as the convention and moves to the
    // last name. The second OK finds no name left and closes the wizard.
    d.rt.click(d.rt.by_text("OK"));
    EXPECT_EQ(d.state.read().settings.convention,
              (NameConvention{U'_', {R::Project, R::Date, R::Camera}}));
    EXPECT_EQ(d.texts_of("modal-sub")[1], "SHOW_0317_C");
    d.rt.click(d.rt.by_text("OK"));
    EXPECT_FALSE(d.shown());
}

TEST_F(WizardDialogModalTest, AngleChoiceRowsToggleOnceFromTheRowOrTheBox) {
    DialogHarness d(choosing(), WizardDialogModal);
    EXPECT_EQ(d.text_of("modal-title"), "Project Wizard — files to analyse");
    EXPECT_EQ(d.text_of("modal-sub"),
              "Choose which camera angles the wizard should look at. One angle is usually enough "
              "to work out the naming — the convention applies to the whole project.");
    EXPECT_EQ(d.texts_of("project-option-name"),
              (std::vector<std::string>{"Camera A", "Camera B"}));
    // The counts are the sizes of each angle's name list: A has two names, B one.
    EXPECT_EQ(d.texts_of("wizard-angle-count"),
              (std::vector<std::string>{"2 name(s)", "1 name(s)"}));
    auto selected = [&] {
        std::vector<bool> out;
        for (const auto& a : *d.state.read().wizard_dialog->angles) out.push_back(a.selected);
        return out;
    };
    auto rows = [&] { return d.rt.all_by_class("slash-option"); };
    EXPECT_TRUE(rows()[0]->has_class("selected"));
    EXPECT_FALSE(rows()[1]->has_class("selected"));

    // The row itself.
    d.rt.click(rows()[1]);
    EXPECT_EQ(selected(), (std::vector<bool>{true, true}));
    // The box: its click stops at the box, its change toggles.
    auto box = [&](std::size_t i) {
        return &d.rt.all_by_class("wizard-angle-row")[i]->children[0];
    };
    ASSERT_EQ(box(1)->tag, "input");
    d.rt.click(box(1));
    EXPECT_EQ(selected(), (std::vector<bool>{true, true}));
    d.rt.toggle(box(1), false);
    EXPECT_EQ(selected(), (std::vector<bool>{true, false}));
    // The text: the row's click only (the page cancels the label's own activation).
    d.rt.click(d.rt.by_text("Camera A"));
    // Clicking the text toggles A through the row's handler only. The kPreventDefault flag checked
    // next keeps the label from also activating its box and toggling the angle a second time.
    EXPECT_EQ(selected(), (std::vector<bool>{false, false}));
    const ui::Listener* label_click = d.rt.by_class("wizard-angle-row")->listener("click");
    ASSERT_TRUE(label_click);
    EXPECT_EQ(label_click->flags, ui::kPreventDefault);

    // Nothing ticked: Continue is disabled.
    EXPECT_TRUE(d.rt.by_text("Continue")->disabled);
    // Ticks B again; it is now the only angle ticked.
    d.rt.click(rows()[1]);
    EXPECT_FALSE(d.rt.by_text("Continue")->disabled);
    // Continue takes the names of the ticked angles only: B's single SHOW_X, so no note about
    // names to come.
    d.rt.click(d.rt.by_text("Continue"));
    EXPECT_EQ(d.text_of("modal-title"), "New naming convention");
    EXPECT_EQ(d.texts_of("modal-sub")[1], "SHOW_X");
    EXPECT_EQ(d.text_of("modal-note"), "<none>");
}

TEST_F(WizardDialogModalTest, CancelOfTheAngleChoiceStepsThroughEveryName) {
    DialogHarness d(choosing(), WizardDialogModal);
    // Cancel on the angle choice starts naming with every remaining name, SHOW_X first. The note's
    // "2 " counts SHOW_Y and SHOW_Z still to come.
    d.rt.click(d.rt.by_text("Cancel"));
    EXPECT_EQ(d.texts_of("modal-sub")[1], "SHOW_X");
    EXPECT_EQ(d.text_of("modal-note").substr(0, 2), "2 ");
}

TEST(WizardInApp, TheHeaderButtonOpensItAndItHoldsTheProjectChooserBack) {
    testing::AppHarness app;
    app.rt.pump();
    auto button = [&]() -> const ui::Node* {
        for (const ui::Node* n : app.rt.all_by_class("header-btn"))
            if (*n->attribute("title") == "Naming convention wizard") return n;
        return nullptr;
    };
    ASSERT_TRUE(button());
    // Disabled in the default app state, which has no job.
    EXPECT_TRUE(button()->disabled);
    // Gives the app the single-file job of with_job, selected and in variables mode, which enables
    // the button.
    app.edit([](AppState& s) {
        AppState job = with_job({picture("SHOW_0315_A", "c0_V01.mxf")});
        s.settings.mode = "variables";
        s.jobs = std::move(job.jobs);
        s.selected_job = 3;
    });
    ASSERT_FALSE(button()->disabled);
    app.rt.click(button());
    EXPECT_EQ(testing::texts(app.rt, "modal-title"),
              std::vector<std::string>{"New naming convention"});

    // Open together with the project chooser, the wizard is shown alone; a slash question holds
    // the wizard back.
    app.edit([](AppState& s) { s.project_dialog = state::ProjectDialog{}; });
    // The project chooser, opened at the same time, is not rendered while the wizard is open.
    EXPECT_EQ(testing::texts(app.rt, "modal-title"),
              std::vector<std::string>{"New naming convention"});
    app.edit([](AppState& s) {
        s.slash_dialog = state::SlashDialog{};
        s.slash_dialog->package = "A / B";
    });
    // The slash question is shown in place of the wizard while it is open.
    EXPECT_EQ(testing::texts(app.rt, "modal-title"),
              std::vector<std::string>{"'/' found in package name"});
    app.edit([](AppState& s) { s.slash_dialog.reset(); });
    // The job has only one name, so Skip ends the wizard and the project chooser held back behind
    // it appears.
    app.rt.click(app.rt.by_text("Skip"));
    EXPECT_EQ(testing::texts(app.rt, "modal-title"), std::vector<std::string>{"Project"});
}

}  // namespace
}  // namespace vesk::wizard_dialog
