#include "app/components/sources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "app/components/parts/context.hpp"
#include "ui/context.hpp"
#include "ui/dialog.hpp"
#include "ui/hooks.hpp"
#include "ui/runtime.hpp"

namespace vesk::sources {
namespace {

std::string sub_line(const Job& job) {
    std::size_t files = job.analysis ? job.analysis->files.size() : 0;
    std::string count = job.sources.size() > 1
                            ? fmt::format("{} files · {} folders", files, job.sources.size())
                            : fmt::format("{} files", files);
    return fmt::format("JOB:{:03} · {}", job.id, count);
}

ui::Node job_card(ui::Signal<AppState> state, const Job& job, bool selected) {
    auto [chip_class, chip_label] = job.state.chip();
    std::uint64_t id = job.id;
    std::string cls = fmt::format("job-card selectable {}", chip_class);
    if (selected) cls += " selected";
    ui::Node card =
        ui::el("div", cls)
            .key_as(std::to_string(id))
            .on_click([state, id] { state.write()->selected_job = id; })
            .child(ui::el("div", "job-title").add_text(job.title()))
            .child(ui::el("div", "job-sub").add_text(sub_line(job)))
            .child(ui::el("span", fmt::format("chip {}", chip_class)).add_text(chip_label));
    // A failed or partial undo stays in sight until the job is processed or rolled back again
    // (either replaces the message): files it could not restore keep their new names.
    if (job.message && (job.message->starts_with("Rollback failed: ") || job.undo_failed > 0))
        card.child(ui::el("div", "job-message").add_text(*job.message));
    if (job.storage_late())
        card.child(ui::el("div", "job-message").add_text("The folder is not answering"));
    if (job.waiting_for_folder)
        card.child(ui::el("div", "job-message")
                       .add_text(fmt::format("Waiting for the run into {}",
                                             parts::path_text(*job.waiting_for_folder))));
    if (job.waiting_for_reader)
        card.child(ui::el("div", "job-message")
                       .add_text("Waiting: folders that do not answer hold every reader"));
    // A run that has not started yet, waiting for another into its folder, may still go.
    if (!job.state.is(JobState::Kind::Processing) || job.waiting_for_folder)
        card.child(ui::el("button", "job-remove")
                       .attr("title", "Remove job")
                       .add_text("✕")
                       .on_click(
                           [state, id] {
                               auto s = state.write();
                               std::erase_if(s->jobs, [id](const Job& j) { return j.id == id; });
                               worker::stop_analysis(id);
                               if (s->selected_job == id) s->selected_job.reset();
                           },
                           ui::kStopPropagation));
    return card;
}

}  // namespace

void add_job(ui::Signal<AppState> state, const worker::JobSender& sender,
             std::vector<std::filesystem::path> paths) {
    if (paths.empty()) return;
    std::uint64_t id = 0;
    {
        auto s = state.write();
        id = s->next_job_id++;
        Job job;
        job.sources = paths;
        job.id = id;
        // Its folders' history is read on a worker: the folders may be on storage that is slow
        // to answer, or does not answer at all.
        job.state = JobState::LookingForHistory();
        s->jobs.push_back(std::move(job));
        s->selected_job = id;
    }
    worker::start_history_lookups(sender, {{id, std::move(paths)}});
}

ui::Node SourcesColumn() {
    auto state = parts::app_state();
    auto sender = parts::job_sender();
    auto dragging = ui::use_state<bool>("sources.dragging", [] { return false; });
    const AppState& s = state.read();

    ui::Node body = ui::el("div", "column-body");
    body.child(ui::el("div", dragging.read() ? "dropzone dragging" : "dropzone")
                   .on("dragenter", [dragging](const ui::Event&) { dragging.set(true); })
                   .on("dragleave", [dragging](const ui::Event&) { dragging.set(false); })
                   .on("dragover", ui::noop_handler(), ui::kPreventDefault)
                   .on(
                       "drop",
                       [state, sender, dragging](const ui::Event& e) {
                           dragging.set(false);
                           for (const auto& p : e.paths) add_job(state, sender, {p});
                       },
                       ui::kPreventDefault)
                   .on_click([state, sender] {
                       for (const auto& p : ui::pick_folders()) add_job(state, sender, {p});
                   })
                   .child(ui::el("div", "big").add_text("Drop folders here"))
                   .child(ui::el("div", "small")
                              .add_text("or click to browse — e.g. Avid MediaFiles/MXF/1")));
    if (s.jobs.empty())
        body.child(ui::el("div", "analysis-empty")
                       .child(ui::text("No jobs yet."))
                       .child(ui::el("br"))
                       .child(ui::text("Drop a folder of MXF media to get started.")));
    for (const auto& job : s.jobs) body.child(job_card(state, job, s.selected_job == job.id));

    return ui::el("div", "column")
        .child(ui::el("div", "column-header").child(ui::el("h2").add_text("Jobs")))
        .child(std::move(body));
}

}  // namespace vesk::sources
