// The root component: header, mounting of dialogs, status bar and style text.
#include <gtest/gtest.h>

#include <string>

#include "tests/app/components_harness.hpp"

namespace vesk {
namespace {

using testing::AppHarness;
using testing::texts;

// Builds a job whose single source path comes from the id, e.g. id 7 gives "/media/card7".
// `analysed` sets an empty pipeline::Analysis, and the header cases below turn it on and off.
Job job_with(std::uint64_t id, JobState st, bool analysed) {
    Job j;
    j.id = id;
    j.sources = {"/media/card" + std::to_string(id)};
    j.state = std::move(st);
    if (analysed) j.analysis = pipeline::Analysis{};
    return j;
}

// Collects the disabled flag of each child of the first "header-actions" element, in child order;
// the cases below read the three entries as Wizard, Learn and about. The result of by_class is
// dereferenced without a check, so the header must already be rendered.
std::vector<bool> header_disabled(const ui::TestRuntime& rt) {
    std::vector<bool> out;
    // The header's own buttons: the settings bar has a header-styled button too.
    for (const ui::Node& b : rt.by_class("header-actions")->children) out.push_back(b.disabled);
    return out;
}

// A fresh harness has no jobs, so this checks the start state: brand texts, the project label and
// its tooltip, and which header buttons are disabled.
TEST(AppHeader, BrandProjectAndButtonsOnEmptyStart) {
    AppHarness h;
    EXPECT_EQ(texts(h.rt, "brand-dalvo"), std::vector<std::string>{"Dalvo"});
    EXPECT_EQ(texts(h.rt, "brand-app"), std::vector<std::string>{"Vesk"});
    const ui::Node* project = h.rt.by_class("project-display");
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(project->children.front().text, "Default");
    EXPECT_EQ(*project->attribute("title"), "Switch project");
    // With no job at all, Wizard and Learn are disabled and only the third button is enabled.
    EXPECT_EQ(header_disabled(h.rt), (std::vector<bool>{true, true, false}));
    // Only the data-URL prefix of the first img element is compared, not the image itself.
    EXPECT_TRUE(
        h.rt.by_tag("img")->attribute("src")->starts_with("data:image/png;base64,iVBORw0KGgo"));
}

TEST(AppHeader, WizardAndLearnFollowTheSelectedJob) {
    struct Case {
        const char* name;
        JobState st;
        bool analysed;
        bool selected;
        const char* mode;
        std::vector<bool> disabled;  // Wizard, Learn, about
    };
    // Read across the cases, Wizard is enabled only for a selected, analysed, Ready job in
    // "variables" mode. "package_name" mode leaves only Learn enabled. A Ready job that is not
    // selected, an analysing job and a Done job leave both disabled.
    const Case cases[] = {
        {"analysing job", JobState::Analyzing(1, 4), false, true, "variables", {true, true, false}},
        {"ready, package-name mode",
         JobState::Ready(),
         true,
         true,
         "package_name",
         {true, false, false}},
        {"ready, variables mode",
         JobState::Ready(),
         true,
         true,
         "variables",
         {false, false, false}},
        {"ready but not selected",
         JobState::Ready(),
         true,
         false,
         "variables",
         {true, true, false}},
        {"done job", JobState::Done(), true, true, "variables", {true, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own harness, so the job and settings from one case cannot carry into
        // the next.
        AppHarness h;
        h.edit([&](AppState& s) {
            s.jobs.push_back(job_with(7, c.st, c.analysed));
            if (c.selected) s.selected_job = 7;
            s.settings.mode = c.mode;
        });
        EXPECT_EQ(header_disabled(h.rt), c.disabled);
    }
}

TEST(AppHeader, ProjectLabel) {
    AppHarness h;
    // "_default" is shown as "Default", while any other project name, such as "Show 7", is shown
    // as stored.
    h.edit([](AppState& s) { s.current_project = "_default"; });
    EXPECT_EQ(h.rt.by_class("project-display")->children.front().text, "Default");
    h.edit([](AppState& s) { s.current_project = "Show 7"; });
    EXPECT_EQ(h.rt.by_class("project-display")->children.front().text, "Show 7");
}

TEST(AppStatusBar, YearIsUtcAndFollowsNewYear) {
    // status_text is first checked on its own: one second before midnight UTC on 31 December still
    // yields 2026, and the first second of 1 January yields 2027.
    EXPECT_EQ(status_text(testing::utc(2026, 12, 31, 23, 59, 59)), "© 2026 Dalvo Media Tools");
    EXPECT_EQ(status_text(testing::utc(2027, 1, 1)), "© 2027 Dalvo Media Tools");

    AppHarness h(testing::utc(2026, 12, 31, 23, 59, 59));
    EXPECT_EQ(texts(h.rt, "status-bar"), std::vector<std::string>{"© 2026 Dalvo Media Tools"});
    // set_now only moves the harness clock. The one-second advance then ticks the runtime's
    // timers, and after that the bar shows 2027.
    h.set_now(testing::utc(2027, 1, 1, 0, 0, 0));
    h.rt.advance(std::chrono::seconds(1));
    EXPECT_EQ(texts(h.rt, "status-bar"), std::vector<std::string>{"© 2027 Dalvo Media Tools"});
    // Ticks within the same year render nothing.
    auto renders = h.rt.runtime().renders();
    // The render count is compared across five seconds of ticks that all fall in 2027.
    h.rt.advance(std::chrono::seconds(5));
    EXPECT_EQ(h.rt.runtime().renders(), renders);
}

TEST(AppModals, RollbackDialogIsMountedWhileItsRecordExists) {
    AppHarness h;
    EXPECT_EQ(h.rt.by_class("modal-overlay"), nullptr);
    // The overlay is absent until rollback_dialog is set. The point's fields are a time, an
    // operation, the original and current names, and two counts.
    h.edit([](AppState& s) {
        s.jobs.push_back(job_with(0, JobState::RollbackFound(), false));
        state::RollbackFolderView view;
        view.selected = 0;
        view.folder = "/media/card0";
        view.points.push_back({"2026-01-02T03:04:05Z", "move", "a.mxf", "b.mxf", 1, 1});
        s.rollback_dialog = state::RollbackDialog{{view}, {}, 0};
    });
    ASSERT_NE(h.rt.by_class("modal-overlay"), nullptr);
    EXPECT_NE(h.rt.by_text("Vesk rename history found"), nullptr);
}

TEST(AppStyle, FontFacesThenTheStyleSheet) {
    AppHarness h;
    // The icon-font sheet comes first, then AppStyle's text.
    std::vector<const ui::Node*> styles;
    for (const auto& child : h.rt.tree().children)
        if (child.tag == "style") styles.push_back(&child);
    ASSERT_EQ(styles.size(), 2u);
    EXPECT_NE(styles[0]->text_content().find("font-family: 'Material Icons Outlined'"),
              std::string::npos);
    std::string text = styles[1]->text_content();
    // lines_end is the position of the second newline. first runs up to the first newline, second
    // is the text between the two, and sheet is everything after them. For example, "A\nB\nC"
    // gives first "A", second "B" and sheet "C".
    auto lines_end = text.find('\n', text.find('\n') + 1);
    std::string first = text.substr(0, text.find('\n'));
    std::string second = text.substr(first.size() + 1, lines_end - first.size() - 1);
    EXPECT_TRUE(
        first.starts_with("@font-face { font-family: 'Outfit'; font-style: normal; "
                          "font-weight: 100 900; font-display: swap; src: "
                          "url(data:font/woff2;base64,d09GMg"));
    EXPECT_TRUE(
        first.ends_with("format('woff2'); unicode-range: U+0000-00FF, U+0131, U+0152-0153, "
                        "U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, U+0308, U+0329, "
                        "U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, "
                        "U+FEFF, U+FFFD; }"));
    EXPECT_TRUE(second.ends_with("U+2C60-2C7F, U+A720-A7FF; }"));
    std::string sheet = text.substr(lines_end + 1);
    EXPECT_TRUE(sheet.starts_with("/* Vesk application style sheet"));
    // Checks for the rule that turns off pointer events on every descendant of the dropzone.
    EXPECT_NE(sheet.find(".dropzone * { pointer-events: none; }"), std::string::npos);
}

// window_config supplies the title, the default and minimum window sizes, and the icon bytes.
TEST(AppWindow, Configuration) {
    auto c = window_config();
    EXPECT_EQ(c.title, "Dalvo | Vesk");
    EXPECT_EQ(std::pair(c.width, c.height), std::pair(1440, 900));
    EXPECT_EQ(std::pair(c.min_width, c.min_height), std::pair(1100, 700));
    // The embedded PNG is our 510 by 510 icon.
    ASSERT_GT(c.icon_png.size(), 24u);
    EXPECT_EQ(c.icon_png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    // Reads four bytes as a big-endian unsigned value, e.g. 00 00 01 FE gives 510.
    auto be32 = [&](std::size_t at) {
        auto b = [&](std::size_t i) { return static_cast<unsigned char>(c.icon_png[at + i]); };
        return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    };
    // In a PNG, the 8-byte signature is followed by the IHDR chunk's 4-byte length and 4-byte
    // type. The width therefore sits at offset 16 and the height at offset 20.
    EXPECT_EQ(be32(16), 510u);
    EXPECT_EQ(be32(20), 510u);
}

}  // namespace
}  // namespace vesk
