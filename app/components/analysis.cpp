#include "app/components/analysis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/components/parts/context.hpp"
#include "ui/context.hpp"
#include "ui/dialog.hpp"
#include "ui/hooks.hpp"
#include "ui/runtime.hpp"

namespace vesk::analysis {
namespace {

// What a job without an analysis is doing, as its chip says it, or why it failed.
std::string doing(const Job& job) {
    if (job.state.is(JobState::Kind::Failed)) return "failed: " + job.state.error;
    std::string label = job.state.chip().label;
    if (!label.empty()) label[0] = static_cast<char>(std::tolower(label[0]));
    return label;
}

bool is_ready(const Job& job) {
    return job.state.is(JobState::Kind::Ready);
}

// The plan memo: the view is computed again only when something it depends on changed, and its
// version moves only when the view itself changed. With the view, where each group's lines start
// in the list (a card's header is a line, then each row) and the estimated height before each.
struct PlanMemo {
    worker::PlanViewCache cache;
    std::uint64_t version = 0;
    std::uint64_t laid_out = 0;
    std::vector<std::size_t> line_start;   // one more than there are groups
    std::vector<std::uint64_t> px_before;  // likewise
};

// Estimated heights in pixels of what the list leaves out: a row, a card without its rows (with
// the gap before the next card) and an essence warning. The page keeps the line in view in its
// place whatever the real heights are; the estimates only size the scroll bar.
constexpr std::uint64_t kRowPx = 22;
constexpr std::uint64_t kCardPx = 58;
constexpr std::uint64_t kWarningPx = 22;
// Lines rendered before anything is known of the view, and beyond each end of it.
constexpr std::size_t kFirstLines = 120;
constexpr std::size_t kMarginLines = 50;
// A page report of more lines in view than this is not believed.
constexpr std::size_t kMostLinesInView = 2000;

PlanMemo& plan_memo(const AppState& s) {
    auto& memo = ui::use_local<PlanMemo>("analysis.plan", [] { return PlanMemo{}; });
    const auto& view = memo.cache.get(s);
    memo.version = memo.cache.version();
    if (view && memo.laid_out != memo.version) {
        memo.line_start.assign(1, 0);
        memo.px_before.assign(1, 0);
        for (const auto& g : view->groups) {
            memo.line_start.push_back(memo.line_start.back() + 1 + g.items.size());
            memo.px_before.push_back(memo.px_before.back() + kCardPx +
                                     (g.gap_warning ? kWarningPx : 0) + kRowPx * g.items.size());
        }
        memo.laid_out = memo.version;
    }
    return memo;
}

// The lines of the selected job's list that are in the page: [first, end).
struct ListWindow {
    worker::JobId job = 0;
    std::size_t first = 0;
    std::size_t end = kFirstLines;
    bool operator==(const ListWindow&) const = default;
};

// What the page reported in view: "FIRST LAST", line numbers.
std::optional<std::pair<std::size_t, std::size_t>> lines_in_view(std::string_view value) {
    std::size_t first = 0;
    std::size_t last = 0;
    const char* p = value.data();
    const char* end = value.data() + value.size();
    auto r1 = std::from_chars(p, end, first);
    if (r1.ec != std::errc() || r1.ptr == end || *r1.ptr != ' ') return std::nullopt;
    auto r2 = std::from_chars(r1.ptr + 1, end, last);
    if (r2.ec != std::errc() || r2.ptr != end || last < first || last - first > kMostLinesInView)
        return std::nullopt;
    return std::pair(first, last);
}

// The window for the lines in view: the same while the view stays well inside it, else the view
// with a margin on each side.
ListWindow window_for(ListWindow current, std::size_t first, std::size_t last, std::size_t lines) {
    const std::size_t slack = kMarginLines / 4;
    const bool top_ok = current.first == 0 || (first >= current.first + slack);
    const bool bottom_ok = current.end >= lines || last + 1 + slack <= current.end;
    if (top_ok && bottom_ok && first >= current.first && last < current.end) return current;
    current.first = first > kMarginLines ? first - kMarginLines : 0;
    current.end = std::min(lines, last + 1 + kMarginLines);
    return current;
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

// Stands for `count` lines from `from` that are not in the page, at their estimated height.
ui::Node gap(std::size_t from, std::size_t count, std::uint64_t px) {
    return ui::el("div", "plan-gap")
        .attr("data-from", std::to_string(from))
        .attr("data-count", std::to_string(count))
        .style(fmt::format("height: {}px;", px));
}

// A card with its rows in [first, end) (indices into its items); the rows before and after are
// left out. `line` is the card's first line (its header).
ui::Node group_card(const worker::GroupView& g, std::size_t line, std::size_t first,
                    std::size_t end) {
    ui::Node header = ui::el("div", "group-header")
                          .attr("data-line", std::to_string(line))
                          .child(ui::el("span", "package-name").add_text(g.package));
    if (g.codec) header.child(ui::el("span", "res-badge codec").add_text(*g.codec));
    header.child(ui::el("span", "res-badge " + g.resolution_class).add_text(g.resolution));
    ui::Node card = ui::el("div", "group-card").child(std::move(header));
    if (g.gap_warning)
        card.child(
            ui::el("div", "essence-warning")
                .add_text(fmt::format("⚠ {} — the package may be incomplete", *g.gap_warning)));
    card.children.reserve(card.children.size() + (end - first) + 2);
    if (first > 0) card.child(gap(line + 1, first, kRowPx * first));
    for (std::size_t i = first; i < end; ++i) {
        const auto& item = g.items[i];
        card.child(ui::el("div", item.conflict ? "rename-row conflict" : "rename-row")
                       .key_as(std::to_string(i))
                       .attr("data-line", std::to_string(line + 1 + i))
                       .child(ui::el("span", "track").add_text(item.track))
                       .child(ui::el("span", "old-name").add_text(item.current_name))
                       .child(ui::el("span", "arrow").add_text("→"))
                       .child(ui::el("span", "new-name").add_text(item.new_name)));
    }
    if (end < g.items.size())
        card.child(gap(line + 1 + end, g.items.size() - end, kRowPx * (g.items.size() - end)));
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
    // The selected Ready job's plan is checked against the disk on a worker whenever what it
    // follows from changed; its answer arrives as an event.
    std::optional<std::pair<worker::JobId, state::PlanCheckKey>> to_check;
    if (const Job* selected = s.selected(); selected && is_ready(*selected) && selected->analysis)
        to_check.emplace(selected->id, worker::plan_check_key(s, *selected));
    ui::use_effect("analysis.check", to_check,
                   [state, sender] { worker::check_selected_plan(state, sender); });
    auto window = ui::use_state<ListWindow>("analysis.window", [] { return ListWindow{}; });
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
    const std::optional<worker::PlanView>& view = plan.cache.view();
    const auto& problems = view ? view->problems : none;
    if (!problems.empty())
        body.child(banner("amber", "Naming conflicts — resolve before processing", problems));
    if (view) {
        const worker::PlanView& v = *view;
        if (!v.failures.empty())
            body.child(banner(
                "red", fmt::format("{} file(s) failed metadata extraction", v.failures.size()),
                v.failures));
        // Only the cards and rows near the view are in the page; each renders again only when
        // the plan view or its part of the window changed.
        const std::size_t lines = plan.line_start.back();
        ListWindow shown = window.read();
        if (shown.job != job->id) shown = ListWindow{job->id};
        shown.end = std::min(shown.end, lines);
        shown.first = std::min(shown.first, shown.end);
        const auto& starts = plan.line_start;
        const std::size_t g0 = static_cast<std::size_t>(
            std::upper_bound(starts.begin(), starts.end(), shown.first) - starts.begin() - 1);
        if (g0 > 0) body.child(gap(0, starts[g0], plan.px_before[g0]).key_as("before"));
        std::size_t g = g0;
        for (; g < v.groups.size() && starts[g] < shown.end; ++g) {
            const std::size_t rows = v.groups[g].items.size();
            const std::size_t from = shown.first > starts[g] + 1 ? shown.first - starts[g] - 1 : 0;
            const std::size_t to = std::min(rows, shown.end - starts[g] - 1);
            auto deps = std::tuple(job->id, plan.version, from, to);
            body.child(ui::memo("analysis.group." + std::to_string(g), deps, [&] {
                           return group_card(v.groups[g], starts[g], from, std::max(from, to));
                       }).key_as("g" + std::to_string(g)));
        }
        if (g < v.groups.size())
            body.child(gap(starts[g], lines - starts[g], plan.px_before.back() - plan.px_before[g])
                           .key_as("after"));
        body.attr("data-window", std::to_string(job->id));
        body.on("scroll", [window, shown, lines](const ui::Event& e) {
            auto seen = lines_in_view(e.value);
            if (!seen) return;
            ListWindow next = window_for(shown, seen->first, seen->second, lines);
            if (next != shown) window.set(next);
        });
    }

    std::optional<std::string> reason;
    // What the selected job is doing, when it is not waiting for the user: its storage not
    // answering or its turn come first.
    if (job->storage_late())
        reason = "the folder is not answering";
    else if (job->waiting_for_folder)
        reason =
            fmt::format("waiting for the run into {}", parts::path_text(*job->waiting_for_folder));
    else if (job->waiting_for_reader)
        reason = "waiting: folders that do not answer hold every reader";
    else if (!view)
        reason = doing(*job);
    else if (!is_ready(*job))
        reason = "job is not ready";
    else if (view->groups.empty())
        reason = "no usable MXF files";
    else if (!worker::current_check(s, *job))
        reason = job->storage_late() ? "the folder is not answering"
                                     : "checking the new names against the disk";
    else if (!view->problems.empty())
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
