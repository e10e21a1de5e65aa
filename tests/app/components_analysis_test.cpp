// The Analysis column: settings bar, plan cards, banners, the Process gate and the run it starts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/worker.hpp"
#include "engine/rollback.hpp"
#include "tests/app/components_harness.hpp"
#include "tests/common/media_file.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::AppHarness;
using testing::clip;
using testing::texts;

// A dropped folder of `packages` clips, analysed and selected.
std::uint64_t ready_job(AppHarness& h, const std::string& folder,
                        const std::vector<std::string>& packages) {
    for (std::size_t i = 0; i < packages.size(); ++i)
        clip(h.dir, fs::path(folder) / fmt::format("C{:04}_V01.{:08x}.mxf", i, 0x100 + i),
             packages[i]);
    h.rt.drop(h.rt.by_class("dropzone"), {h.dir / folder});
    std::uint64_t id = *h.state().read().selected_job;
    EXPECT_TRUE(h.settle([&] { return h.job(id).state.is(JobState::Kind::Ready); }));
    return id;
}

const ui::Node* process_button(const ui::TestRuntime& rt) {
    return rt.by_text("Process");
}

std::string reason(const ui::TestRuntime& rt) {
    const ui::Node* bar = rt.by_class("action-bar");
    if (!bar || bar->children.size() < 2) return "";
    return bar->children.front().text_content();
}

TEST(AnalysisColumn, NothingSelected) {
    AppHarness h;
    EXPECT_EQ(texts(h.rt, "analysis-empty").back(),
              "Nothing to analyse yet.\nDrop a folder in the Jobs column — its package groups and "
              "proposed new names will appear here.");
    EXPECT_EQ(h.rt.by_class("settings-bar"), nullptr);
    EXPECT_EQ(h.rt.by_class("action-bar"), nullptr);
    // A selected id that matches no job shows the same.
    h.edit([](AppState& s) { s.selected_job = 42; });
    EXPECT_EQ(h.rt.by_class("settings-bar"), nullptr);
}

TEST(AnalysisColumn, ReadyJobShowsItsGroupsAndProcessRenamesInPlace) {
    AppHarness h;
    auto id = ready_job(h, "card", {"SHOW_A_240115_10h20m30s-01", "SHOW_A_240115_10h20m30s-02"});
    EXPECT_EQ(
        texts(h.rt, "package-name"),
        (std::vector<std::string>{"SHOW_A_240115_10h20m30s-01", "SHOW_A_240115_10h20m30s-02"}));
    auto rows = h.rt.all_by_class("rename-row");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->children[0].text_content(), "V01");
    EXPECT_EQ(rows[0]->children[1].text_content(), "C0000_V01.00000100.mxf");
    EXPECT_EQ(rows[0]->children[2].text_content(), "→");
    std::string new_name = rows[0]->children[3].text_content();
    EXPECT_TRUE(new_name.starts_with("SHOW_A_240115_10h20m30s-01")) << new_name;
    EXPECT_EQ(reason(h.rt), "");
    ASSERT_FALSE(process_button(h.rt)->disabled);

    // A double click starts one run: the second finds the job no longer Ready.
    h.rt.click(process_button(h.rt));
    h.rt.click(process_button(h.rt));
    EXPECT_TRUE(h.job(id).state.is(JobState::Kind::Processing));
    EXPECT_EQ(reason(h.rt), "job is not ready");
    ASSERT_TRUE(h.settle([&] { return h.job(id).state.is(JobState::Kind::Done); }));
    EXPECT_TRUE(fs::exists(h.dir / "card" / new_name));
    auto history = rollback::load_history(h.dir / "card");
    ASSERT_TRUE(history.ok());
    EXPECT_EQ(history->runs.size(), 1u);
    // Done keeps the analysis: cards without conflict marks, Process disabled.
    EXPECT_EQ(h.rt.all_by_class("rename-row").size(), 2u);
    EXPECT_EQ(reason(h.rt), "job is not ready");
}

TEST(AnalysisColumn, ConflictsMarkRowsAndBlockProcess) {
    AppHarness h;
    // Two files of one package and track: both resolve to the same target.
    ready_job(h, "dup", {"SHOW_A_240115_10h20m30s-01", "SHOW_A_240115_10h20m30s-01"});
    auto rows = h.rt.all_by_class("rename-row");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto* r : rows) EXPECT_EQ(*r->attribute("class"), "rename-row conflict");
    const ui::Node* banner = h.rt.by_class("banner");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(*banner->attribute("class"), "banner amber");
    EXPECT_EQ(banner->children[0].text_content(), "Naming conflicts — resolve before processing");
    EXPECT_EQ(reason(h.rt), "naming conflicts must be resolved");
    EXPECT_TRUE(process_button(h.rt)->disabled);
}

// The rows marked as conflicts, and whether Process is open.
struct Conflicts {
    std::size_t marked = 0;
    bool process_enabled = false;
    bool operator==(const Conflicts&) const = default;
};

Conflicts conflicts(const ui::TestRuntime& rt) {
    return {rt.all_by_class("conflict").size(), !process_button(rt)->disabled};
}

TEST(AnalysisColumn, AnotherJobsRunIntoTheSameFolderShowsItsConflicts) {
    AppHarness h;
    // Two jobs of one folder, both Ready; the user went back to the first while the second ran.
    auto a = ready_job(h, "card", {"SHOW_A_240115_10h20m30s-01", "SHOW_A_240115_10h20m30s-02"});
    h.rt.drop(h.rt.by_class("dropzone"), {h.dir / "card"});
    auto b = *h.state().read().selected_job;
    ASSERT_TRUE(h.settle([&] { return h.job(b).state.is(JobState::Kind::Ready); }));
    h.edit([&](AppState& s) { s.selected_job = a; });
    EXPECT_EQ(conflicts(h.rt), (Conflicts{0, true}));

    const AppState& now = h.state().read();
    auto plan = worker::build_job_plan(h.job(b).analysis->files, now.settings, {});
    ASSERT_TRUE(plan && plan->conflicts.empty());
    h.edit([&](AppState& s) { s.job(b)->state = JobState::Processing(0, 2); });
    worker::start_processing(h.sender(), b, plan->items, "move", h.dir / "card");
    ASSERT_TRUE(h.settle([&] { return h.job(b).state.is(JobState::Kind::Done); }));
    // The first job's files now carry the names it would give them.
    EXPECT_EQ(conflicts(h.rt), (Conflicts{2, false}));
    EXPECT_EQ(reason(h.rt), "naming conflicts must be resolved");
    EXPECT_EQ(h.rt.by_class("amber")->children[0].text_content(),
              "Naming conflicts — resolve before processing");
}

TEST(AnalysisColumn, FilesChangedBehindTheWindowShowWhenItComesBack) {
    AppHarness h;
    ready_job(h, "card", {"SHOW_A_240115_10h20m30s-01"});
    const std::string target = h.rt.by_class("new-name")->text_content();
    const ui::Node* root = h.rt.by_class("vesk-root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(conflicts(h.rt), (Conflicts{0, true}));

    // Another program takes the planned name; the window learns it when it is in front again.
    h.dir.write(fs::path("card") / target, "someone else's file");
    h.rt.fire(root, ui::Event{.type = "windowfocus"});
    h.settle();
    EXPECT_EQ(conflicts(h.rt), (Conflicts{1, false}));
    EXPECT_EQ(texts(h.rt, "amber").size(), 1u);

    // And the reverse: the colliding file removed, the marks and the block go.
    fs::remove(h.dir / "card" / target);
    EXPECT_EQ(conflicts(h.rt), (Conflicts{1, false}));
    h.rt.fire(h.rt.by_class("vesk-root"), ui::Event{.type = "windowfocus"});
    h.settle();
    EXPECT_EQ(conflicts(h.rt), (Conflicts{0, true}));
    EXPECT_TRUE(texts(h.rt, "amber").empty());
}

TEST(AnalysisColumn, AProcessThatFindsConflictsShowsThemInsteadOfDoingNothing) {
    AppHarness h;
    auto id = ready_job(h, "card", {"SHOW_A_240115_10h20m30s-01"});
    const std::string target = h.rt.by_class("new-name")->text_content();
    h.dir.write(fs::path("card") / target, "someone else's file");
    ASSERT_FALSE(process_button(h.rt)->disabled);

    // The run's own check turns it down before it touches anything, and the plan is checked
    // again so that the conflict shows.
    h.rt.click(process_button(h.rt));
    ASSERT_TRUE(h.settle([&] { return h.job(id).state == JobState::Ready(); }));
    EXPECT_FALSE(fs::exists(h.dir / "card" / "rollback.vesk"));
    EXPECT_EQ(conflicts(h.rt), (Conflicts{1, false}));
    EXPECT_EQ(reason(h.rt), "naming conflicts must be resolved");
    EXPECT_EQ(texts(h.rt, "amber").front(),
              "Naming conflicts — resolve before processing"
              "target exists: " +
                  (h.dir / "card" / target).string());
}

TEST(AnalysisColumn, GateReasons) {
    struct Case {
        const char* name;
        std::function<void(AppState&)> change;
        std::string reason;
    };
    const Case cases[] = {
        {"analysing, no analysis yet",
         [](AppState& s) {
             s.jobs[0].analysis.reset();
             s.jobs[0].state = JobState::Analyzing(0, 1);
         },
         "analyzing 0/1"},
        {"failed analysis",
         [](AppState& s) {
             s.jobs[0].analysis.reset();
             s.jobs[0].state = JobState::Failed("boom");
         },
         "failed: boom"},
        {"looking for its history",
         [](AppState& s) {
             s.jobs[0].analysis.reset();
             s.jobs[0].state = JobState::LookingForHistory();
         },
         "looking for rollback file"},
        {"its question open",
         [](AppState& s) {
             s.jobs[0].analysis.reset();
             s.jobs[0].state = JobState::RollbackFound();
         },
         "rollback file found"},
        {"analysis waiting for a reader",
         [](AppState& s) {
             s.jobs[0].analysis.reset();
             s.jobs[0].state = JobState::Analyzing(0, 0);
             s.jobs[0].waiting_for_reader = true;
         },
         "waiting: folders that do not answer hold every reader"},
        {"done", [](AppState& s) { s.jobs[0].state = JobState::Done(); }, "job is not ready"},
        {"no destination", [](AppState& s) { s.settings.in_place = false; }, "no usable MXF files"},
        {"analysis without files",
         [](AppState& s) {
             // As the reducer stores a new analysis.
             s.jobs[0].analysis = pipeline::Analysis{};
             ++s.jobs[0].analysis_serial;
         },
         "no usable MXF files"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        ready_job(h, "card", {"SHOW_A_240115_10h20m30s-01"});
        h.edit(c.change);
        EXPECT_EQ(reason(h.rt), c.reason);
        EXPECT_TRUE(process_button(h.rt)->disabled);
    }
}

TEST(AnalysisColumn, NoDestinationShowsTheDestinationError) {
    AppHarness h;
    ready_job(h, "card", {"SHOW_A_240115_10h20m30s-01"});
    h.edit([](AppState& s) { s.settings.in_place = false; });
    EXPECT_NE(h.rt.by_text("Choose destination…"), nullptr);
    const ui::Node* banner = h.rt.by_class("banner");
    ASSERT_NE(banner, nullptr);
    EXPECT_NE(banner->text_content().find("Destination required unless in-place"),
              std::string::npos);
    EXPECT_EQ(h.rt.all_by_class("group-card").size(), 0u);

    // A chosen destination is shown, kept in the state and never saved.
    fs::create_directories(h.dir / "out");
    h.rt.answer_folders({h.dir / "out"});
    h.rt.click(h.rt.by_text("Choose destination…"));
    h.settle();
    EXPECT_NE(h.rt.by_text("Dest: " + (h.dir / "out").string()), nullptr);
    EXPECT_EQ(reason(h.rt), "");
    EXPECT_EQ(worker::initial_state().settings.output_folder, std::nullopt);
}

TEST(AnalysisColumn, BannersListTenLinesAndCountAll) {
    AppHarness h;
    h.edit([](AppState& s) {
        Job j;
        j.id = 0;
        j.sources = {"/m/card"};
        j.state = JobState::Ready();
        j.analysis = pipeline::Analysis{};
        for (int i = 0; i < 12; ++i)
            j.analysis->failures.push_back({fmt::format("/m/card/f{}.mxf", i), "bad header"});
        s.jobs.push_back(j);
        s.selected_job = 0;
    });
    const ui::Node* banner = h.rt.by_class("banner");
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(*banner->attribute("class"), "banner red");
    EXPECT_EQ(banner->children[0].text_content(), "12 file(s) failed metadata extraction");
    EXPECT_EQ(banner->children[1].children.size(), 10u);
    EXPECT_EQ(banner->children[1].children[0].text_content(), "/m/card/f0.mxf: bad header");
}

// A long plan: only the cards and rows near the view are in the page, the rest stands in gaps
// that count its lines; the page's report of the lines in view brings any of them in.
TEST(AnalysisColumn, LongPlanShowsTheLinesNearTheView) {
    AppHarness h;
    constexpr std::size_t kPackages = 400;  // a card and one row each: 800 lines
    h.edit([&](AppState& s) {
        Job j;
        j.id = 0;
        j.sources = {"/m/card"};
        j.state = JobState::Ready();
        j.analysis = pipeline::Analysis{};
        for (std::size_t i = 0; i < kPackages; ++i)
            j.analysis->files.push_back(
                testing::media_file(fmt::format("/m/card/C{:04}_V01.mxf", i),
                                    fmt::format("SHOW_A_240115_10h20m30s-{:04}", i)));
        j.analysis_serial = 1;
        s.jobs.push_back(j);
        s.selected_job = 0;
        s.settings.in_place = true;
    });
    const std::size_t lines = 2 * kPackages;
    // The analysis column's body: the list scrolls in it.
    auto list = [&] {
        for (const ui::Node* body : h.rt.all_by_class("column-body"))
            if (body->attribute("data-window")) return body;
        throw std::runtime_error("no windowed list");
    };
    // Every line is in the page or counted by exactly one gap, in order.
    auto layout = [&] {
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // [from, from + count)
        std::vector<std::string> packages;
        std::function<void(const ui::Node&)> walk = [&](const ui::Node& n) {
            if (auto* line = n.attribute("data-line"))
                spans.emplace_back(std::stoul(*line), std::stoul(*line) + 1);
            if (auto* from = n.attribute("data-from"))
                spans.emplace_back(std::stoul(*from),
                                   std::stoul(*from) + std::stoul(*n.attribute("data-count")));
            if (n.has_class("package-name")) packages.push_back(n.text_content());
            for (const auto& c : n.children) walk(c);
        };
        walk(*list());
        std::size_t next = 0;
        for (const auto& [from, to] : spans) {
            EXPECT_EQ(from, next);
            next = to;
        }
        EXPECT_EQ(next, lines);
        return packages;
    };
    auto first_shown = layout();
    ASSERT_FALSE(first_shown.empty());
    EXPECT_EQ(first_shown.front(), "SHOW_A_240115_10h20m30s-0000");
    EXPECT_LT(h.rt.all_by_class("rename-row").size(), 100u);

    const ui::Node* body = list();
    auto report = [&](const std::string& value) {
        ui::Event e;
        e.type = "scroll";
        e.value = value;
        h.rt.fire(list(), e);
    };
    // Reports that cannot be lines in view change nothing.
    const auto batches = h.rt.batches().size();
    for (const char* bad : {"", "12", "9 3", "1 99999", "-1 4", "1 2 3", "a b"}) report(bad);
    EXPECT_EQ(h.rt.batches().size(), batches);
    ASSERT_EQ(list(), body);

    // Scrolled to the middle and to the end: the lines in view are there, and every package can
    // be reached this way, in order.
    report("500 520");
    auto middle = layout();
    EXPECT_NE(std::find(middle.begin(), middle.end(), "SHOW_A_240115_10h20m30s-0250"),
              middle.end());
    EXPECT_EQ(std::find(middle.begin(), middle.end(), "SHOW_A_240115_10h20m30s-0000"),
              middle.end());
    std::vector<std::string> seen;
    for (std::size_t top = 0; top < lines; top += 40) {
        report(fmt::format("{} {}", top, std::min(lines - 1, top + 39)));
        for (const auto& p : layout())
            if (seen.empty() || p > seen.back()) seen.push_back(p);
    }
    ASSERT_EQ(seen.size(), kPackages);
    EXPECT_EQ(seen.back(), "SHOW_A_240115_10h20m30s-0399");
    // The rows in the page carry the plan's names.
    for (const ui::Node* row : h.rt.all_by_class("rename-row"))
        EXPECT_TRUE(row->children[3].text_content().starts_with("SHOW_A_240115_"))
            << row->children[3].text_content();
}

TEST(AnalysisColumn, SettingsBarFollowsTheModeAndSavesEveryEdit) {
    AppHarness h;
    ready_job(h, "card", {"SHOW_A_240115_10h20m30s-01"});
    auto labels = [&] {
        std::vector<std::string> out;
        for (const auto& c : h.rt.by_class("settings-bar")->children) {
            if (c.children.empty()) {  // the destination button
                out.push_back(c.text_content());
                continue;
            }
            const ui::Node& first = c.children.front();
            out.push_back(first.kind == ui::Node::Kind::Text ? first.text : c.children.back().text);
        }
        return out;
    };
    EXPECT_EQ(labels(),
              (std::vector<std::string>{"Naming", "_Hi/_Lo marker", "'/' in name", "Separator",
                                        "Use learned audio labels", "Rename in place"}));
    h.rt.change(&h.rt.by_class("settings-bar")->children[0].children[1], "variables");
    EXPECT_EQ(labels(), (std::vector<std::string>{"Naming", "Pattern", "Prefix", "_Hi/_Lo marker",
                                                  "Use learned audio labels", "Rename in place"}));
    // One keystroke in Prefix re-plans and saves.
    const ui::Node* prefix = &h.rt.by_class("settings-bar")->children[2].children[1];
    h.rt.input(prefix, "X");
    EXPECT_EQ(h.state().read().settings.prefix, "X");
    EXPECT_EQ(worker::initial_state().settings.prefix, "X");
    EXPECT_EQ(worker::initial_state().settings.mode, "variables");
    // Unticking "Rename in place" shows Operation and the destination button.
    const ui::Node* in_place = &h.rt.by_class("settings-bar")->children[5].children[0];
    h.rt.toggle(in_place, false);
    EXPECT_FALSE(worker::initial_state().settings.in_place);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Naming", "Pattern", "Prefix", "_Hi/_Lo marker",
                                                  "Use learned audio labels", "Rename in place",
                                                  "Operation", "Choose destination…"}));
}

}  // namespace
}  // namespace vesk
