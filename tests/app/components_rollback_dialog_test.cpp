// The rename-history dialog: rows per run, the choice per folder, the queue note and its answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/components_harness.hpp"

namespace vesk {
namespace {

using testing::AppHarness;
using testing::texts;

// A run with a time, operation "move", original and current names, 4 files and 3 undoable. The
// sub-lines print these as "4 files (move, 3 undoable)".
state::RenamePointView point(const char* when, const char* original, const char* current) {
    return {when, "move", original, current, 4, 3};
}

// Job 0 waits with one folder of three runs; `queued` jobs wait behind it.
void open_dialog(AppHarness& h, std::size_t queued) {
    h.edit([&](AppState& s) {
        for (std::uint64_t id = 0; id <= queued; ++id) {
            Job j;
            j.id = id;
            j.sources = {"/m/card" + std::to_string(id)};
            j.state = JobState::RollbackFound();
            s.jobs.push_back(j);
        }
        // next_job_id is set past the ids used here, which run from 0 to queued.
        s.next_job_id = queued + 1;
        state::RollbackFolderView view;
        view.selected = 0;
        view.folder = "/m/card0";
        view.points = {point("2026-01-01T10:00:00Z", "A.mxf", "B.mxf"),
                       point("2026-01-02T10:00:00Z", "B.mxf", "C.mxf"),
                       point("2026-01-03T10:00:00Z", "", "")};
        state::RollbackDialog d{{view}, {}, 0};
        // Ids 1 to queued become pending. For example, queued 2 gives pending {1, 2} and the note
        // "2 more job(s)".
        for (std::uint64_t id = 1; id <= queued; ++id) d.pending.push_back(id);
        s.rollback_dialog = d;
    });
}

std::vector<std::string> selected_labels(const ui::TestRuntime& rt) {
    std::vector<std::string> out;
    // Keeps only options carrying both "selected" and "slash-option". The label is taken from the
    // first child of the first child, so this follows the option's markup.
    for (const auto* n : rt.all_by_class("selected"))
        if (n->has_class("slash-option")) out.push_back(n->children[0].children[0].text_content());
    return out;
}

// The runs are stored oldest first but listed newest first, with "Don't roll back" at the end.
// Index 0, the oldest run, is the one chosen and carries "— original names".
TEST(RollbackDialog, RowsNewestFirstWithTheOldestChosen) {
    AppHarness h;
    open_dialog(h, 0);
    EXPECT_EQ(texts(h.rt, "rollback-folder-dir"), std::vector<std::string>{"/m/card0"});
    EXPECT_EQ(texts(h.rt, "rollback-point-label"),
              (std::vector<std::string>{
                  "Before 2026-01-03T10:00:00Z", "Before 2026-01-02T10:00:00Z",
                  "Before 2026-01-01T10:00:00Z — original names", "Don't roll back"}));
    EXPECT_EQ(texts(h.rt, "rollback-point-sub"),
              (std::vector<std::string>{
                  "4 files (move, 3 undoable) · restores e.g.  (currently )",
                  "4 files (move, 3 undoable) · restores e.g. B.mxf (currently C.mxf)",
                  "4 files (move, 3 undoable) · restores e.g. A.mxf (currently B.mxf)",
                  "Keep the current names"}));
    EXPECT_EQ(selected_labels(h.rt),
              std::vector<std::string>{"Before 2026-01-01T10:00:00Z — original names"});
    // With nothing queued, no modal note is shown.
    EXPECT_TRUE(texts(h.rt, "modal-note").empty());
}

TEST(RollbackDialog, ChoosingMovesTheMark) {
    AppHarness h;
    open_dialog(h, 0);
    // Choosing "Don't roll back" stores nullopt. Choosing the middle run stores 1, since indexes
    // count from the oldest run.
    h.rt.click(h.rt.by_text("Don't roll back"));
    EXPECT_EQ(h.state().read().rollback_dialog->folders[0].selected, std::nullopt);
    EXPECT_EQ(selected_labels(h.rt), std::vector<std::string>{"Don't roll back"});
    h.rt.click(h.rt.by_text("Before 2026-01-02T10:00:00Z"));
    EXPECT_EQ(h.state().read().rollback_dialog->folders[0].selected, 1u);
    EXPECT_EQ(selected_labels(h.rt), std::vector<std::string>{"Before 2026-01-02T10:00:00Z"});
}

TEST(RollbackDialog, QueueNoteAndContinue) {
    AppHarness h;
    open_dialog(h, 2);
    EXPECT_EQ(texts(h.rt, "modal-note"),
              std::vector<std::string>{"2 more job(s) with rename history after this one — each "
                                       "gets the same choice."});
    // The queued jobs' folders hold no history any more: answering closes the dialog.
    h.rt.click(h.rt.by_text("Continue"));
    // Continue closes the dialog and moves job 0 to Analyzing. settle then lets the started work
    // finish before the test ends.
    EXPECT_EQ(h.rt.by_class("modal-overlay"), nullptr);
    EXPECT_TRUE(h.job(0).state.is(JobState::Kind::Analyzing));
    h.settle();
}

}  // namespace
}  // namespace vesk
