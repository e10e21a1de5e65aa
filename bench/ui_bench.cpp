// Render + diff + serialise for a 5,000-row list: the first render, a one-row change and a keyed
// move, as the runtime does them for the page (the batch is built and handed to a host that only
// keeps its size).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/null_host.hpp"
#include "ui/allocator.hpp"
#include "ui/hooks.hpp"
#include "ui/runtime.hpp"

namespace {

using namespace vesk;

struct Row {
    int id;
    std::string track, old_name, new_name;
    bool conflict = false;
    bool operator==(const Row&) const = default;
};

std::vector<Row> make_rows(int n) {
    std::vector<Row> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i)
        rows.push_back({i, "V" + std::to_string(i % 4 + 1), "A00" + std::to_string(i) + ".mxf",
                        "SHOW_CAM_" + std::to_string(i) + "_V1.mxf"});
    return rows;
}

ui::Node row_view(const Row& r) {
    int id = r.id;
    return ui::el("div", r.conflict ? "rename-row conflict" : "rename-row")
        .key_as(std::to_string(id))
        .on_click([id] { benchmark::DoNotOptimize(id); })
        .child(ui::el("span", "track").add_text(r.track))
        .child(ui::el("span", "old-name").add_text(r.old_name))
        .child(ui::el("span", "arrow").add_text("→"))
        .child(ui::el("span", "new-name").add_text(r.new_name));
}

// Every row rendered on every commit, or memoised on its data.
template <bool kMemo>
ui::Node view(const ui::Signal<std::vector<Row>>& rows) {
    ui::Node list = ui::el("div", "group-card");
    list.children.reserve(rows.read().size());
    for (const auto& r : rows.read()) {
        if constexpr (kMemo)
            list.child(ui::memo("row" + std::to_string(r.id), r, [&] { return row_view(r); }));
        else
            list.child(row_view(r));
    }
    return ui::el("div", "column-body").child(std::move(list));
}

using bench::NullHost;

constexpr int kRows = 5000;

// The allocator as the desktop host sets it up.
const bool tuned = (ui::tune_allocator(), true);

template <bool kMemo>
void BM_FirstRender(benchmark::State& state) {
    ui::Signal<std::vector<Row>> rows(make_rows(kRows));
    NullHost host;
    for (auto _ : state) {
        ui::Runtime rt(host, [&] { return view<kMemo>(rows); });
        rt.page_ready();
    }
    state.counters["batch_bytes"] = static_cast<double>(host.bytes);
}
BENCHMARK(BM_FirstRender<false>)->Name("BM_FirstRender")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstRender<true>)->Name("BM_FirstRender/memo")->Unit(benchmark::kMillisecond);

template <bool kMemo>
void BM_OneRowChanges(benchmark::State& state) {
    NullHost host;
    ui::Signal<std::vector<Row>> rows;
    ui::Runtime rt(host, [&] { return view<kMemo>(rows); });
    rows.set(make_rows(kRows));
    rt.page_ready();
    int n = 0;
    for (auto _ : state) {
        // One write, one render, one batch: what a click on a row costs in C++.
        rows.write()->at(kRows / 2).new_name = "renamed " + std::to_string(++n);
    }
    state.counters["batch_bytes"] = static_cast<double>(host.bytes);
}
BENCHMARK(BM_OneRowChanges<false>)->Name("BM_OneRowChanges")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneRowChanges<true>)->Name("BM_OneRowChanges/memo")->Unit(benchmark::kMillisecond);

// The same change after other work has had the caches: in the desktop program a click comes
// after WebKit and the main loop ran, not straight after the previous render as in the loop
// above. The gap between the two is what a click costs beyond the hot figure.
void BM_OneRowChangesAfterOtherWork(benchmark::State& state) {
    NullHost host;
    ui::Signal<std::vector<Row>> rows;
    ui::Runtime rt(host, [&] { return view<true>(rows); });
    rows.set(make_rows(kRows));
    rt.page_ready();
    std::vector<std::uint32_t> other(std::size_t{16} << 20);
    std::uint32_t x = 1;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < (1 << 20); ++i) {
            x = x * 1664525u + 1013904223u;
            ++other[x % other.size()];
        }
        benchmark::DoNotOptimize(other.data());
        state.ResumeTiming();
        rows.write()->at(kRows / 2).new_name = "renamed " + std::to_string(++n);
    }
}
BENCHMARK(BM_OneRowChangesAfterOtherWork)
    ->Name("BM_OneRowChanges/memo/after_other_work")
    ->Unit(benchmark::kMillisecond);

template <bool kMemo>
void BM_KeyedMoveToFront(benchmark::State& state) {
    NullHost host;
    ui::Signal<std::vector<Row>> rows;
    ui::Runtime rt(host, [&] { return view<kMemo>(rows); });
    rows.set(make_rows(kRows));
    rt.page_ready();
    for (auto _ : state) {
        auto w = rows.write();
        Row last = w->back();
        w->pop_back();
        w->insert(w->begin(), std::move(last));
    }
}
BENCHMARK(BM_KeyedMoveToFront<false>)->Name("BM_KeyedMoveToFront")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyedMoveToFront<true>)
    ->Name("BM_KeyedMoveToFront/memo")
    ->Unit(benchmark::kMillisecond);

}  // namespace
