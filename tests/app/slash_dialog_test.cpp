/*
 * Tests the modal that asks how to handle a package name holding '/'. Each test builds the
 * question with worker::make_slash_dialog from one job of three such packages and renders it
 * through DialogHarness. It then clicks the option buttons and OK, Apply to All or Remember, and
 * checks the texts shown, the job's stored slash choices and the settings. The fixture points the
 * memory database at a temporary directory, so a Remember writes only there.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/components/slash_dialog.hpp"
#include "tests/app/dialog_harness.hpp"
#include "tests/common/media_file.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk::slash_dialog {
namespace {

using state::SlashChoice;
using testing::DialogHarness;

// A media file at /card/<file_name> that belongs to `package`; its file name is the tail the
// previews show, such as "_V01.mxf".
MxfFile picture(const std::string& package, const std::string& file_name) {
    return testing::media_file("/card/" + file_name, package);
}

// The packages of the fixture job, in the order the dialog asks about them; each holds one '/'.
const std::vector<std::string> kNames{"Cam A / Cam B", "Day 2 / Reel 4", "X / Y"};

// One job whose three packages hold '/', asked about the first.
AppState asking(std::size_t names = 3) {
    AppState s;
    Job job;
    // Must equal the 4 passed to make_slash_dialog below, so that the dialog's answers are stored
    // on this job.
    job.id = 4;
    job.sources = {"/card"};
    job.state = JobState::Ready();
    job.analysis = pipeline::Analysis{};
    // One file per package, named c0_V01.mxf, c1_V01.mxf and c2_V01.mxf.
    for (std::size_t i = 0; i < kNames.size(); ++i)
        job.analysis->files.push_back(picture(kNames[i], "c" + std::to_string(i) + "_V01.mxf"));
    // Only the first `names` entries of kNames are asked about; with names = 1 nothing follows the
    // first name, so no note is shown.
    s.slash_dialog = worker::make_slash_dialog(
        4, job.analysis->files, s.settings,
        std::vector<std::string>(kNames.begin(), kNames.begin() + static_cast<long>(names)),
        std::nullopt);
    s.jobs.push_back(std::move(job));
    return s;
}

// The note expected while `n` names are still to be asked after the current one.
std::string note(int n) {
    return std::to_string(n) +
           " more package name(s) with '/' after this one — OK steps through them, Apply to All "
           "uses this choice for everything, Remember also saves it as this show's default.";
}

// Gives each test its own memory database through VESK_MEMORY_DB, so that Remember saves into the
// temporary directory.
class SlashDialogModalTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    testing::EnvGuard db{"VESK_MEMORY_DB", (dir / "vesk.db").string()};
};

TEST_F(SlashDialogModalTest, ShowsTheNameItsThreeWaysAndHowManyNamesFollow) {
    DialogHarness d(asking(), SlashDialogModal);
    EXPECT_EQ(d.text_of("modal-title"), "'/' found in package name");
    EXPECT_EQ(d.text_of("modal-sub"), "Cam A / Cam B");
    // Each option shows its label followed by its preview, e.g. "Take Left" then "Cam A_V01.mxf".
    EXPECT_EQ(d.texts_of("slash-option"),
              (std::vector<std::string>{"Take LeftCam A_V01.mxf", "Take RightCam B_V01.mxf",
                                        "CombineCam A - Cam B_V01.mxf"}));
    EXPECT_EQ(d.texts_of("selected"), std::vector<std::string>{"CombineCam A - Cam B_V01.mxf"});
    // Two names follow "Cam A / Cam B", so the note counts 2.
    EXPECT_EQ(d.text_of("modal-note"), note(2));
    const ui::Node* remember = d.rt.by_text("Remember");
    ASSERT_NE(remember, nullptr);
    EXPECT_EQ(*remember->attribute("title"),
              "Use for all '/' names in this job and remember as this show's default (VES-0014)");
    EXPECT_EQ(d.rt.all_by_class("primary").size(), 3u);
}

TEST_F(SlashDialogModalTest, OkStepsThroughTheNamesKeepingTheChosenWay) {
    DialogHarness d(asking(), SlashDialogModal);
    d.rt.click(d.rt.by_text("Take Left"));
    EXPECT_EQ(d.texts_of("selected"), std::vector<std::string>{"Take LeftCam A_V01.mxf"});

    d.rt.click(d.rt.by_text("OK"));
    EXPECT_EQ(d.text_of("modal-sub"), "Day 2 / Reel 4");
    // The way chosen for the first name carries over, so the second name's preview is already its
    // left part, "Day 2".
    EXPECT_EQ(d.texts_of("selected"), std::vector<std::string>{"Take LeftDay 2_V01.mxf"});
    EXPECT_EQ(d.text_of("modal-note"), note(1));

    d.rt.click(d.rt.by_text("OK"));
    EXPECT_EQ(d.text_of("modal-sub"), "X / Y");
    // The last name has nothing after it, so no note is shown.
    EXPECT_EQ(d.rt.by_class("modal-note"), nullptr);

    d.rt.click(d.rt.by_text("OK"));
    EXPECT_FALSE(d.shown());
    EXPECT_EQ(d.state.read().jobs[0].slash_choices.size(), 3u);
    // The mode comes from the click, while the separator " - " comes from the default settings.
    EXPECT_EQ(d.state.read().jobs[0].slash_choices.at("X / Y"), (SlashChoice{"left", " - "}));
}

TEST_F(SlashDialogModalTest, OnlyTheOptionButtonPicksAndTheSeparatorStays) {
    AppState s = asking(1);
    // A mode that matches none of the three options leaves no option marked selected.
    s.slash_dialog->choice = SlashChoice{"middle", "+"};  // a saved mode that is none of the three
    DialogHarness d(std::move(s), SlashDialogModal);
    EXPECT_TRUE(d.texts_of("selected").empty());
    EXPECT_EQ(d.rt.by_class("modal-note"), nullptr);

    // The row around the button does not react.
    EXPECT_FALSE(d.rt.click(d.rt.all_by_class("slash-option")[1]));
    EXPECT_TRUE(d.texts_of("selected").empty());

    d.rt.click(d.rt.by_text("Take Right"));
    EXPECT_EQ(d.state.read().slash_dialog->choice, (SlashChoice{"right", "+"}));
    EXPECT_EQ(d.texts_of("selected"), std::vector<std::string>{"Take RightCam B_V01.mxf"});
    const std::string before = d.rt.tree().text_content();
    // Picking the option already selected changes nothing on screen, and picking never touches the
    // settings.
    d.rt.click(d.rt.by_text("Take Right"));
    EXPECT_EQ(d.rt.tree().text_content(), before);
    EXPECT_EQ(d.state.read().settings, Settings{});
}

TEST_F(SlashDialogModalTest, ApplyToAllAndRememberAnswerEveryNameAndClose) {
    struct Case {
        const char* button;
        bool remembered;
    };
    // Both buttons answer every name with the current choice. Only Remember also writes it into
    // the settings, so with Apply to All slash_mode stays at its default "combine".
    for (const Case c : {Case{"Apply to All", false}, Case{"Remember", true}}) {
        SCOPED_TRACE(c.button);
        DialogHarness d(asking(), SlashDialogModal);
        d.rt.click(d.rt.by_text("Take Right"));
        d.rt.click(d.rt.by_text(c.button));
        EXPECT_FALSE(d.shown());
        for (const auto& name : kNames)
            EXPECT_EQ(d.state.read().jobs[0].slash_choices.at(name), (SlashChoice{"right", " - "}));
        EXPECT_EQ(d.state.read().settings.slash_remembered, c.remembered);
        EXPECT_EQ(d.state.read().settings.slash_mode, c.remembered ? "right" : "combine");
    }
}

TEST_F(SlashDialogModalTest, NothingWithoutAQuestion) {
    // Without a slash_dialog in the state the modal renders nothing at all.
    DialogHarness d(AppState{}, SlashDialogModal);
    EXPECT_FALSE(d.shown());
    EXPECT_EQ(d.rt.tree().text_content(), "");
}

}  // namespace
}  // namespace vesk::slash_dialog
