/*
 * Tests the setup offer modal through DialogHarness, which renders SetupDialogModal over an
 * AppState and lets tests click, toggle and read back the UI and the state. offered() gives the
 * starting offer; shown(), row() and box() read each option row's "selected" class and its
 * checkbox tick. The tests cover the texts, rows and boxes that each flip once per click in step
 * with the state's flags, Continue and Skip both closing the offer, and no modal when there is no
 * offer. Each test gets its own temporary database path through the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/components/setup_dialog.hpp"
#include "tests/app/dialog_harness.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk::setup_dialog {
namespace {

using testing::DialogHarness;

// An offer for project "Show" on job 3 with the wizard ticked and the labels not, which the first
// test expects as {true, true}, {false, false}.
AppState offered() {
    AppState s;
    s.setup_dialog = state::SetupDialog{"Show", 3, true, false};
    return s;
}

// Per option row: "selected" on the row and the box's tick, as shown.
std::vector<std::pair<bool, bool>> shown(const DialogHarness& d) {
    std::vector<std::pair<bool, bool>> out;
    // The checkbox sits two levels down in each row, as the first child of the row's first child;
    // row 0 is the wizard option and row 1 the audio labels.
    for (const ui::Node* row : d.rt.all_by_class("slash-option"))
        out.emplace_back(row->has_class("selected"), *row->children[0].children[0].checked);
    return out;
}

const ui::Node* row(const DialogHarness& d, std::size_t i) {
    return d.rt.all_by_class("slash-option").at(i);
}
const ui::Node* box(const DialogHarness& d, std::size_t i) {
    return &row(d, i)->children[0].children[0];
}

// dir is declared before db, so it already exists when db's initialiser builds the database path
// inside it.
class SetupDialogModalTest : public ::testing::Test {
  protected:
    testing::TempDir dir;
    testing::EnvGuard db{"VESK_MEMORY_DB", (dir / "vesk.db").string()};
};

TEST_F(SetupDialogModalTest, OffersTheWizardTickedAndTheLabelsNot) {
    DialogHarness d(offered(), SetupDialogModal);
    EXPECT_EQ(d.text_of("modal-title"), "Set up Show");
    EXPECT_EQ(d.text_of("modal-sub"),
              "New project created. Set it up now, or skip and do it later from the header.");
    EXPECT_EQ(d.texts_of("project-option-name"),
              (std::vector<std::string>{"Set up Metadata Wizard", "Set up Audio Labels"}));
    EXPECT_EQ(d.texts_of("setup-option-sub"),
              (std::vector<std::string>{
                  "Work out the naming convention from your files — one camera angle is enough.",
                  "Label each camera's audio channels (Mix, Iso, …) for naming."}));
    EXPECT_EQ(shown(d), (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
}

// Clicking row 0 twice must bring back the starting display, so a single click may flip the option
// only once.
TEST_F(SetupDialogModalTest, RowsAndBoxesToggleOncePerClick) {
    DialogHarness d(offered(), SetupDialogModal);
    d.rt.click(row(d, 0));
    EXPECT_EQ(shown(d), (std::vector<std::pair<bool, bool>>{{false, false}, {false, false}}));
    d.rt.click(row(d, 0));
    EXPECT_EQ(shown(d), (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));

    // A click on the box stops at the box; its change does the work.
    EXPECT_EQ(box(d, 1)->listener("click")->flags & ui::kStopPropagation, ui::kStopPropagation);
    // Toggling the box fires its change; only the fourth field of the offer flips, and the project
    // name and job stay as they were.
    d.rt.toggle(box(d, 1), true);
    EXPECT_EQ(shown(d), (std::vector<std::pair<bool, bool>>{{true, true}, {true, true}}));
    EXPECT_EQ(d.state.read().setup_dialog, (state::SetupDialog{"Show", 3, true, true}));
}

TEST_F(SetupDialogModalTest, ContinueAndSkipCloseTheOffer) {
    // The wizard is unticked and labels already are, so Continue has nothing to start and both
    // buttons can be checked for the same outcome.
    for (const char* button : {"Continue", "Skip"}) {
        SCOPED_TRACE(button);
        AppState s = offered();
        s.setup_dialog->wizard = false;
        DialogHarness d(std::move(s), SetupDialogModal);
        d.rt.click(d.rt.by_text(button));
        EXPECT_FALSE(d.shown());
        EXPECT_FALSE(d.state.read().setup_dialog);
    }
}

// A default AppState holds no offer, so no modal node may be rendered at all.
TEST_F(SetupDialogModalTest, NothingWithoutAnOffer) {
    DialogHarness d(AppState{}, SetupDialogModal);
    EXPECT_FALSE(d.shown());
    EXPECT_EQ(d.rt.by_class("modal"), nullptr);
}

}  // namespace
}  // namespace vesk::setup_dialog
