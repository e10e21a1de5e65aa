#include "app/components/analysis.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/components/parts/context.hpp"
#include "ui/context.hpp"
#include "ui/dialog.hpp"
#include "ui/hooks.hpp"
#include "ui/runtime.hpp"

namespace vesk::analysis {
namespace {

bool is_ready(const Job& job) {
    return job.state.is(JobState::Kind::Ready);
}

// The plan memo: the view is computed again only when something it depends on changed, and its
// version moves only when the view itself changed.
struct PlanMemo {
    worker::PlanViewCache cache;
    std::optional<worker::PlanView> last;
    std::uint64_t version = 0;
};

const PlanMemo& plan_memo(const AppState& s) {
    auto& memo = ui::use_local<PlanMemo>("analysis.plan", [] { return PlanMemo{}; });
    const auto& view = memo.cache.get(s);
    if (view != memo.last) {
        memo.last = view;
        ++memo.version;
    }
    return memo;
}

// Every settings edit is stored and saved for the current project at once.
template <typename F>
ui::Handler edit(ui::Signal<AppState> state, F apply) {
    return [state, apply](const ui::Event& e) {
        auto s = state.write();
        apply(s->settings, e);
        worker::persist_settings(*s);
    };
}

ui::Node labelled(std::string_view label, ui::Node control) {
    return ui::el("label").child(ui::text(label)).child(std::move(control));
}

ui::Node select(const std::string& value, ui::Handler on_change,
                std::initializer_list<std::pair<const char*, const char*>> options) {
    ui::Node n = ui::el("select").val(value).on("change", std::move(on_change));
    for (const auto& [v, t] : options) n.child(ui::el("option").attr("value", v).add_text(t));
    return n;
}

ui::Node text_input(const std::string& value, ui::Handler on_input) {
    return ui::el("input").attr("type", "text").val(value).on("input", std::move(on_input));
}

ui::Node checkbox(std::string_view label, bool checked, ui::Handler on_change) {
    return ui::el("label")
        .child(ui::el("input")
                   .attr("type", "checkbox")
                   .check(checked)
                   .on("change", std::move(on_change)))
        .child(ui::text(label));
}

ui::Node settings_bar(ui::Signal<AppState> state, const Settings& st) {
    ui::Node bar = ui::el("div", "settings-bar");
    bool variables = st.mode == "variables";
    bar.child(labelled(
        "Naming",
        select(st.mode, edit(state, [](Settings& s, const ui::Event& e) { s.mode = e.value; }),
               {{"package_name", "Package name"}, {"variables", "Variables"}})));
    if (variables) {
        bar.child(
            ui::el("label")
                .child(ui::text("Pattern"))
                .child(ui::el("button", "header-btn icon-btn")
                           .attr("title", "Variables help")
                           .on_click([state] { worker::open_variables_help(state); })
                           .child(ui::icon("help", 18)))
                .child(text_input(st.pattern, edit(state, [](Settings& s, const ui::Event& e) {
                                      s.pattern = e.value;
                                  }))));
        bar.child(labelled("Prefix",
                           text_input(st.prefix, edit(state, [](Settings& s, const ui::Event& e) {
                                          s.prefix = e.value;
                                      }))));
    }
    bar.child(
        checkbox("_Hi/_Lo marker", st.res_marker,
                 edit(state, [](Settings& s, const ui::Event& e) { s.res_marker = e.checked; })));
    if (!variables) {
        bar.child(labelled(
            "'/' in name",
            select(
                st.slash_mode,
                edit(state, [](Settings& s, const ui::Event& e) { s.slash_mode = e.value; }),
                {{"combine", "Combine sides"}, {"left", "Take left"}, {"right", "Take right"}})));
        if (st.slash_mode == "combine")
            bar.child(labelled("Separator", text_input(st.slash_separator,
                                                       edit(state,
                                                            [](Settings& s, const ui::Event& e) {
                                                                s.slash_separator = e.value;
                                                            }))
                                                .style("width: 4em;")));
    }
    bar.child(checkbox(
        "Use learned audio labels", st.use_audio_labels,
        edit(state, [](Settings& s, const ui::Event& e) { s.use_audio_labels = e.checked; })));
    bar.child(
        checkbox("Rename in place", st.in_place,
                 edit(state, [](Settings& s, const ui::Event& e) { s.in_place = e.checked; })));
    if (!st.in_place) {
        bar.child(labelled(
            "Operation",
            select(st.operation,
                   edit(state, [](Settings& s, const ui::Event& e) { s.operation = e.value; }),
                   {{"copy", "Copy"}, {"move", "Move"}})));
        std::string label = st.output_folder ? "Dest: " + parts::path_text(*st.output_folder)
                                             : std::string("Choose destination…");
        bar.child(ui::el("button", "btn danger").add_text(label).on_click([state] {
            auto folder = ui::pick_folder();
            if (folder) state.write()->settings.output_folder = std::move(*folder);
        }));
    }
    return bar;
}

ui::Node group_card(const worker::GroupView& g) {
    ui::Node header =
        ui::el("div", "group-header").child(ui::el("span", "package-name").add_text(g.package));
    if (g.codec) header.child(ui::el("span", "res-badge codec").add_text(*g.codec));
    header.child(ui::el("span", "res-badge " + g.resolution_class).add_text(g.resolution));
    ui::Node card = ui::el("div", "group-card").child(std::move(header));
    if (g.gap_warning)
        card.child(
            ui::el("div", "essence-warning")
                .add_text(fmt::format("⚠ {} — the package may be incomplete", *g.gap_warning)));
    card.children.reserve(card.children.size() + g.items.size());
    for (const auto& item : g.items)
        card.child(ui::el("div", item.conflict ? "rename-row conflict" : "rename-row")
                       .child(ui::el("span", "track").add_text(item.track))
                       .child(ui::el("span", "old-name").add_text(item.current_name))
                       .child(ui::el("span", "arrow").add_text("→"))
                       .child(ui::el("span", "new-name").add_text(item.new_name)));
    return card;
}

ui::Node banner(std::string_view colour, std::string title, const std::vector<std::string>& lines) {
    ui::Node list = ui::el("ul");
    for (std::size_t i = 0; i < lines.size() && i < 10; ++i)
        list.child(ui::el("li").add_text(lines[i]));
    return ui::el("div", "banner " + std::string(colour))
        .child(ui::el("div", "banner-title").add_text(title))
        .child(std::move(list));
}

}  // namespace

ui::Node AnalysisColumn() {
    auto state = parts::app_state();
    auto sender = parts::job_sender();
    const AppState& s = state.read();
    const PlanMemo& plan = plan_memo(s);
    const Job* job = s.selected();

    ui::Node column =
        ui::el("div", "column")
            .child(ui::el("div", "column-header").child(ui::el("h2").add_text("Analysis")));
    if (!job) {
        column.child(ui::el("div", "column-body")
                         .child(ui::el("div", "analysis-empty")
                                    .add_text("Nothing to analyse yet.\nDrop a folder in the Jobs "
                                              "column — its package groups and proposed new names "
                                              "will appear here.")));
        return column;
    }

    std::string paths;
    for (const auto& p : job->sources) {
        if (!paths.empty()) paths += "\n";
        paths += parts::path_text(p);
    }
    ui::Node body = ui::el("div", "column-body");
    body.child(settings_bar(state, s.settings));
    body.child(ui::el("div")
                   .style("padding: 2px 4px;")
                   .child(ui::el("div").style("font-weight: 700;").add_text(job->title()))
                   .child(ui::el("div", "summary-line").add_text(paths)));
    static const std::vector<std::string> none;
    const auto& problems = plan.last ? plan.last->problems : none;
    if (!problems.empty())
        body.child(banner("amber", "Naming conflicts — resolve before processing", problems));
    if (plan.last) {
        const worker::PlanView& v = *plan.last;
        if (!v.failures.empty())
            body.child(banner(
                "red", fmt::format("{} file(s) failed metadata extraction", v.failures.size()),
                v.failures));
        // The cards render again only when the plan view changed.
        auto deps = std::pair(job->id, plan.version);
        for (std::size_t i = 0; i < v.groups.size(); ++i)
            body.child(ui::memo("analysis.group." + std::to_string(i), deps,
                                [&] { return group_card(v.groups[i]); }));
    }

    std::optional<std::string> reason;
    if (!plan.last)
        reason = "no job selected";
    else if (!is_ready(*job))
        reason = "job is not ready";
    else if (plan.last->groups.empty())
        reason = "no usable MXF files";
    else if (!plan.last->problems.empty())
        reason = "naming conflicts must be resolved";
    else if (!s.settings.in_place && !s.settings.output_folder)
        reason = "choose a destination folder";

    ui::Node actions = ui::el("div", "action-bar");
    if (reason)
        actions.child(
            ui::el("span", "summary-line").style("margin-right: auto;").add_text(*reason));
    actions.child(ui::el("button", "btn primary")
                      .add_text("Process")
                      .disable(reason.has_value())
                      .on_click([state, sender] { worker::process_selected(state, sender); }));
    column.child(std::move(body)).child(std::move(actions));
    return column;
}

}  // namespace vesk::analysis
