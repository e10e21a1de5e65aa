/*
 * Builds the right-hand Processed column from the application state. Each job that is processing,
 * done, rolled back or failed becomes a ProcessedItem value. Each card is memoised on that item
 * and its fold flag, so it renders again only when either changes. Fold state for cards and for
 * the history section lives in keyed component state. An effect asks the worker for the current
 * project's history while that section is open. The history section lists loaded runs, folders
 * that do not answer or wait for a reader, loads still running and journals that could not be
 * read.
 */
#include "app/components/processed.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/components/parts/context.hpp"
#include "ui/context.hpp"
#include "ui/dialog.hpp"
#include "ui/hooks.hpp"
#include "ui/runtime.hpp"

namespace vesk::processed {
namespace {

// The content of one card.
struct ProcessedItem {
    // Job id, used as the card key, the memo key and the entry in the folded set.
    std::uint64_t id = 0;
    std::string title;
    std::string chip_class;
    std::string chip_label;
    // (done, total) file counts, set only while the job is processing.
    std::optional<std::pair<std::size_t, std::size_t>> progress;
    // Pairs of (old file name, new file name), not full paths.
    std::vector<std::pair<std::string, std::string>> succeeded;
    // Pairs of (full path, failure reason).
    std::vector<std::pair<std::string, std::string>> failed;
    std::vector<std::string> verification;
    // Set whenever the job has a report, whatever its state; the Rollback button itself is limited
    // to done cards.
    std::optional<std::string> rollback_path;
    std::optional<std::string> message;
    std::optional<std::string> error;
    bool rolling_back = false;
    // Defaulted equality lets ui::memo tell whether a card's content changed.
    bool operator==(const ProcessedItem&) const = default;
};

// Returns no item for any job state other than processing, done, rolled back or failed, so those
// jobs have no card.
std::optional<ProcessedItem> item_of(const Job& job) {
    using Kind = JobState::Kind;
    const JobState& st = job.state;
    bool shown = st.is(Kind::Processing) || st.is(Kind::Done) || st.is(Kind::RolledBack) ||
                 st.is(Kind::Failed);
    if (!shown) return std::nullopt;
    ProcessedItem item;
    item.id = job.id;
    item.title = job.title();
    auto [cls, label] = st.chip();
    item.chip_class = cls;
    item.chip_label = label;
    if (st.is(Kind::Processing))
        item.progress = std::pair<std::size_t, std::size_t>(st.done, st.total);
    if (st.is(Kind::Failed)) item.error = st.error;
    // Report results are copied for every shown state, so a failed or rolled-back job still lists
    // the files it renamed.
    if (job.report) {
        for (const auto& [from, to] : job.report->succeeded)
            item.succeeded.emplace_back(parts::file_name_text(from), parts::file_name_text(to));
        for (const auto& [from, why] : job.report->failed)
            item.failed.emplace_back(parts::path_text(from), why);
        item.verification = job.report->verification;
        item.rollback_path = parts::path_text(job.report->rollback_path);
    }
    // message is copied as it stands; an empty optional shows no line.
    item.message = job.message;
    item.rolling_back = job.rolling_back;
    return item;
}

// done ÷ total as a whole per cent, halves to the even neighbour.
std::string fill_width(std::size_t done, std::size_t total) {
    if (total == 0) return "width: 0%;";
    double pct = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    return fmt::format("width: {}%;", static_cast<long long>(std::nearbyint(pct)));
}

// The same control serves cards and the history section: ▸ with title Expand when folded, ▾ with
// title Collapse when open.
ui::Node toggle(bool collapsed, std::function<void()> on_click) {
    return ui::el("button", "collapse-toggle")
        .attr("title", collapsed ? "Expand" : "Collapse")
        .add_text(collapsed ? "▸" : "▾")
        .on_click(std::move(on_click));
}

// A folded card keeps only the title, toggle and chip; the rest renders only when it is open.
ui::Node card(const ProcessedItem& item, bool collapsed, ui::Signal<std::set<std::uint64_t>> folded,
              ui::Signal<AppState> state, const worker::JobSender& sender) {
    std::uint64_t id = item.id;
    ui::Node c = ui::el("div", "job-card " + item.chip_class).key_as(std::to_string(id));
    c.child(ui::el("div", "processed-header")
                .child(ui::el("div", "job-title").add_text(item.title))
                .child(toggle(collapsed, [folded, id] {
                    auto f = folded.write();
                    // erase returns 0 when the id was not folded, so the id is inserted; one click
                    // toggles membership either way.
                    if (!f->erase(id)) f->insert(id);
                })));
    c.child(ui::el("span", "chip " + item.chip_class).add_text(item.chip_label));
    if (collapsed) return c;

    if (item.progress) {
        auto [done, total] = *item.progress;
        c.child(ui::el("div", "progress-track")
                    .child(ui::el("div", "progress-fill").style(fill_width(done, total))));
        // Progress reads as a bar and as "done / total files", for example "3 / 8 files".
        c.child(ui::el("div", "summary-line").add_text(fmt::format("{} / {} files", done, total)));
    }
    if (item.error)
        c.child(ui::el("div", "banner red").style("margin-top: 8px;").add_text(*item.error));
    if (!item.succeeded.empty() || !item.failed.empty()) {
        // The counts show the full sizes, even when the list below is cut short.
        c.child(ui::el("div", "summary-line")
                    .child(ui::el("b").add_text(std::to_string(item.succeeded.size())))
                    .child(ui::text(" succeeded · "))
                    .child(ui::el("b").add_text(std::to_string(item.failed.size())))
                    .child(ui::text(" failed")));
        ui::Node rows = ui::el("div").style("margin-top: 6px;");
        // At most the first 50 successes are listed, while every failure is listed.
        for (std::size_t i = 0; i < item.succeeded.size() && i < 50; ++i)
            rows.child(ui::el("div", "result-row")
                           .child(ui::el("span", "mark ok").add_text("✓"))
                           .child(ui::el("span", "path")
                                      .child(ui::text(item.succeeded[i].first + " "))
                                      .child(ui::el("span", "arrow").add_text("→"))
                                      .child(ui::text(" " + item.succeeded[i].second))));
        for (const auto& [path, why] : item.failed)
            rows.child(ui::el("div", "result-row")
                           .child(ui::el("span", "mark err").add_text("✗"))
                           .child(ui::el("span", "path").add_text(path + ": " + why)));
        c.child(std::move(rows));
    }
    if (!item.verification.empty()) {
        ui::Node list = ui::el("ul");
        for (const auto& v : item.verification) list.child(ui::el("li").add_text(v));
        c.child(ui::el("div", "banner amber")
                    .style("margin-top: 8px;")
                    .child(ui::el("div", "banner-title").add_text("Verification discrepancies"))
                    .child(std::move(list)));
    }
    // The job message shows even on a folded card's reopening, below the results and any warnings.
    if (item.message) c.child(ui::el("div", "summary-line").add_text(*item.message));
    if (item.rollback_path) {
        c.child(ui::el("div", "rollback-path").add_text("Rollback file: " + *item.rollback_path));
        // Rollback is offered only on cards whose chip class is "done", although the rollback file
        // path shows for any job with a report.
        if (item.chip_class == "done")
            c.child(ui::el("div", "result-actions")
                        .child(ui::el("button", "btn danger")
                                   .add_text("Rollback")
                                   // One undo per job at a time: busy until its result arrives.
                                   .disable(item.rolling_back)
                                   .on_click([state, sender, id] {
                                       worker::rollback_job(state, sender, id);
                                   })));
    }
    return c;
}

// The loaded history, when it is the current project's.
const state::ProjectHistory* current_history(const AppState& s) {
    if (!s.current_project || !s.project_history) return nullptr;
    return s.project_history->project == *s.current_project ? &*s.project_history : nullptr;
}

// Lowers ASCII letters only, turning a status such as "Done" into the chip class "done"; other
// bytes pass unchanged.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

ui::Node history_row(const state::ProcessedHistoryEntry& e) {
    // For example "<when> · rename · 12 files", with " · 10 succeeded · 2 failed" added only when
    // a file failed.
    std::string meta = fmt::format("{} · {} · {} files", e.when, e.operation, e.files);
    if (e.failed > 0) meta += fmt::format(" · {} succeeded · {} failed", e.succeeded, e.failed);
    return ui::el("div", "history-entry")
        .key_as(parts::path_text(e.folder) + "|" + e.when)
        .child(ui::el("div", "history-entry-main")
                   .child(ui::el("span", "path")
                              .attr("title", parts::path_text(e.folder))
                              .add_text(parts::file_name_text(e.folder)))
                   .child(ui::el("span", "chip " + lower(e.status)).add_text(e.status)))
        .child(ui::el("div", "history-entry-meta").add_text(meta));
}

ui::Node history_section(const AppState& s, bool collapsed, ui::Signal<bool> collapsed_signal) {
    const state::ProjectHistory* history = current_history(s);
    ui::Node header = ui::el("div", "processed-header history-header");
    header.child(ui::el("div", "job-title").add_text("History"));
    ui::Node summary = ui::el("span", "summary-line");
    // With no history for this project, the header shows no run count.
    if (history) summary.add_text(fmt::format("{} runs", history->entries.size()));
    header.child(std::move(summary));
    header.child(toggle(collapsed, [collapsed_signal] {
        auto c = collapsed_signal.write();
        *c = !*c;
    }));
    ui::Node section = ui::el("div", "history-section").child(std::move(header));
    // A folded section shows only its header, and the effect below then asks for no load.
    if (collapsed) return section;

    ui::Node list = ui::el("div", "history-list");
    const bool loading = history && !history->loading.empty();
    // The empty message stands for no history at all, or history with no runs, no problems and no
    // load running.
    if (!history || (history->entries.empty() && history->problems.empty() && !loading)) {
        list.child(ui::el("div", "summary-line").add_text("No processed runs for this project."));
        return section.child(std::move(list));
    }
    // The runs of the folders read so far show at once; a folder that does not answer is named,
    // and so is one waiting for a reader, which is a wait, not storage that does not answer.
    for (const auto& entry : history->entries) list.child(history_row(entry));
    // Folders that do not answer are listed first; a folder both waiting and not answering shows
    // only as not answering.
    for (const auto& load : history->loading)
        if (load.not_answering)
            list.child(ui::el("div", "banner amber")
                           .style("margin-top: 8px;")
                           .add_text(fmt::format("The folder {} is not answering",
                                                 parts::path_text(load.folder))));
    for (const auto& load : history->loading)
        if (load.waiting_for_reader && !load.not_answering)
            list.child(ui::el("div", "summary-line history-wait")
                           .add_text(fmt::format("Waiting to read {}: folders that do not answer "
                                                 "hold every reader",
                                                 parts::path_text(load.folder))));
    // "Loading…" shows once, however many folders are still being read, and only for loads that
    // are neither stalled nor waiting.
    if (std::any_of(history->loading.begin(), history->loading.end(), [](const auto& load) {
            return !load.not_answering && !load.waiting_for_reader;
        }))
        list.child(ui::el("div", "summary-line").add_text("Loading…"));
    // A journal that could not be read is said so, never shown as a project without runs.
    for (const auto& problem : history->problems)
        list.child(ui::el("div", "banner amber").style("margin-top: 8px;").add_text(problem));
    return section.child(std::move(list));
}

// Loads the current project's history while the section is open and none is loaded or loading.
void load_history_when_missing(const ui::Signal<AppState>& state, const worker::JobSender& sender,
                               bool collapsed) {
    // Only the open state is checked here; whether history is already loaded or loading is left to
    // worker::load_current_history.
    if (!collapsed) worker::load_current_history(state, sender);
}

}  // namespace

ui::Node ProcessedColumn() {
    auto state = parts::app_state();
    auto sender = parts::job_sender();
    // Fold sets are kept under fixed keys, so they outlive each render; ids of removed jobs stay
    // in the set.
    auto folded = ui::use_state<std::set<std::uint64_t>>("processed.collapsed_items",
                                                         [] { return std::set<std::uint64_t>{}; });
    // History starts folded, so no load runs until the user opens it.
    auto history_collapsed =
        ui::use_state<bool>("processed.history_collapsed", [] { return true; });
    const AppState& s = state.read();
    const bool collapsed = history_collapsed.read();

    // The effect runs again when the fold flag, the current project or the presence of its history
    // changes, and reads the fold flag when it runs rather than capturing it.
    ui::use_effect("processed.history_loader",
                   std::tuple(collapsed, s.current_project, current_history(s) != nullptr),
                   [state, sender, history_collapsed] {
                       load_history_when_missing(state, sender, history_collapsed.read());
                   });

    ui::Node body = ui::el("div", "column-body");
    body.child(history_section(s, collapsed, history_collapsed));
    std::vector<ProcessedItem> items;
    for (const auto& job : s.jobs)
        if (auto item = item_of(job)) items.push_back(std::move(*item));
    if (items.empty())
        body.child(ui::el("div", "processed-empty")
                       .add_text("Nothing processed yet.\nAnalyse a job, then hit Process — "
                                 "progress and results land here."));
    // A card renders again only when its content changed (not for another job's progress).
    for (const auto& item : items) {
        // The fold flag goes into the memo key together with the item, so folding one card
        // re-renders only that card.
        bool collapsed = folded.read().contains(item.id);
        body.child(ui::memo("processed.card." + std::to_string(item.id), std::pair(item, collapsed),
                            [&] { return card(item, collapsed, folded, state, sender); }));
    }

    return ui::el("div", "column")
        .child(ui::el("div", "column-header").child(ui::el("h2").add_text("Processed")))
        .child(std::move(body));
}

}  // namespace vesk::processed
