/*
 * Tests the audio-channel learn modal rendered from AppState::learn_dialog: the progress text and
 * bar, stepping between cameras while keeping what was typed for each, and the use-labels box and
 * Apply reaching the settings. It also checks that Cancel closes without saving while the backdrop
 * does nothing. In the whole window, the header's Learn button takes over from the project chooser
 * or the incomplete-package warning and hands back to it on Cancel.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/components/learn_dialog.hpp"
#include "tests/app/components_harness.hpp"
#include "tests/app/dialog_harness.hpp"
#include "tests/common/mxf_packages.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk::learn_dialog {
namespace {

using state::LearnCamera;
using state::LearnDialog;
using testing::DialogHarness;

LearnCamera camera(std::string name, std::vector<std::string> ids) {
    // The camera's name doubles as its key, and each channel starts with an empty label.
    LearnCamera c{name, name, {}};
    for (auto& id : ids) c.channels.push_back({std::move(id), ""});
    return c;
}

AppState open_on(std::vector<LearnCamera> cameras) {
    AppState s;
    // Opens on the first camera with the use-labels box unchecked.
    s.learn_dialog = LearnDialog{std::move(cameras), 0, false};
    return s;
}

class LearnDialogModalTest : public ::testing::Test {
  protected:
    const ui::Node* button(DialogHarness& d, std::string_view text) { return d.rt.by_text(text); }
    // Dereferences the found node, so the button must be on screen.
    bool disabled(DialogHarness& d, std::string_view text) { return button(d, text)->disabled; }
    // The text inputs: the camera identifier, then one per channel row.
    std::vector<const ui::Node*> fields(DialogHarness& d) {
        // The input is each element's second child; at() throws if the markup has fewer children.
        std::vector<const ui::Node*> out{&d.rt.by_class("learn-field")->children.at(1)};
        for (const ui::Node* row : d.rt.all_by_class("learn-channel-row"))
            out.push_back(&row->children.at(1));
        return out;
    }

    testing::TempDir dir;
    // Declared after dir, so the directory exists when VESK_MEMORY_DB is pointed at a store file
    // inside it for the fixture's life.
    testing::EnvGuard db{"VESK_MEMORY_DB", (dir / "vesk.db").string()};
};

TEST(ProgressPercent, ShortestFloatTextOfTheShare) {
    const struct {
        std::size_t index, count;
        const char* text;
    } cases[] = {
        {0, 1, "100"},       {0, 2, "50"},       {2, 3, "100"},
        {0, 3, "33.333336"}, {1, 3, "66.66667"}, {0, 0, "100"},
    };
    // The share is (index + 1) / count computed in float, then times 100: 0 of 3 gives 33.333336
    // and 1 of 3 gives 66.66667, printed at their shortest. A count of 0 gives 100.
    for (const auto& c : cases)
        EXPECT_EQ(progress_percent(c.index, c.count), c.text) << c.index << " of " << c.count;
}

TEST_F(LearnDialogModalTest, OneCameraIsTheLastAtOnce) {
    DialogHarness d(open_on({camera("CAMA", {"A01", "A02"})}), LearnDialogModal);
    EXPECT_EQ(d.text_of("modal-title"), "Learn audio channels");
    EXPECT_EQ(d.text_of("modal-learn-progress-label"), "Camera 1 of 1");
    EXPECT_EQ(*d.rt.by_class("modal-learn-progress-fill")->attribute("style"), "width: 100%");
    EXPECT_EQ(d.text_of("learn-hint"), "Auto-detected: CAMA");
    EXPECT_EQ(d.texts_of("learn-channel-id"), (std::vector<std::string>{"A01", "A02"}));
    EXPECT_EQ(*fields(d)[1]->attribute("placeholder"), "e.g. MixL");
    EXPECT_TRUE(disabled(d, "Previous"));
    EXPECT_NE(button(d, "Apply"), nullptr);
    // The last camera offers Apply in place of Next camera, and the first camera has Previous
    // disabled.
    EXPECT_EQ(button(d, "Next camera"), nullptr);
}

TEST_F(LearnDialogModalTest, StepsThroughTheCamerasKeepingWhatWasTyped) {
    DialogHarness d(open_on({camera("CAMA", {"A01"}), camera("CAMB", {"A01", "A02"})}),
                    LearnDialogModal);
    EXPECT_EQ(*d.rt.by_class("modal-learn-progress-fill")->attribute("style"), "width: 50%");
    EXPECT_TRUE(disabled(d, "Previous"));
    EXPECT_EQ(button(d, "Apply"), nullptr);

    // Keystroke by keystroke, as the page sends the field's text: the space stays.
    for (const char* typed : {"B", "Boom", "Boom ", "Boom L"}) {
        // Each keystroke sends the field's whole text, and the value read back must match it
        // untrimmed.
        d.rt.input(fields(d)[1], typed);
        EXPECT_EQ(*fields(d)[1]->value, typed);
    }
    d.rt.input(fields(d)[0], "Cam A ");
    d.rt.click(button(d, "Next camera"));

    EXPECT_EQ(d.text_of("modal-learn-progress-label"), "Camera 2 of 2");
    EXPECT_EQ(d.text_of("learn-hint"), "Auto-detected: CAMB");
    // The second camera starts from its own name as key and an empty label, not from what was
    // typed on the first.
    EXPECT_EQ(*fields(d)[0]->value, "CAMB");
    EXPECT_EQ(*fields(d)[1]->value, "");
    EXPECT_FALSE(disabled(d, "Previous"));
    EXPECT_NE(button(d, "Apply"), nullptr);

    d.rt.click(button(d, "Previous"));
    // Previous brings back both texts exactly as typed, trailing space included.
    EXPECT_EQ(*fields(d)[0]->value, "Cam A ");
    EXPECT_EQ(*fields(d)[1]->value, "Boom L");
}

TEST_F(LearnDialogModalTest, TheBoxAndApplyReachTheSettings) {
    DialogHarness d(open_on({camera("CAMA", {"A01"})}), LearnDialogModal);
    // The checkbox is the first child of the learn-toggle element.
    const ui::Node* box = d.rt.by_class("learn-toggle")->children.data();
    EXPECT_FALSE(*box->checked);
    EXPECT_EQ(d.text_of("learn-toggle"), "Use learned labels in filenames");
    d.rt.toggle(box, true);
    EXPECT_TRUE(*d.rt.by_class("learn-toggle")->children[0].checked);
    d.rt.input(fields(d)[1], " Boom L ");
    d.rt.click(button(d, "Apply"));

    EXPECT_FALSE(d.shown());
    EXPECT_TRUE(d.state.read().settings.use_audio_labels);
    // Apply trims " Boom L " to "Boom L" and files it under camera CAMA and channel A01.
    EXPECT_EQ(d.state.read().settings.audio_labels,
              (AudioChannelLabels{{"CAMA", {{"A01", "Boom L"}}}}));
}

TEST_F(LearnDialogModalTest, CancelClosesWithoutSavingAndTheBackdropDoesNothing) {
    DialogHarness d(open_on({camera("CAMA", {"A01"})}), LearnDialogModal);
    const Settings before = d.state.read().settings;
    d.rt.input(fields(d)[1], "Boom");
    // click returns false on the backdrop, and the modal stays up.
    EXPECT_FALSE(d.rt.click(d.rt.by_class("modal-overlay")));
    EXPECT_TRUE(d.shown());
    d.rt.click(button(d, "Cancel"));
    EXPECT_FALSE(d.shown());
    EXPECT_EQ(d.rt.by_class("modal"), nullptr);
    EXPECT_EQ(d.state.read().settings, before);
}

// In the window: the header's Learn opens the dialog on the selected job, and while it is open
// the project chooser and the incomplete-package warning wait.
TEST(LearnMounting, TheHeaderOpensItAndItHoldsTheChooserAndTheWarningBack) {
    struct Case {
        const char* waiting;
        void (*open)(AppState&);
    };
    const Case cases[] = {
        {"Project", [](AppState& s) { s.project_dialog = worker::fresh_project_dialog(); }},
        {"Incomplete packages",
         [](AppState& s) {
             // Each case opens a dialog that must wait while Learn is open.
             s.essence_dialog = state::EssenceDialog{0, {}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waiting);
        testing::AppHarness h;
        // The package name carries CAMA, which is what the learn hint later reports.
        testing::packages::write_package(h.dir.path() / "card", "cam", "SHOW_CAMA_0315_10h00m00s",
                                         std::nullopt, 10);
        h.edit([&](AppState& s) {
            Job j;
            j.id = 0;
            j.sources = {h.dir.path() / "card"};
            j.state = JobState::Ready();
            j.analysis = pipeline::analyze({h.dir.path() / "card"}, {});
            j.essence_gaps = {{"A003", "HiRes", 2, 3}};
            s.jobs.push_back(std::move(j));
            s.selected_job = 0;
            c.open(s);
        });
        EXPECT_EQ(testing::texts(h.rt, "modal-title"), std::vector<std::string>{c.waiting});

        const ui::Node* learn = nullptr;
        // If several header buttons end in Learn, the last one found is kept.
        for (const ui::Node* b : h.rt.all_by_class("header-btn"))
            if (b->text_content().ends_with("Learn")) learn = b;
        ASSERT_NE(learn, nullptr);
        h.rt.click(learn);
        EXPECT_EQ(testing::texts(h.rt, "modal-title"),
                  std::vector<std::string>{"Learn audio channels"});
        EXPECT_EQ(testing::texts(h.rt, "learn-hint"),
                  std::vector<std::string>{"Auto-detected: CAMA"});

        h.rt.click(h.rt.by_text("Cancel"));
        // Cancel hands the screen back to the dialog that was waiting.
        EXPECT_EQ(testing::texts(h.rt, "modal-title"), std::vector<std::string>{c.waiting});
    }
}

}  // namespace
}  // namespace vesk::learn_dialog
