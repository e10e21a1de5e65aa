/*
 * Tests the variables help modal through DialogHarness: it lists placeholder rows with
 * descriptions, each row's Insert button appends its placeholder to the input field, OK copies the
 * field into settings.pattern and closes, and Cancel closes without touching the pattern. Each
 * test builds its state with open_on and points VESK_MEMORY_DB at a database inside a fresh
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/components/variables_help_dialog.hpp"
#include "tests/app/dialog_harness.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk::variables_help_dialog {
namespace {

using testing::DialogHarness;

class VariablesHelpDialogModalTest : public ::testing::Test {
  protected:
    // Putting the pattern in both settings.pattern and variables_help opens the dialog with the
    // field prefilled, as the first test checks with "{camera}".
    AppState open_on(std::string pattern) {
        AppState s;
        s.settings.mode = "variables";
        s.settings.pattern = pattern;
        s.variables_help = pattern;
        return s;
    }
    const ui::Node* field(DialogHarness& d) { return d.rt.by_tag("input"); }
    // The "Insert" button of row `i`, found again in the current tree.
    const ui::Node* insert(DialogHarness& d, std::size_t i) {
        // Child 2 is the row's third node after the placeholder and description texts; at()
        // throws, failing the test, if the row or child is absent.
        return &d.rt.all_by_class("learn-channel-row").at(i)->children.at(2);
    }

    testing::TempDir dir;
    // Declared after dir so the directory exists first; reverse destruction restores the variable
    // before the directory goes away.
    testing::EnvGuard db{"VESK_MEMORY_DB", (dir / "vesk.db").string()};
};

TEST_F(VariablesHelpDialogModalTest, ListsThePlaceholdersInOrderWithTheirDescriptions) {
    DialogHarness d(open_on("{camera}"), VariablesHelpDialogModal);
    EXPECT_EQ(d.text_of("modal-title"), "Variables help");
    EXPECT_EQ(d.text_of("modal-sub"), "Click a placeholder to append it to the pattern.");
    EXPECT_EQ(*field(d)->value, "{camera}");
    std::vector<std::string> rows;
    // Each row reads as placeholder text, a space, then description text.
    for (const ui::Node* row : d.rt.all_by_class("learn-channel-row"))
        rows.push_back(row->children[0].text_content() + " " + row->children[1].text_content());
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "{prefix} Static prefix typed above",
                        "{date} Encoded date or package date",
                        "{timecode_in} Start timecode",
                        "{camera} Camera / angle identifier",
                        "{project} Project segment from Wizard",
                        "{series} Series segment from Wizard",
                        "{rx} Record / episode segment from Wizard",
                        "{group} Group from package regex",
                        "{package_prefix} Project, regex prefix, or EVS prefix",
                        "{take} Take from Wizard or EVS",
                        "{original_8} Legacy prefix_camera identifier",
                        "{resolution} HiRes / LoRes / etc.",
                        "{track} Track identifier, e.g. V01 / A01",
                    }));
}

TEST_F(VariablesHelpDialogModalTest, InsertAppendsToTheTypedTextAndOkStoresIt) {
    DialogHarness d(open_on("{camera}"), VariablesHelpDialogModal);
    d.rt.input(field(d), "{take}_");
    // Row 1 is {date} in the listed order, so two clicks append "{date}" twice after the typed
    // "{take}_".
    d.rt.click(insert(d, 1));  // {date}
    d.rt.click(insert(d, 1));
    EXPECT_EQ(*field(d)->value, "{take}_{date}{date}");
    // Inserts only edit the field; the stored pattern changes on OK.
    EXPECT_EQ(d.state.read().settings.pattern, "{camera}");

    d.rt.click(d.rt.by_text("OK"));
    EXPECT_FALSE(d.shown());
    EXPECT_EQ(d.state.read().settings.pattern, "{take}_{date}{date}");
}

TEST_F(VariablesHelpDialogModalTest, CancelDropsTheEdit) {
    DialogHarness d(open_on("{camera}"), VariablesHelpDialogModal);
    // Clearing the field and inserting row 0 leaves a non-empty edit, so Cancel must discard real
    // changes.
    d.rt.input(field(d), "");
    d.rt.click(insert(d, 0));
    d.rt.click(d.rt.by_text("Cancel"));
    EXPECT_FALSE(d.shown());
    EXPECT_EQ(d.state.read().settings.pattern, "{camera}");
    // Cancel also resets variables_help, which is what closes the dialog.
    EXPECT_FALSE(d.state.read().variables_help);
}

}  // namespace
}  // namespace vesk::variables_help_dialog
