// A small program built from ui/ and shell/ that the end-to-end tests drive through WebDriver.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.hpp"
#include "ui/channel.hpp"
#include "ui/hooks.hpp"
#include "ui/runtime.hpp"

namespace {

using namespace vesk;
using namespace std::chrono_literals;

// id is used for selection, removal and the row's memo and element keys.
struct Row {
    int id;
    std::string name;
};

// selected is -1 when no row is selected; row ids are never negative, so no row matches it. bumps
// numbers the names the Bump button gives.
struct DemoState {
    std::vector<Row> rows;
    int selected = -1;
    std::string log;
    std::string draft;
    std::string upper;
    bool flag = false;
    std::string choice = "one";
    std::string worker = "idle";
    int ticks = 0;
    int bumps = 0;
};

// This message carries the worker thread's result through the channel.
struct WorkerDone {
    int value;
};

// Rows off screen skip layout and paint: without this a text change in one of 5,000 rows costs
// WebKit a layout of the whole list, more than the C++ side of the change.
constexpr std::string_view kStyle =
    "li.row { content-visibility: auto; contain-intrinsic-size: auto 22px; }";

// id and name are copied so the handlers do not refer to the Row, which lives in a vector the
// handlers themselves erase from or reorder. Keying by id lets Reverse move rows instead of
// renaming them. ui::kStopPropagation is passed to the two buttons so their clicks are kept from
// the li's select handler.
ui::Node row_view(ui::Signal<DemoState> state, const Row& row, bool selected) {
    int id = row.id;
    std::string name = row.name;
    return ui::el("li", selected ? "row selected" : "row")
        .key_as(std::to_string(id))
        .attr("data-name", name)
        .on_click([state, id, name] {
            // The selection and the log change under one write handle.
            auto s = state.write();
            s->selected = id;
            s->log = "selected " + name;
        })
        .child(ui::el("span", "row-name").add_text(name))
        .child(ui::el("button", "row-mark")
                   .attr("title", "Mark")
                   .add_text("★")
                   .on_click([state, name] { state.write()->log = "marked " + name; },
                             ui::kStopPropagation))
        .child(ui::el("button", "row-remove")
                   .attr("title", "Remove")
                   .add_text("✕")
                   .on_click(
                       [state, id, name] {
                           auto s = state.write();
                           // selected may keep the removed id; no row matches it afterwards.
                           std::erase_if(s->rows, [id](const Row& r) { return r.id == id; });
                           s->log = "removed " + name;
                       },
                       ui::kStopPropagation));
}

ui::Node app(ui::Signal<DemoState> state, bool ticking) {
    // Under the key demo.sender, the initializer makes the channel and hands its receiver to the
    // runtime's pump, whose handler writes the worker's value into the state.
    auto& sender = ui::use_local<std::optional<ui::Sender<WorkerDone>>>("demo.sender", [&] {
        auto [tx, rx] = ui::channel<WorkerDone>();
        ui::Runtime::current()->pump<WorkerDone>(std::move(rx), [state](WorkerDone done) {
            state.write()->worker = "worker done: " + std::to_string(done.value);
        });
        return std::optional<ui::Sender<WorkerDone>>(std::move(tx));
    });
    // Without ticking this is an empty Timer and ticks stays 0; otherwise ticks rises by one every
    // 200 ms.
    ui::use_local<ui::Timer>("demo.timer", [state, ticking] {
        // The page benchmark wants no render but its own.
        if (!ticking) return ui::Timer();
        return ui::every(
            200ms, [state] { state.write()->ticks++; }, true);
    });

    const DemoState& s = state.read();
    ui::Node list = ui::el("ul", "rows");
    list.children.reserve(s.rows.size());
    for (const auto& r : s.rows) {
        bool selected = r.id == s.selected;
        // Each row is memoized under its id with (name, selected) as its inputs. For example, Bump
        // changes only the middle row's name. The lambda captures r and selected by reference,
        // which is valid only during this call.
        list.child(ui::memo("row" + std::to_string(r.id), std::pair(r.name, selected),
                            [&] { return row_view(state, r, selected); }));
    }

    ui::Node select =
        ui::el("select", "choice").val(s.choice).on("change", [state](const ui::Event& e) {
            state.write()->choice = e.value;
        });
    for (const char* v : {"one", "two", "three"})
        select.child(ui::el("option").attr("value", v).add_text(v));

    return ui::el("div", "demo")
        .child(ui::el("style").add_text(kStyle))
        .child(ui::el("header", "bar")
                   .child(ui::icon("info", 18))
                   .child(ui::el("span", "log").add_text(s.log))
                   .child(ui::el("span", "ticks").add_text(std::to_string(s.ticks))))
        .child(ui::el("input", "draft")
                   .attr("type", "text")
                   .val(s.draft)
                   .on("input", [state](const ui::Event& e) { state.write()->draft = e.value; })
                   .on("keydown",
                       [state](const ui::Event& e) {
                           // The draft is read from the state, which the input handler has already
                           // updated.
                           if (e.key == "Enter")
                               state.write()->log = "entered " + state.read().draft;
                       }))
        .child(ui::el("span", "echo").add_text(s.draft))
        // The state keeps the upper-case form: every keystroke is corrected by C++.
        .child(ui::el("input", "upper")
                   .attr("type", "text")
                   .val(s.upper)
                   .on("input",
                       [state](const ui::Event& e) {
                           // Each byte is passed through toupper, so "abc" becomes "ABC", and
                           // val(s.upper) shows the corrected text on the next render.
                           std::string v = e.value;
                           for (auto& c : v)
                               c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                           state.write()->upper = v;
                       }))
        .child(ui::el("label")
                   .child(ui::el("input", "flag")
                              .attr("type", "checkbox")
                              .check(s.flag)
                              .on("change",
                                  [state](const ui::Event& e) { state.write()->flag = e.checked; }))
                   .add_text("Flag"))
        .child(std::move(select))
        .child(ui::el("span", "status")
                   .add_text(std::string(s.flag ? "checked" : "unchecked") + " " + s.choice))
        .child(ui::el("button", "work").add_text("Start work").on_click([state, tx = *sender] {
            // The status shows "working" at once. The detached thread owns a copy of the sender
            // and, after 100 ms, sends 42, which the pump turns into "worker done: 42".
            state.write()->worker = "working";
            std::thread([tx] {
                std::this_thread::sleep_for(100ms);
                tx.send(WorkerDone{42});
            }).detach();
        }))
        .child(ui::el("span", "worker").add_text(s.worker))
        .child(ui::el("button", "bump").add_text("Bump").on_click([state] {
            // The middle row is renamed: with four rows, index 2 becomes "bumped 1". When the list
            // is empty, bumps is not counted.
            auto w = state.write();
            if (w->rows.empty()) return;
            ++w->bumps;
            auto& r = w->rows[w->rows.size() / 2];
            r.name = "bumped " + std::to_string(w->bumps);
        }))
        .child(ui::el("button", "reverse").add_text("Reverse").on_click([state] {
            auto w = state.write();
            // Rows keep their keys, so only their order changes.
            std::reverse(w->rows.begin(), w->rows.end());
        }))
        .child(ui::el("a", "external")
                   .attr("href", "https://example.invalid/")
                   .attr("target", "_blank")
                   .add_text("external"))
        .child(std::move(list));
}

}  // namespace

// "--rows N" is taken from any position, and the last one wins. A trailing --rows without a value
// is ignored. A value that atoi reads as 0 keeps the four fixed rows. All the arguments also go to
// parse_options.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int rows = 0;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--rows") rows = std::atoi(args[i + 1].c_str());

    // These settings set the window's title, its size and its smallest allowed size.
    shell::WindowConfig config;
    config.title = "Vesk e2e demo";
    config.width = 1100;
    config.height = 750;
    config.min_width = 900;
    config.min_height = 600;

    // The state is made on the first call of the render function and then kept, living in main's
    // frame and captured by reference.
    std::optional<ui::Signal<DemoState>> state;
    return shell::run(
        config,
        [&] {
            if (!state) {
                DemoState s;
                if (rows > 0) {
                    for (int i = 0; i < rows; ++i)
                        s.rows.push_back({i, "row " + std::to_string(i)});
                } else {
                    // One name holds tag characters, so it tests text that looks like markup.
                    s.rows = {{1, "alpha"}, {2, "beta"}, {3, "gamma"}, {4, "<i>markup</i>"}};
                }
                state.emplace(std::move(s));
            }
            // The timer runs only in the default four-row mode.
            return app(*state, rows == 0);
        },
        shell::parse_options(args));
}
