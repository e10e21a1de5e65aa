/*
 * Drives the worker's project actions through a WorkerHarness and checks both the live AppState
 * and what a newly opened MemoryStore holds afterwards. Each test seeds rows with the fixture
 * helpers and opens the project dialog with open_project_dialog. It then calls the dialog's
 * actions in the order a user would, and reads the outcome through s(), dialog() and
 * stored_prefix(). ProfileCollision adds helpers that write a profile file and queue it as the
 * harness's file-dialog answer before calling the import action.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "engine/profile.hpp"
#include "tests/app/worker_harness.hpp"

namespace vesk::worker {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::WorkerHarness;

class ProjectActions : public ::testing::Test {
  protected:
    WorkerHarness h;

    // Each call opens its own store, so a read made after an action goes through a store opened
    // after that action ran.
    static MemoryStore store() { return std::move(MemoryStore::open()).value(); }
    // Only prefix and mode are set, with mode fixed to "variables", so rows told apart by
    // stored_prefix differ in prefix alone.
    static ProjectSettings with_prefix(std::string prefix) {
        ProjectSettings p;
        p.prefix = std::move(prefix);
        p.mode = "variables";
        return p;
    }
    // ASSERT_TRUE inside a void helper returns from the helper only on failure; the calling test
    // carries on.
    void seed(const std::string& name, const std::string& prefix) {
        ASSERT_TRUE(store().save(name, with_prefix(prefix)));
    }
    // The outer value() expects the lookup itself to succeed; nullopt then means no row is stored
    // under name.
    std::optional<std::string> stored_prefix(const std::string& name) {
        auto row = store().get(name).value();
        return row ? std::optional(row->prefix) : std::nullopt;
    }
    const AppState& s() const { return h.state.read(); }
    // The whole create path runs here, and setup_dialog is cleared afterwards so the steps that
    // follow start with that dialog closed.
    void create_with_name(const std::string& name) {
        open_project_dialog(h.state);
        project_dialog_new_name(h.state, name);
        create_project(h.state);
        h.state.write()->setup_dialog.reset();
    }
    // Dereferences project_dialog without a check, so call it only while the dialog is open.
    const state::ProjectDialog& dialog() const { return *s().project_dialog; }
    std::optional<std::string> notice() const { return dialog().notice; }
};

// Default is seeded with prefix D and loaded, then in_place is flipped in the editable settings so
// the copy stored for the new project can be told apart from the seeded row.
TEST_F(ProjectActions, CreateTrimsTheNameSwitchesAndStoresACopyOfTheSettings) {
    seed("_default", "D");
    apply_project_memory(*h.state.write(), "_default");
    const bool in_place = !h.state.read().settings.in_place;
    h.state.write()->settings.in_place = in_place;
    open_project_dialog(h.state);

    // An empty name leaves the dialog as it is.
    project_dialog_new_name(h.state, " \u3000 ");
    // The name holds only ASCII spaces and an ideographic space (U+3000), so it trims to empty;
    // create_project does nothing and the typed text is kept.
    create_project(h.state);
    ASSERT_TRUE(s().project_dialog);
    EXPECT_EQ(dialog().new_name, " \u3000 ");

    // Leading spaces and a trailing no-break space (U+00A0) are trimmed to "Show A". The new row
    // takes the current settings (prefix D, flipped in_place) and becomes the last project.
    project_dialog_new_name(h.state, "  Show A\u00a0 ");
    create_project(h.state);
    EXPECT_FALSE(s().project_dialog);
    EXPECT_EQ(s().current_project, "Show A");
    EXPECT_EQ(stored_prefix("Show A"), "D");
    EXPECT_EQ(store().get("Show A").value()->in_place, in_place);
    EXPECT_EQ(store().last_project().value(), "Show A");

    open_project_dialog(h.state);
    // Reopening the dialog reloads the list, which now holds the seeded _default row and the new
    // project.
    EXPECT_EQ(dialog().projects, (std::vector<std::string>{"_default", "Show A"}));
}

// Creating a name that is already stored acts as a switch: the stored prefix S replaces the
// editor's D in the editor, and the stored row is not rewritten.
TEST_F(ProjectActions, CreatingAnExistingNameSwitchesToItWithoutOverwritingItsSettings) {
    seed("Show A", "S");
    h.state.write()->settings.prefix = "D";
    open_project_dialog(h.state);
    project_dialog_new_name(h.state, "Show A");
    create_project(h.state);
    EXPECT_EQ(s().current_project, "Show A");
    EXPECT_EQ(s().settings.prefix, "S");
    EXPECT_EQ(stored_prefix("Show A"), "S");
}

TEST_F(ProjectActions, SwitchClosesTheDialogAndLoadsTheProject) {
    seed("_default", "D");
    seed("Show A", "S");
    open_project_dialog(h.state);
    switch_project(h.state, "Show A");
    EXPECT_FALSE(s().project_dialog);
    EXPECT_EQ(s().settings.prefix, "S");
    open_project_dialog(h.state);
    switch_project(h.state, "_default");
    // After a switch to "_default", project_label shows the current project as "Default".
    EXPECT_EQ(state::project_label(s().current_project), "Default");
    EXPECT_EQ(s().settings.prefix, "D");
}

TEST_F(ProjectActions, RenameFollowsTheCurrentProjectAndNeverOverwritesAnother) {
    seed("Show A", "A");
    seed("Show B", "B");
    switch_project(h.state, "Show A");
    open_project_dialog(h.state);

    // Onto a taken name: refused, both keep their settings, the row closes.
    project_dialog_start_rename(h.state, "Show A");
    project_dialog_rename_value(h.state, "Show B");
    // Confirming onto a taken name still closes the rename row, so a later rename must start
    // again.
    project_dialog_confirm_rename(h.state);
    EXPECT_EQ(dialog().renaming, std::nullopt);
    EXPECT_EQ(stored_prefix("Show A"), "A");
    EXPECT_EQ(stored_prefix("Show B"), "B");

    // Empty or unchanged: nothing happens and the row stays open.
    for (const char* value : {"  ", " Show A "}) {
        project_dialog_start_rename(h.state, "Show A");
        project_dialog_rename_value(h.state, value);
        project_dialog_confirm_rename(h.state);
        // renaming still names Show A, so the rename_value after the loop applies to it without
        // another start_rename.
        EXPECT_EQ(dialog().renaming, "Show A") << value;
    }

    // " Show C " trims to "Show C". Show A's row moves to the new name with prefix A, the current
    // project follows it, and rename_value is cleared.
    project_dialog_rename_value(h.state, " Show C ");
    project_dialog_confirm_rename(h.state);
    EXPECT_EQ(dialog().renaming, std::nullopt);
    EXPECT_EQ(dialog().rename_value, "");
    EXPECT_EQ(s().current_project, "Show C");
    EXPECT_EQ(stored_prefix("Show C"), "A");
    EXPECT_EQ(dialog().projects, (std::vector<std::string>{"Show B", "Show C"}));

    project_dialog_start_rename(h.state, "Show B");
    // Cancel only closes the row; nothing is stored.
    project_dialog_cancel_rename(h.state);
    EXPECT_EQ(dialog().renaming, std::nullopt);
    EXPECT_EQ(stored_prefix("Show B"), "B");
}

TEST_F(ProjectActions, DeletingTheCurrentProjectFallsBackToDefault) {
    seed("_default", "D");
    seed("Show A", "A");
    switch_project(h.state, "Show A");
    open_project_dialog(h.state);
    project_dialog_start_rename(h.state, "Show A");
    // Starting a delete while a rename is open closes the rename.
    project_dialog_start_delete(h.state, "Show A");
    EXPECT_EQ(dialog().renaming, std::nullopt);
    project_dialog_cancel_delete(h.state);
    EXPECT_EQ(stored_prefix("Show A"), "A");

    project_dialog_start_delete(h.state, "Show A");
    project_dialog_confirm_delete(h.state, "Show A");
    // A current_project of nullopt is how the default project is shown as current.
    EXPECT_EQ(s().current_project, std::nullopt);
    // The editor shows the default project again, so its next save keeps Default's settings.
    EXPECT_EQ(s().settings.prefix, "D");
    persist_settings(s());
    EXPECT_EQ(stored_prefix("_default"), "D");
    EXPECT_EQ(dialog().deleting, std::nullopt);
    EXPECT_EQ(dialog().projects, (std::vector<std::string>{"_default"}));
    EXPECT_EQ(stored_prefix("Show A"), std::nullopt);
}

TEST_F(ProjectActions, DeletingTheCurrentProjectLeavesDefaultWithItsOwnSettingsOnly) {
    // Without a "_default" row Default has the defaults; with one, that row. Nothing of the
    // deleted project passes on, and the destination folder is kept.
    for (bool default_row : {false, true}) {
        // Each field set here differs from the defaults, so if any of them passes into Default
        // after the delete, the comparison with expected fails.
        ProjectSettings a = with_prefix("A");
        a.in_place = false;
        a.slash_remembered = true;
        a.audio_channel_labels["cam1"]["A01"] = "Boom";
        a.use_audio_labels = true;
        ASSERT_TRUE(store().save("Show A", a));
        if (default_row) seed("_default", "D");
        // Expected is the defaults, overlaid with prefix D only when the _default row exists, plus
        // the output folder set after the switch.
        Settings expected = Settings::defaults();
        if (default_row) expected.apply_memory(with_prefix("D"));
        expected.output_folder = h.dir.path() / "out";
        switch_project(h.state, "Show A");
        // Set after the switch, so the folder the editor holds at delete time is the one that must
        // be kept.
        h.state.write()->settings.output_folder = h.dir.path() / "out";
        ASSERT_TRUE(s().settings.slash_remembered);

        open_project_dialog(h.state);
        project_dialog_start_delete(h.state, "Show A");
        project_dialog_confirm_delete(h.state, "Show A");
        EXPECT_EQ(s().current_project, std::nullopt);
        EXPECT_EQ(s().settings, expected) << "default row " << default_row;
        persist_settings(s());
        // The saved _default row must equal expected converted back to project settings, so
        // nothing of Show A reaches the store.
        EXPECT_EQ(store().get("_default").value(), state::project_settings_from(expected));
        close_project_dialog(h.state);
        // Removes _default so the next pass starts without that row; Show A is already gone after
        // the delete.
        ASSERT_TRUE(store().delete_project("_default"));
    }
}

TEST_F(ProjectActions, ARunFollowsItsProjectThroughARenameAndIsDroppedWithADelete) {
    // The project is renamed, or deleted, while its run goes on: the run ends up under the name
    // the project has then, or nowhere.
    for (bool deleted : {false, true}) {
        // The delete pass uses its own name, "Gone", so its clip folder and rows stay apart from
        // the rename pass.
        const std::string name = deleted ? "Gone" : "Show A";
        const fs::path card = h.dir / name;
        testing::write_clip(h.dir, fs::path(name) / "C1_V01.0a1b2c3d.mxf",
                            "SHOW_A_240115_10h20m30s-01");
        // The project is created before the analysis, so the run belongs to it.
        create_with_name(name);
        const JobId id = h.analyse(card);
        // Starts the run; the rename or delete below happens while the job can still be running.
        ASSERT_TRUE(process_selected(h.state, h.sender));
        open_project_dialog(h.state);
        if (deleted) {
            project_dialog_start_delete(h.state, name);
            project_dialog_confirm_delete(h.state, name);
        } else {
            project_dialog_start_rename(h.state, name);
            project_dialog_rename_value(h.state, "Show B");
            project_dialog_confirm_rename(h.state);
        }
        close_project_dialog(h.state);
        // Waits for the job to reach Done, then settles so the pending events are applied before
        // the store is checked.
        ASSERT_TRUE(h.wait_for(id, JobState::Kind::Done));
        h.settle();

        // Nothing stays under the old name: no recorded folder and no media signature.
        EXPECT_TRUE(store().list_folders(name).value().empty()) << name;
        EXPECT_EQ(store().media_signature(name).value(), std::nullopt) << name;
        if (!deleted) {
            EXPECT_EQ(store().list_folders("Show B").value(), std::vector<fs::path>{card});
            EXPECT_TRUE(store().media_signature("Show B").value());
        }
        EXPECT_TRUE(store().list_folders("_default").value().empty());
        // Show B from the rename pass is still stored during the delete pass, and Gone is deleted,
        // so the list is {"Show B"} both times.
        EXPECT_EQ(store().list_projects().value(), std::vector<std::string>{"Show B"});
    }
}

TEST_F(ProjectActions, ResetOfTheCurrentProjectShowsTheDefaults) {
    const std::string defaults = ProjectSettings::defaults().prefix;
    // The default project is current while `current_project` is none: its reset must reach the
    // editable settings too, or the next edit writes the old values back.
    for (std::optional<std::string> current :
         {std::optional<std::string>{"Show A"}, std::optional<std::string>{}}) {
        // Maps the optional current project to its store row: nullopt gives "_default".
        std::string key = current.value_or("_default");
        seed(key, "X");
        set_current_project(*h.state.write(), current);
        apply_project_memory(*h.state.write(), key);
        ASSERT_EQ(s().settings.prefix, "X");
        open_project_dialog(h.state);
        project_dialog_start_reset(h.state, key);
        // Confirming writes the defaults to the row and, because the row is current in both
        // passes, to the editable settings too.
        project_dialog_confirm_reset(h.state, key);
        EXPECT_EQ(dialog().resetting, std::nullopt);
        EXPECT_EQ(stored_prefix(key), defaults) << key;
        EXPECT_EQ(s().settings.prefix, defaults) << key;
    }
}

TEST_F(ProjectActions, ExportThenImportIntoAFreshDatabaseGivesEqualSettings) {
    seed("Show/A: one", "S");
    open_project_dialog(h.state);
    fs::path file = h.dir / "out.veskprofile.json";

    // No file answer is queued, so the save dialog returns nothing and no notice is set.
    project_dialog_export_profile(h.state, "Show/A: one");  // cancelled: silent
    EXPECT_EQ(notice(), std::nullopt);
    ASSERT_FALSE(h.rt.dialogs().empty());
    const auto& call = h.rt.dialogs().back();
    EXPECT_EQ(call.kind, "save");
    // The proposal is one file name in the dialog's folder, whatever the project is called.
    EXPECT_EQ(call.options.proposed_name, "Show-A- one.veskprofile.json");
    ASSERT_TRUE(call.options.filter);
    EXPECT_EQ(call.options.filter->name, "Vesk profile");

    // Queues this path as the next dialog answer; the export that follows writes to it.
    h.rt.answer_file(file);
    project_dialog_export_profile(h.state, "Show/A: one");
    EXPECT_EQ(notice(), "Exported Show/A: one to " + file.string());
    EXPECT_EQ(ProjectProfile::load(file).value().project, "Show/A: one");

    // A name with no stored row reports that there is nothing to export.
    project_dialog_export_profile(h.state, "Nothing");
    EXPECT_EQ(notice(), "'Nothing' has no settings to export.");

    ProjectSettings original = store().get("Show/A: one").value().value();
    // The guard points VESK_MEMORY_DB at a database under fresh/ for the rest of the test, which
    // holds no rows before the import.
    EnvGuard fresh("VESK_MEMORY_DB", (h.dir / "fresh/vesk.db").string());
    open_project_dialog(h.state);
    h.rt.answer_file(file);
    project_dialog_import_profile(h.state);
    EXPECT_EQ(h.rt.dialogs().back().kind, "open");
    EXPECT_EQ(notice(),
              "Imported 'Show/A: one' — naming, slash handling and audio labels included.");
    // original was read from the first database; equality shows that the whole settings row
    // survived the round trip, not only the prefix.
    EXPECT_EQ(store().get("Show/A: one").value(), original);
    EXPECT_EQ(dialog().projects, (std::vector<std::string>{"Show/A: one"}));
}

class ProfileCollision : public ProjectActions {
  protected:
    fs::path write_profile(const std::string& project, const std::string& prefix) {
        // Every call writes the same path, so each import reads the profile written just before
        // it.
        fs::path file = h.dir / "in.veskprofile.json";
        ProjectProfile profile;
        profile.project = project;
        profile.settings = with_prefix(prefix);
        EXPECT_TRUE(profile.save(file));
        return file;
    }
    // The answer must be queued before the import action asks for a file.
    void import(const fs::path& file) {
        h.rt.answer_file(file);
        project_dialog_import_profile(h.state);
    }
};

TEST_F(ProfileCollision, ATakenNameAsksEvenWhenTheProfileNameCarriesSpaces) {
    for (const char* name : {"Show A", "  Show A  "}) {
        // Seeding in every pass rewrites the same row with prefix A.
        seed("Show A", "A");
        open_project_dialog(h.state);
        import(write_profile(name, "P"));
        ASSERT_TRUE(dialog().import_collision) << name;
        // The copy name appends " (2)" to the trimmed name, while profile.project keeps the spaces
        // as written.
        EXPECT_EQ(dialog().import_collision->copy_name, "Show A (2)");
        EXPECT_EQ(dialog().import_collision->profile.project, name);
        EXPECT_EQ(stored_prefix("Show A"), "A") << "nothing stored before the choice";

        project_dialog_import_cancel(h.state);
        EXPECT_EQ(dialog().import_collision, std::nullopt);
        EXPECT_EQ(notice(), "Import cancelled.");
        EXPECT_EQ(stored_prefix("Show A"), "A");
    }
}

TEST_F(ProfileCollision, ImportAsCopyKeepsTheOriginalAndOverwriteReplacesIt) {
    seed("Show A", "A");
    switch_project(h.state, "Show A");
    open_project_dialog(h.state);

    import(write_profile("  Show A  ", "P"));
    // The copy is stored under "Show A (2)"; the original row and the current project are left as
    // they were.
    project_dialog_import_copy(h.state);
    EXPECT_EQ(dialog().import_collision, std::nullopt);
    EXPECT_EQ(notice(),
              "Imported 'Show A (2)' — naming, slash handling and audio labels included.");
    EXPECT_EQ(stored_prefix("Show A"), "A");
    EXPECT_EQ(stored_prefix("Show A (2)"), "P");
    EXPECT_EQ(s().current_project, "Show A");

    import(write_profile("Show A", "Q"));
    // Overwrite replaces the row; because Show A is current, the editor shows Q as well.
    project_dialog_import_overwrite(h.state);
    EXPECT_EQ(stored_prefix("Show A"), "Q");
    // The current project's editable settings show what was imported.
    EXPECT_EQ(s().settings.prefix, "Q");
    EXPECT_EQ(s().current_project, "Show A");
}

TEST_F(ProfileCollision, AHostileFileIsReportedAndChangesNothing) {
    seed("Show A", "A");
    fs::path not_json = h.dir / "bad.json";
    std::ofstream(not_json) << "{ not json";
    fs::path newer = h.dir / "newer.json";
    // Valid JSON whose version field is 99 stays unreadable for the import.
    std::ofstream(newer) << R"({"version": 99, "project": "Show A", "settings": {}})";
    fs::path huge = h.dir / "huge.json";
    std::ofstream(huge).close();
    // 2 << 30 bytes is 2 GiB.
    fs::resize_file(huge, std::uintmax_t{2} << 30);  // sparse
    fs::path fifo = h.dir / "pipe.json";
    // Opening a FIFO for reading blocks until a writer appears, so the test only returns if the
    // import does not wait on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    for (const fs::path& file : {not_json, newer, huge, fifo}) {
        open_project_dialog(h.state);
        import(file);
        ASSERT_TRUE(notice()) << file;
        // Every notice names the file, then gives the reason after ": ".
        EXPECT_TRUE(notice()->starts_with("Could not import " + file.string() + ": ")) << *notice();
        EXPECT_EQ(dialog().import_collision, std::nullopt);
        EXPECT_EQ(dialog().projects, (std::vector<std::string>{"Show A"}));
        EXPECT_EQ(stored_prefix("Show A"), "A");
    }
}

TEST_F(ProfileCollision, AnEmptyProjectNameFailsTheImport) {
    open_project_dialog(h.state);
    import(write_profile(" \t ", "P"));
    // " \t " trims to empty, so nothing is stored and the list stays empty.
    EXPECT_EQ(notice(), "Import failed: profile has an empty project name");
    EXPECT_EQ(dialog().projects, std::vector<std::string>{});
}

// After an analysis under the default project the chooser opens by itself, but never over
// another question: it waits for the next analysis instead.
TEST_F(ProjectActions, AnalysisOpensTheChooserOnceNoOtherDialogIsOpen) {
    seed("Show A", "A");
    // The test expects the chooser that opens after analysis to report media_mismatch against this
    // stored signature.
    ASSERT_TRUE(store().set_media_signature("_default", "something else"));
    {
        auto w = h.state.write();
        // Jobs with ids 0 and 1 give each Analyzed event below a job to match.
        for (state::JobId id : {0, 1}) {
            Job job;
            job.id = id;
            w->jobs.push_back(job);
        }
        // The flag asks for the chooser after the next analysis.
        w->ask_project = true;
    }
    // Each of these holds the chooser back; the flag waits for a later analysis.
    const std::function<void(AppState&, bool)> blockers[] = {
        [](AppState& s, bool on) {
            s.slash_dialog = on ? std::optional(state::SlashDialog{}) : std::nullopt;
        },
        [](AppState& s, bool on) {
            s.rollback_dialog = on ? std::optional(state::RollbackDialog{}) : std::nullopt;
        },
        [](AppState& s, bool on) {
            s.essence_dialog = on ? std::optional(state::EssenceDialog{}) : std::nullopt;
        },
        [](AppState& s, bool on) {
            s.wizard_dialog = on ? std::optional(state::WizardDialog{}) : std::nullopt;
        },
        [](AppState& s, bool on) {
            s.learn_dialog = on ? std::optional(state::LearnDialog{}) : std::nullopt;
        },
    };
    for (std::size_t i = 0; i < std::size(blockers); ++i) {
        SCOPED_TRACE(i);
        // Opens one blocker, sends an analysis for job 0, and expects no chooser with the flag
        // still set; the blocker is closed before the next one is tried.
        blockers[i](*h.state.write(), true);
        apply_event(h.state, Analyzed{0, pipeline::Analysis{}});
        EXPECT_EQ(s().project_dialog, std::nullopt);
        EXPECT_TRUE(s().ask_project);
        blockers[i](*h.state.write(), false);
    }
    // The set-up offer and the variables help do not count.
    {
        auto w = h.state.write();
        w->variables_help = "x";
        w->setup_dialog = state::SetupDialog{};
    }
    // With only the non-counting dialogs open, this analysis opens the chooser and clears the
    // flag.
    apply_event(h.state, Analyzed{1, pipeline::Analysis{}});
    ASSERT_TRUE(s().project_dialog);
    EXPECT_FALSE(s().ask_project);
    EXPECT_EQ(dialog().projects, (std::vector<std::string>{"Show A"}));
    EXPECT_TRUE(dialog().media_mismatch);

    // Without the flag nothing opens again.
    close_project_dialog(h.state);
    // ask_project is now false, so an analysis opens nothing.
    apply_event(h.state, Analyzed{1, pipeline::Analysis{}});
    EXPECT_EQ(s().project_dialog, std::nullopt);
}

TEST_F(ProjectActions, DialogEditsDoNothingWhileItIsClosed) {
    // Each of these actions needs an open dialog; with it closed, none of them creates one.
    project_dialog_new_name(h.state, "x");
    project_dialog_start_delete(h.state, "x");
    set_profile_notice(h.state, "n");
    project_dialog_import_cancel(h.state);
    EXPECT_EQ(s().project_dialog, std::nullopt);
}

}  // namespace
}  // namespace vesk::worker
