// The project chooser as the user drives it from the header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/memory.hpp"
#include "tests/app/components_harness.hpp"

namespace vesk {
namespace {

using testing::AppHarness;

class ProjectDialogView : public ::testing::Test {
  protected:
    AppHarness h;

    // Stores two rows with default settings before each test, so the chooser lists Default and
    // Show A.
    void SetUp() override {
        auto store = std::move(MemoryStore::open()).value();
        ProjectSettings p;
        ASSERT_TRUE(store.save("_default", p));
        ASSERT_TRUE(store.save("Show A", p));
    }
    // Clicks the header's project display and pumps so the modal renders; a failed ASSERT ends
    // only this helper.
    void open() {
        ASSERT_TRUE(h.rt.click(h.rt.by_class("project-display")));
        h.rt.pump();
        ASSERT_TRUE(h.rt.by_class("modal-overlay"));
    }
    const ui::Node* row(std::string_view key) { return h.rt.by_key(key); }
    // The rename input is the first child of the rename row; the helper returns nullptr when no
    // rename is open.
    const ui::Node* rename_input() {
        const ui::Node* r = h.rt.by_class("project-rename-row");
        return r ? &r->children.at(0) : nullptr;
    }
    std::string header_label() { return h.rt.by_class("project-display")->text_content(); }
    std::vector<std::string> row_labels() {
        std::vector<std::string> out;
        for (const ui::Node* n : h.rt.all_by_class("project-option-name"))
            out.push_back(n->text_content());
        return out;
    }
};

TEST_F(ProjectDialogView, HeaderOpensTheListAndARowClickSwitches) {
    open();
    EXPECT_EQ(row_labels(), (std::vector<std::string>{"Default", "Show A"}));
    // With no project named, exactly one row, _default, is marked selected.
    EXPECT_EQ(h.rt.all_by_class("selected").size(), 1u);
    EXPECT_EQ(h.rt.by_class("selected")->key, "_default");
    // The default project can be neither renamed nor deleted.
    EXPECT_EQ(h.rt.all_by_class("danger").size(), 2u);  // Show A's delete and Close

    h.rt.click(row("Show A"));
    h.rt.pump();
    EXPECT_FALSE(h.rt.by_class("modal-overlay"));
    EXPECT_TRUE(header_label().starts_with("Show A"));
}

TEST_F(ProjectDialogView, RowButtonsNeverSwitchAndRenameAnswersEnterAndEscape) {
    open();
    // The row's rename button opens an input filled with the row's name and does not switch, so
    // current_project stays unset.
    ASSERT_TRUE(h.rt.click(h.rt.by_text("\u270e")));
    h.rt.pump();
    EXPECT_EQ(h.state().read().current_project, std::nullopt);
    const ui::Node* input = rename_input();
    EXPECT_EQ(input->value, "Show A");

    h.rt.input(input, "Show B");
    // Escape drops the typed "Show B", and the row keeps its name.
    h.rt.keydown(rename_input(), "Escape");
    h.rt.pump();
    EXPECT_FALSE(h.rt.by_class("project-rename-row"));
    EXPECT_EQ(row_labels(), (std::vector<std::string>{"Default", "Show A"}));

    h.rt.click(h.rt.by_text("\u270e"));
    h.rt.pump();
    h.rt.input(rename_input(), " Show B ");
    h.rt.pump();
    // Enter confirms; " Show B " is trimmed, and current_project stays unset because Show A was
    // not current.
    h.rt.keydown(rename_input(), "Enter");
    h.rt.pump();
    EXPECT_EQ(row_labels(), (std::vector<std::string>{"Default", "Show B"}));
    EXPECT_EQ(h.state().read().current_project, std::nullopt);
}

TEST_F(ProjectDialogView, CreateIsDisabledForABlankNameAndSwitchesTheHeader) {
    open();
    const ui::Node* create = h.rt.by_text("Create");
    // Create stays disabled while the name is empty or only spaces.
    EXPECT_TRUE(create->disabled);
    h.rt.input(h.rt.by_class("project-new")->children.data(), "   ");
    h.rt.pump();
    EXPECT_TRUE(h.rt.by_text("Create")->disabled);
    // "  Show C  " trims to a non-empty name, which enables Create.
    h.rt.input(h.rt.by_class("project-new")->children.data(), "  Show C  ");
    h.rt.pump();
    ASSERT_FALSE(h.rt.by_text("Create")->disabled);
    h.rt.click(h.rt.by_text("Create"));
    h.rt.pump();
    EXPECT_FALSE(h.rt.by_class("modal-overlay"));
    EXPECT_TRUE(header_label().starts_with("Show C"));
}

TEST_F(ProjectDialogView, DeleteAsksInlineAndTheHeaderFallsBackToDefault) {
    h.edit([](AppState& s) { worker::set_current_project(s, "Show A"); });
    open();
    // The delete button first asks inline, and the current project stays Show A until Delete is
    // clicked.
    h.rt.click(h.rt.by_text("\U0001f5d1"));
    h.rt.pump();
    EXPECT_EQ(h.rt.by_class("project-delete-label")->text_content(), "Delete Show A?");
    EXPECT_EQ(h.state().read().current_project, "Show A");
    h.rt.click(h.rt.by_text("Delete"));
    h.rt.pump();
    // With Show A deleted, the header falls back to Default.
    EXPECT_EQ(row_labels(), (std::vector<std::string>{"Default"}));
    EXPECT_TRUE(header_label().starts_with("Default"));
}

TEST_F(ProjectDialogView, CollisionBannerOffersTheCopyName) {
    open();
    // Sets the collision directly; the banner quotes the profile name with its spaces as written.
    h.edit([](AppState& s) {
        ProjectProfile profile;
        profile.project = "  Show A  ";
        s.project_dialog->import_collision = state::ImportCollision{profile, "Show A (2)"};
        s.project_dialog->notice = "Import cancelled.";
    });
    EXPECT_EQ(h.rt.by_class("banner-title")->text_content(),
              "A project named '  Show A  ' already exists here.");
    EXPECT_TRUE(h.rt.by_text("Import as copy"));
    // Import as copy stores the copy name, clears the banner and lists the copy beside the
    // original.
    h.rt.click(h.rt.by_text("Import as copy"));
    h.rt.pump();
    EXPECT_FALSE(h.rt.by_class("banner-title"));
    EXPECT_EQ(row_labels(), (std::vector<std::string>{"Default", "Show A", "Show A (2)"}));
}

}  // namespace
}  // namespace vesk
