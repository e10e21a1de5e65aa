/*
 * Tests the learn-dialog actions on a StateSignal. open_learn_dialog collects the audio cameras
 * and their channels from the selected job's analysis, and the edits of labels, keys, the current
 * camera and the use-labels flag touch only the dialog. learn_apply writes trimmed labels and
 * camera keys into the settings and into the memory store, under the current project or else under
 * _default; after that they shape the planned audio file names. The fixture writes a two-camera
 * card and selects analysed job 4, and channel_number's parsing is checked last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "engine/pipeline/analysis.hpp"
#include "tests/common/mxf_packages.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk::worker {
namespace {

namespace fs = std::filesystem;
namespace packages = testing::packages;
using state::LearnCamera;
using state::LearnChannel;

// A file of package `name` named "{stem}_{track}.{id}.mxf": the track comes from the file name.
void media(const fs::path& dir, const std::string& stem, const char* track, int id,
           const std::string& name) {
    packages::Clip clip;
    clip.material_name = name;
    clip.own = id;
    clip.references = {id};
    // Only a track beginning with V is a picture; the other tracks written here are audio.
    clip.picture = track[0] == 'V';
    char file[48];
    // For stem "b", track "A11" and id 0x11 this gives "b_A11.00000011.mxf", with the id printed
    // as eight hex digits.
    std::snprintf(file, sizeof file, "%s_%s.%08x.mxf", stem.c_str(), track, id);
    packages::write(dir, file, clip);
}

// Camera CAMB with tracks 11, 2 and 1, camera CAMA in two packages that both carry A01.
void write_card(const fs::path& dir) {
    // CAMB's audio tracks are written as 11, 2, 1, so the dialog's order by channel number cannot
    // come from the order they were written.
    media(dir, "b", "V01", 0x10, "SHOW_CAMB_0315_10h00m00s");
    media(dir, "b", "A11", 0x11, "SHOW_CAMB_0315_10h00m00s");
    media(dir, "b", "A02", 0x12, "SHOW_CAMB_0315_10h00m00s");
    media(dir, "b", "A01", 0x13, "SHOW_CAMB_0315_10h00m00s");
    media(dir, "a", "V01", 0x20, "SHOW_CAMA_0315_10h00m00s");
    media(dir, "a", "A01", 0x21, "SHOW_CAMA_0315_10h00m00s");
    media(dir, "a", "A02", 0x22, "SHOW_CAMA_0315_10h00m00s");
    // A second CAMA package that has A01 again and no picture file.
    media(dir, "c", "A01", 0x31, "SHOW_CAMA_0315_11h00m00s");
}

std::vector<std::string> ids(const LearnCamera& camera) {
    std::vector<std::string> out;
    for (const LearnChannel& c : camera.channels) out.push_back(c.id);
    return out;
}

class Learn : public ::testing::Test {
  protected:
    void SetUp() override {
        write_card(dir.path() / "card");
        auto s = state.write();
        Job job;
        job.sources = {dir.path() / "card"};
        job.state = JobState::Ready();
        // The job is already analysed and Ready, so the learn actions can read its files at once.
        job.analysis = pipeline::analyze({dir.path() / "card"}, {});
        job.id = 4;
        s->jobs.push_back(std::move(job));
        s->selected_job = 4;
        s->next_job_id = 5;
    }
    const AppState& s() const { return state.read(); }
    const state::LearnDialog& dialog() const { return *s().learn_dialog; }
    // Returns what the store holds for project, or nullopt when the store cannot open or has no
    // row for it.
    std::optional<ProjectSettings> saved(std::string_view project) const {
        auto store = MemoryStore::open();
        if (!store) return std::nullopt;
        auto row = store->get(project);
        return row ? *row : std::nullopt;
    }
    // The new name of each audio row of the selected job's plan, by package and track.
    std::map<std::string, std::string> planned_audio() const {
        std::map<std::string, std::string> out;
        // Reads the current settings, so toggling use_audio_labels changes the names this returns.
        const PlanView view = compute_plan_view(*s().selected()->analysis, s().settings, {}, false);
        for (const GroupView& g : view.groups)
            for (const PlanItemView& row : g.items)
                if (row.track[0] == 'A') out[g.package + " " + row.track] = row.new_name;
        return out;
    }

    testing::TempDir dir;
    // Points the memory store at a file under the temp directory while the fixture lives; dir must
    // be declared first because this reads its path.
    testing::EnvGuard db{"VESK_MEMORY_DB", (dir / "db/vesk.db").string()};
    StateSignal state{AppState{}};
};

TEST_F(Learn, OpensOnTheAudioCamerasInTextOrderWithTheirChannelsByNumber) {
    {
        auto w = state.write();
        w->settings.use_audio_labels = true;
        // Track 100 is "A100", which text order would put before "A11".
        auto& files = w->job(4)->analysis->files;
        MxfFile hundred = *std::find_if(files.begin(), files.end(), [](const MxfFile& f) {
            return f.track.is_audio && f.metadata.package_name == "SHOW_CAMB_0315_10h00m00s";
        });
        // The copy keeps CAMB's package name, so it adds channel A100 to that camera.
        hundred.track.number = 100;
        files.push_back(hundred);
    }
    open_learn_dialog(state);
    ASSERT_TRUE(s().learn_dialog);
    ASSERT_EQ(dialog().cameras.size(), 2u);
    EXPECT_EQ(dialog().index, 0u);
    // use_labels starts from settings.use_audio_labels, which was set true above.
    EXPECT_TRUE(dialog().use_labels);
    const LearnCamera& a = dialog().cameras[0];
    const LearnCamera& b = dialog().cameras[1];
    EXPECT_EQ(a.camera, "CAMA");
    EXPECT_EQ(a.key, "CAMA");
    // A01 appears in two packages of CAMA: one channel.
    EXPECT_EQ(ids(a), (std::vector<std::string>{"A01", "A02"}));
    // CAMB sorts after CAMA even though its files were written first.
    EXPECT_EQ(b.camera, "CAMB");
    EXPECT_EQ(ids(b), (std::vector<std::string>{"A01", "A02", "A11", "A100"}));
    for (const LearnCamera& c : dialog().cameras)
        for (const LearnChannel& ch : c.channels) EXPECT_EQ(ch.label, "");
}

TEST_F(Learn, TwoCamerasLabelledAndKeyedShapeThePlanOnceApplied) {
    state.write()->current_project = "Show";
    open_learn_dialog(state);
    // On CAMA, index 0 is A01 and index 1 is A02; the label "  Mix R " is trimmed at Apply.
    learn_channel_label(state, 0, "Boom L");
    learn_channel_label(state, 1, "  Mix R ");
    learn_next_camera(state);
    learn_camera_key(state, "Cam B ");
    // CAMB's channels run A01, A02, A11, so index 2 labels A11.
    learn_channel_label(state, 2, "Lav");
    learn_set_use_labels(state, true);
    // Nothing reaches the settings before Apply.
    EXPECT_TRUE(s().settings.audio_labels.empty());
    EXPECT_FALSE(s().settings.use_audio_labels);

    learn_apply(state);
    EXPECT_FALSE(s().learn_dialog);
    const AudioChannelLabels labels{{"CAMA", {{"A01", "Boom L"}, {"A02", "Mix R"}}},
                                    {"Cam B", {{"A11", "Lav"}}}};
    // Only CAMB has a key that differs from its name, so only CAMB appears among the keys; its
    // labels are filed under the key "Cam B", trimmed from "Cam B ".
    const AudioCameraKeys keys{{"CAMB", "Cam B"}};
    EXPECT_EQ(s().settings.audio_labels, labels);
    EXPECT_EQ(s().settings.audio_camera_keys, keys);
    EXPECT_TRUE(s().settings.use_audio_labels);
    auto stored = saved("Show");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->audio_channel_labels, labels);
    EXPECT_EQ(stored->audio_camera_keys, keys);
    EXPECT_TRUE(stored->use_audio_labels);
    // current_project is "Show", so nothing is saved under _default.
    EXPECT_FALSE(saved("_default"));

    const auto names = planned_audio();
    const std::string a = "SHOW_CAMA_0315_10h00m00s";
    const std::string b = "SHOW_CAMB_0315_10h00m00s";
    EXPECT_EQ(names.at(a + " A01"), a + "_Lo_Boom L_A01.mxf");
    EXPECT_EQ(names.at(a + " A02"), a + "_Lo_Mix R_A02.mxf");
    // A package without a picture has no resolution marker.
    EXPECT_EQ(names.at("SHOW_CAMA_0315_11h00m00s A01"), "SHOW_CAMA_0315_11h00m00s_Boom L_A01.mxf");
    EXPECT_EQ(names.at(b + " A11"), b + "_Lo_Lav_A11.mxf");
    // A01 of CAMB got no label, so its name carries only the track identifier.
    EXPECT_EQ(names.at(b + " A01"), b + "_Lo_A01.mxf");

    // The plan's box turned off again: bare track identifiers.
    state.write()->settings.use_audio_labels = false;
    // The learned labels stay in the settings; only the flag decides whether names use them.
    EXPECT_EQ(planned_audio().at(a + " A01"), a + "_Lo_A01.mxf");
}

TEST_F(Learn, ReopeningShowsTheKeyAndItsLabelsAndApplyingUnchangedKeepsThem) {
    {
        auto w = state.write();
        w->settings.audio_camera_keys = {{"CAMB", "Cam B"}};
        // Labels stored under the camera itself are not the key's.
        w->settings.audio_labels = {{"Cam B", {{"A02", "Boom"}}}, {"CAMB", {{"A01", "Old"}}}};
    }
    open_learn_dialog(state);
    const LearnCamera& b = dialog().cameras[1];
    EXPECT_EQ(b.camera, "CAMB");
    // The dialog shows the stored key and, for its channels, the labels filed under that key: A02
    // gets "Boom", while A01 stays blank despite the CAMB entry.
    EXPECT_EQ(b.key, "Cam B");
    EXPECT_EQ(b.channels[0].label, "");
    EXPECT_EQ(b.channels[1].label, "Boom");

    learn_apply(state);
    EXPECT_EQ(s().settings.audio_camera_keys, (AudioCameraKeys{{"CAMB", "Cam B"}}));
    // The entry for a camera the dialog did not list is gone.
    EXPECT_EQ(s().settings.audio_labels, (AudioChannelLabels{{"Cam B", {{"A02", "Boom"}}}}));
    // With no current project set, Apply saves under _default.
    EXPECT_TRUE(saved("_default"));
}

TEST_F(Learn, ApplyTrimsKeysAndLabelsAndLetsTheLaterCameraWinAKey) {
    struct Case {
        const char* what;
        std::string key_a, label_a, key_b, label_b;
        AudioChannelLabels labels;
        AudioCameraKeys keys;
    };
    // In each case, CAMA gets key_a and a label on A01, and CAMB gets key_b and a label on A01. In
    // the last case both keys trim to "Cam" and CAMB is applied later, so it overwrites A01 with
    // "second". Both cameras appear among the keys because "Cam" differs from each name.
    const std::vector<Case> cases{
        {"blank key is the camera", "   ", "x", "CAMB", "", {{"CAMA", {{"A01", "x"}}}}, {}},
        {"label of spaces is none", "CAMA", "   ", "CAMB", "", {}, {}},
        {"spaces around a label go",
         "CAMA",
         " Boom L ",
         "CAMB",
         "",
         {{"CAMA", {{"A01", "Boom L"}}}},
         {}},
        {"same key: later camera wins",
         "Cam",
         "first",
         " Cam",
         "second",
         {{"Cam", {{"A01", "second"}}}},
         {{"CAMA", "Cam"}, {"CAMB", "Cam"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto w = state.write();
            // Entries for an unknown camera GONE are put back before each case; none of the
            // expected maps keep them.
            w->settings.audio_labels = {{"GONE", {{"A01", "x"}}}};
            w->settings.audio_camera_keys = {{"GONE", "x"}};
            w->settings.use_audio_labels = false;
        }
        open_learn_dialog(state);
        learn_camera_key(state, c.key_a);
        learn_channel_label(state, 0, c.label_a);
        learn_next_camera(state);
        learn_camera_key(state, c.key_b);
        learn_channel_label(state, 0, c.label_b);
        learn_set_use_labels(state, true);
        learn_apply(state);
        EXPECT_EQ(s().settings.audio_labels, c.labels);
        EXPECT_EQ(s().settings.audio_camera_keys, c.keys);
        EXPECT_TRUE(s().settings.use_audio_labels);
        auto stored = saved("_default");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->audio_channel_labels, c.labels);
        EXPECT_TRUE(stored->use_audio_labels);
    }
}

TEST_F(Learn, ALabelKeepsItsSpacesWhileTyped) {
    open_learn_dialog(state);
    // Each keystroke of "Boom L" arrives as the field's whole text.
    std::string typed;
    for (char c : std::string("Boom L")) {
        typed.push_back(c);
        learn_channel_label(state, 0, typed);
        EXPECT_EQ(dialog().cameras[0].channels[0].label, typed);
    }
    // The first camera has only two channels, so index 9 changes nothing.
    learn_channel_label(state, 9, "out of range");
    learn_camera_key(state, " Cam A ");
    EXPECT_EQ(dialog().cameras[0].key, " Cam A ");
    EXPECT_EQ(ids(dialog().cameras[0]), (std::vector<std::string>{"A01", "A02"}));
    EXPECT_EQ(dialog().cameras[0].channels[1].label, "");
}

TEST_F(Learn, SteppingStaysWithinTheCamerasAndCancelSavesNothing) {
    open_learn_dialog(state);
    // Stepping clamps: Previous at 0 stays at 0, and Next past the last of the two cameras stays
    // at 1.
    learn_prev_camera(state);
    EXPECT_EQ(dialog().index, 0u);
    learn_channel_label(state, 0, "Boom");
    learn_next_camera(state);
    learn_next_camera(state);
    EXPECT_EQ(dialog().index, 1u);
    learn_prev_camera(state);
    EXPECT_EQ(dialog().cameras[0].channels[0].label, "Boom");

    const Settings before = s().settings;
    close_learn_dialog(state);
    EXPECT_FALSE(s().learn_dialog);
    EXPECT_EQ(s().settings, before);
    EXPECT_FALSE(saved("_default"));
    // With the dialog closed the edits change nothing.
    learn_channel_label(state, 0, "x");
    learn_next_camera(state);
    learn_apply(state);
    EXPECT_FALSE(s().learn_dialog);
    EXPECT_EQ(s().settings, before);
}

TEST_F(Learn, OpensNothingWithoutAnAnalysedJobOrAnAudioCamera) {
    // No selection, a vanished job, a job still analysing: nothing changes.
    for (std::optional<state::JobId> selected : {std::optional<state::JobId>(), {99}}) {
        // First no selection at all, then an id that no job has.
        state.write()->selected_job = selected;
        open_learn_dialog(state);
        EXPECT_FALSE(s().learn_dialog);
    }
    state.write()->selected_job = 4;
    open_learn_dialog(state);
    ASSERT_TRUE(s().learn_dialog);
    {
        auto w = state.write();
        // A job with no analysis, standing for one that is still being analysed.
        Job analysing;
        analysing.sources = {dir.path()};
        analysing.id = 5;
        w->jobs.push_back(analysing);
        w->selected_job = 5;
    }
    open_learn_dialog(state);
    EXPECT_TRUE(s().learn_dialog);  // left as it was

    // Settings the engine refuses close the open dialog.
    state.write()->selected_job = 4;
    // An unknown slash_mode makes the engine refuse the settings, which closes the open dialog.
    state.write()->settings.slash_mode = "sideways";
    open_learn_dialog(state);
    EXPECT_FALSE(s().learn_dialog);

    // Picture files only: no camera to learn.
    state.write()->settings.slash_mode = "combine";
    // With "combine" accepted again, the dialog reopens.
    open_learn_dialog(state);
    ASSERT_TRUE(s().learn_dialog);
    {
        auto w = state.write();
        auto& files = w->job(4)->analysis->files;
        std::erase_if(files, [](const MxfFile& f) { return f.track.is_audio; });
    }
    open_learn_dialog(state);
    // No audio files are left, so there is no camera and the open dialog closes.
    EXPECT_FALSE(s().learn_dialog);
}

TEST(ChannelNumber, TheDigitsAfterTheLetter) {
    // The digits after the first character, with one optional leading '+', read as an unsigned
    // 32-bit value. Anything else, a missing number, or one above 4294967295 gives 0.
    const std::vector<std::pair<const char*, std::uint32_t>> cases{
        {"A01", 1},         {"A11", 11}, {"A100", 100}, {"A+7", 7},  {"A4294967295", 4294967295u},
        {"A4294967296", 0}, {"A", 0},    {"A+", 0},     {"A++1", 0}, {"A-1", 0},
        {"A1x", 0},         {"A 1", 0},  {"", 0},
    };
    for (const auto& [id, n] : cases) EXPECT_EQ(channel_number(id), n) << id;
}

}  // namespace
}  // namespace vesk::worker
