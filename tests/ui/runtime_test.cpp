#include "ui/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ui/context.hpp"
#include "ui/events.hpp"
#include "ui/hooks.hpp"
#include "ui/memo.hpp"
#include "ui/test_runtime.hpp"

namespace vesk::ui {
namespace {

using namespace std::chrono_literals;

struct Todo {
    std::vector<std::string> rows{"alpha", "beta"};
    std::string draft;
    bool locked = false;
    std::vector<std::string> log;
};

// A small list component: rows with a remove button that must not select the row, a text input
// bound to state and a button that is disabled while locked.
Node todo_view(Signal<Todo> s) {
    const Todo& t = s.read();
    Node list = el("ul", "rows");
    for (std::size_t i = 0; i < t.rows.size(); ++i) {
        std::string name = t.rows[i];
        list.child(el("li", "row")
                       .key_as(name)
                       .on_click([s, name] { s.write()->log.push_back("select " + name); })
                       .child(el("span", "name").add_text(name))
                       .child(el("button", "remove")
                                  .add_text("x")
                                  .on_click(
                                      [s, name] {
                                          auto w = s.write();
                                          std::erase(w->rows, name);
                                          w->log.push_back("remove " + name);
                                      },
                                      kStopPropagation)));
    }
    return el("div", "app")
        .child(std::move(list))
        .child(el("input", "draft")
                   .val(t.draft)
                   .on("input", [s](const Event& e) { s.write()->draft = e.value; }))
        .child(el("button", "add").disable(t.locked).add_text("Add").on_click([s] {
            auto w = s.write();
            w->rows.push_back(w->draft);
            w->draft.clear();
        }));
}

TEST(Runtime, ClicksReachTheirHandlerAndStopPropagationKeepsThemFromTheRow) {
    Signal<Todo> state;
    TestRuntime rt([&] { return todo_view(state); });

    EXPECT_TRUE(rt.click(rt.by_text("beta")));
    EXPECT_EQ(state.read().log, std::vector<std::string>{"select beta"});

    const Node* row = rt.by_key("alpha");
    ASSERT_TRUE(row);
    EXPECT_TRUE(rt.click(&row->children[1]));
    EXPECT_EQ(state.read().log, (std::vector<std::string>{"select beta", "remove alpha"}));
    EXPECT_EQ(rt.all_by_class("row").size(), 1u);
}

TEST(Runtime, EventsForVanishedNodesAndDisabledClicksAreDropped) {
    Signal<Todo> state;
    TestRuntime rt([&] { return todo_view(state); });

    std::uint32_t beta_row = rt.by_key("beta")->id;
    std::uint32_t beta_remove = rt.by_key("beta")->children[1].id;
    EXPECT_TRUE(rt.send(beta_remove, Event{.type = "click"}));
    // The page sent these before it saw the removal.
    EXPECT_FALSE(rt.send(beta_row, Event{.type = "click"}));
    EXPECT_FALSE(rt.send(beta_remove, Event{.type = "click"}));
    EXPECT_EQ(state.read().log, std::vector<std::string>{"remove beta"});

    state.write()->locked = true;
    auto renders = rt.runtime().renders();
    EXPECT_FALSE(rt.click(rt.by_class("add")));
    EXPECT_EQ(state.read().rows.size(), 1u);
    EXPECT_EQ(rt.runtime().renders(), renders);
    // An id the runtime never issued.
    EXPECT_FALSE(rt.runtime().dispatch(12345678, Event{.type = "click"}));
}

TEST(Runtime, TypingIntoABoundInputSendsNoValueBackButACorrectionIs) {
    Signal<std::string> text;
    bool upper = false;
    TestRuntime rt([&] {
        return el("div").child(el("input").val(text.read()).on("input", [&](const Event& e) {
            std::string v = e.value;
            if (upper)
                for (auto& c : v)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            text.set(v);
        }));
    });
    const Node* input = &rt.tree().children[0];
    auto value_ops = [&] {
        int n = 0;
        auto ops = nlohmann::json::parse(rt.batches().back())["ops"];
        for (const auto& op : ops) n += op[0] == "p" && op[2] == "value";
        return n;
    };

    auto before = rt.batches().size();
    rt.input(input, "a");
    rt.input(&rt.tree().children[0], "ab");
    EXPECT_EQ(text.read(), "ab");
    // The page already shows what the state holds: nothing to send.
    EXPECT_EQ(rt.batches().size(), before);

    upper = true;
    rt.input(&rt.tree().children[0], "abc");
    EXPECT_EQ(text.read(), "ABC");
    ASSERT_GT(rt.batches().size(), before);
    EXPECT_EQ(value_ops(), 1);
    EXPECT_EQ(rt.dom().root()->children[0]->value, "ABC");

    // A handler that keeps the old value puts it back on the page.
    rt.change(&rt.tree().children[0], "zzz");
    EXPECT_EQ(text.read(), "ABC");
    EXPECT_EQ(rt.dom().root()->children[0]->value, "ABC");
}

TEST(Runtime, KeysAndDropsReachTheirHandlersWithTheirData) {
    std::vector<std::string> got;
    TestRuntime rt([&] {
        return el("div")
            .child(el("input", "name")
                       .on("keydown",
                           [&](const Event& e) {
                               if (e.key == "Enter" || e.key == "Escape") got.push_back(e.key);
                           }))
            .child(el("div", "zone")
                       .on("dragover", noop_handler(), kPreventDefault)
                       .on(
                           "drop",
                           [&](const Event& e) {
                               for (const auto& p : e.paths) got.push_back(p.string());
                           },
                           kPreventDefault));
    });
    rt.keydown(rt.by_class("name"), "a");
    rt.keydown(rt.by_class("name"), "Enter");
    rt.keydown(rt.by_class("name"), "Escape");
    rt.drop(rt.by_class("zone"), {"/media/card 1", "/tmp/x.mxf"});
    EXPECT_EQ(got, (std::vector<std::string>{"Enter", "Escape", "/media/card 1", "/tmp/x.mxf"}));
    // The page learns which listeners cancel the browser's default.
    EXPECT_EQ(rt.dom().root()->children[1]->listeners,
              (std::vector<std::pair<std::string, int>>{{"dragover", kPreventDefault},
                                                        {"drop", kPreventDefault}}));
}

TEST(Runtime, OneRenderPerHandlerAndPerWriteOutsideHandlers) {
    Signal<int> n(0);
    TestRuntime rt([&] {
        return el("button").add_text(std::to_string(n.read())).on_click([&] {
            n.set(n.read() + 1);
            n.set(n.read() + 1);
        });
    });
    auto renders = rt.runtime().renders();
    rt.click(rt.by_tag("button"));
    EXPECT_EQ(rt.runtime().renders(), renders + 1);
    EXPECT_EQ(rt.tree().text_content(), "2");

    {
        auto w = n.write();
        *w = 10;
        EXPECT_EQ(rt.runtime().renders(), renders + 1);  // not before the guard ends
    }
    EXPECT_EQ(rt.runtime().renders(), renders + 2);
    EXPECT_EQ(rt.tree().text_content(), "10");
}

TEST(Runtime, LocalStateContextsAndEffects) {
    struct Theme {
        std::string colour;
    };
    std::vector<std::string> effects;
    Signal<int> outer(0);
    auto child = [&] {
        auto count = use_state<int>("child.count", [] { return 0; });
        use_effect("child.effect", count.read(), [&, count] {
            // The committed tree is visible to effects.
            effects.push_back(std::to_string(count.read()) + ":" +
                              Runtime::current()->tree()->text_content());
        });
        return el("button", use_context<Theme>().colour)
            .add_text(std::to_string(count.read()))
            .on_click([count] { count.set(count.read() + 1); });
    };
    TestRuntime rt([&] {
        Provide<Theme> theme(Theme{"dark"});
        Node inner;
        {
            Provide<Theme> nested(Theme{"light"});
            inner = child();
        }
        return el("div")
            .add_text(std::to_string(outer.read()))
            .child(std::move(inner))
            .child(el("i", use_context<Theme>().colour));
    });
    EXPECT_TRUE(rt.by_class("light"));
    EXPECT_TRUE(rt.by_class("dark"));
    rt.click(rt.by_tag("button"));
    outer.set(5);  // re-render keeps the child's count
    EXPECT_EQ(rt.tree().text_content(), "51");
    EXPECT_EQ(effects, (std::vector<std::string>{"0:00", "1:01"}));
    EXPECT_THROW(use_context<double>(), std::logic_error);
}

TEST(Runtime, MemoNotifiesOnlyWhenTheValueDiffers) {
    Signal<int> input(1);
    Memo<bool> even([&] { return input.read() % 2 == 0; }, input);
    Memo<std::string> label([&] { return even.get() ? "even" : "odd"; }, even);
    int notified = 0;
    even.subscribe([&] { ++notified; });

    EXPECT_EQ(label.get(), "odd");
    input.set(3);  // recomputed, same value: no notification, the label is not recomputed
    EXPECT_EQ(label.get(), "odd");
    EXPECT_EQ(even.computations(), 2u);
    EXPECT_EQ(label.computations(), 1u);
    EXPECT_EQ(notified, 0);

    input.set(4);
    EXPECT_EQ(label.get(), "even");
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(label.computations(), 2u);
    EXPECT_EQ(label.get(), "even");
    EXPECT_EQ(even.computations(), 3u);  // no input moved: nothing recomputed
}

TEST(Runtime, TimersTickOnTheirPeriodAndStopWithTheirHandle) {
    std::vector<int> ticks;
    Signal<int> count(0);
    std::optional<Timer> timer;
    TestRuntime rt([&] { return el("p").add_text(std::to_string(count.read())); });
    timer = rt.runtime().every(
        500ms,
        [&] {
            ticks.push_back(count.read());
            count.set(count.read() + 1);
        },
        true);
    rt.pump();
    EXPECT_EQ(ticks.size(), 1u);  // the first tick at once
    rt.advance(499ms);
    EXPECT_EQ(ticks.size(), 1u);
    rt.advance(1001ms);
    EXPECT_EQ(ticks, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(rt.tree().text_content(), "4");
    timer.reset();
    rt.advance(2000ms);
    EXPECT_EQ(ticks.size(), 4u);
    EXPECT_EQ(rt.active_timers(), 0u);
}

TEST(Runtime, PumpAppliesWhatIsQueuedInOrderThenRendersOnceAndNothingRunsWhileADialogIsOpen) {
    Signal<std::vector<int>> got;
    auto [tx, rx] = channel<int>();
    std::vector<std::uint64_t> seen_renders;
    int ticks = 0;
    TestRuntime rt([&] {
        return el("div")
            .child(el("p", "count").add_text(std::to_string(got.read().size())))
            .child(el("button", "pick").on_click([&] {
                auto folders = pick_folders();
                got.write()->push_back(static_cast<int>(folders.size()) * 100);
            }));
    });
    rt.runtime().pump<int>(std::move(rx), [&](int v) {
        seen_renders.push_back(rt.runtime().renders());
        got.write()->push_back(v);
    });
    Timer timer = rt.runtime().every(10ms, [&] { ++ticks; });
    rt.pump();

    auto renders = rt.runtime().renders();
    tx.send(1);
    tx.send(2);
    tx.send(3);
    rt.pump();
    EXPECT_EQ(got.read(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(seen_renders, (std::vector<std::uint64_t>(3, renders)));  // none in between
    EXPECT_EQ(rt.runtime().renders(), renders + 1);
    EXPECT_EQ(rt.by_class("count")->text_content(), "3");

    // A flood is applied in slices, one render each, so the host's own events get their turns
    // in between; the slice that runs out of budget wakes again and nothing is lost.
    constexpr int kFlood = 1000;
    for (int i = 0; i < kFlood; ++i) tx.send(10 + i);
    renders = rt.runtime().renders();
    rt.runtime().on_wake();
    EXPECT_GT(got.read().size(), 3u);
    EXPECT_LT(got.read().size(), 3u + kFlood);
    EXPECT_EQ(rt.runtime().renders(), renders + 1);
    rt.pump();
    ASSERT_EQ(got.read().size(), 3u + kFlood);
    for (int i = 0; i < kFlood; ++i) EXPECT_EQ(got.read()[3 + i], 10 + i);
    EXPECT_LT(rt.runtime().renders() - renders, 100u);
    EXPECT_EQ(rt.by_class("count")->text_content(), std::to_string(3 + kFlood));
    got.write()->resize(2);
    rt.pump();
    ticks = 0;

    rt.answer_folders({"/a", "/b"});
    rt.while_dialog_open = [&, tx = tx] {
        tx.send(3);
        rt.pump();
        rt.advance(50ms);
        EXPECT_FALSE(rt.click(rt.by_class("pick")));
    };
    rt.click(rt.by_class("pick"));
    EXPECT_EQ(ticks, 0);
    EXPECT_EQ(got.read(), (std::vector<int>{1, 2, 200}));
    rt.pump();  // the value that arrived meanwhile is applied after the dialog
    EXPECT_EQ(got.read(), (std::vector<int>{1, 2, 200, 3}));
    EXPECT_EQ(rt.dialogs().size(), 1u);
    EXPECT_EQ(rt.dialogs()[0].kind, "folders");
}

TEST(Runtime, CancelledDialogsGiveNothing) {
    std::optional<std::filesystem::path> saved{"x"}, opened{"x"}, folder{"x"};
    TestRuntime rt([&] {
        return el("button").on_click([&] {
            saved =
                save_file({.proposed_name = "p.json", .filter = FileFilter{"Profile", {"*.json"}}});
            opened = open_file({});
            folder = pick_folder();
        });
    });
    rt.click(rt.by_tag("button"));
    EXPECT_FALSE(saved || opened || folder);
    EXPECT_EQ(rt.dialogs()[0].options.proposed_name, "p.json");
    EXPECT_EQ(rt.dialogs()[0].options.filter->name, "Profile");
}

TEST(PageMessages, MalformedMessagesAreIgnored) {
    const char* bad[] = {
        "",
        "not json",
        "[]",
        R"({"type":"event"})",
        R"({"type":"event","node":-1,"event":"click"})",
        R"({"type":"event","node":0,"event":"click"})",
        R"({"type":"event","node":4294967296,"event":"click"})",
        R"({"type":"event","node":3,"event":7})",
        R"({"type":"event","node":3,"event":"input","value":5})",
        R"({"type":"event","node":3,"event":"drop","paths":"x"})",
        R"({"type":"event","node":3,"event":"drop","paths":[1]})",
        R"({"type":"other"})",
    };
    for (const char* m : bad) EXPECT_FALSE(parse_page_message(m)) << m;

    auto ok = parse_page_message(
        R"({"type":"event","s":9,"node":3,"event":"drop","paths":["/a b","/c"],"key":"Enter"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->seq, 9u);
    EXPECT_EQ(ok->node, 3u);
    EXPECT_EQ(ok->event.paths.size(), 2u);
    EXPECT_EQ(ok->event.paths[0], "/a b");
    EXPECT_EQ(ok->event.key, "Enter");
    EXPECT_EQ(parse_page_message(R"({"type":"hello"})")->type, PageMessage::Type::Hello);
}

}  // namespace
}  // namespace vesk::ui

namespace vesk::ui {
namespace {

struct Item {
    int id;
    std::string text;
    bool operator==(const Item&) const = default;
};

struct Lists {
    std::vector<Item> a, b;
};

// Two lists of memoised rows, each with a memoised label inside.
Node lists_view(const Signal<Lists>& s, int& rendered, std::vector<std::string>& clicks) {
    auto list = [&](const char* cls, const std::vector<Item>& items) {
        Node ul = el("ul", cls);
        for (const auto& it : items) {
            ul.child(memo("item" + std::to_string(it.id), it, [&, it] {
                ++rendered;
                Node label = memo("label" + std::to_string(it.id), it.text,
                                  [&, it] { return el("b", "label").add_text(it.text); });
                return el("li", "item")
                    .key_as(std::to_string(it.id))
                    .on_click([&clicks, it] { clicks.push_back(it.text); })
                    .child(std::move(label))
                    .child(el("i").add_text(std::to_string(it.id)));
            }));
        }
        return ul;
    };
    return el("div").child(list("a", s.read().a)).child(list("b", s.read().b));
}

TEST(Memo, UnchangedSubtreesAreKeptWithTheirIdsAndHandlers) {
    Signal<Lists> s(Lists{{{1, "one"}, {2, "two"}, {3, "three"}}, {}});
    int rendered = 0;
    std::vector<std::string> clicks;
    TestRuntime rt([&] { return lists_view(s, rendered, clicks); });
    EXPECT_EQ(rendered, 3);
    std::uint32_t two = rt.by_key("2")->id;

    s.write()->a[0].text = "uno";  // one row changes
    EXPECT_EQ(rendered, 4);
    EXPECT_EQ(rt.by_key("2")->id, two);
    EXPECT_TRUE(rt.by_text("uno"));

    std::swap(s.write()->a[0], s.write()->a[2]);  // keyed move of kept rows: no render
    EXPECT_EQ(rendered, 4);
    EXPECT_EQ(rt.by_key("2")->id, two);
    rt.click(rt.by_key("2"));
    EXPECT_EQ(clicks, std::vector<std::string>{"two"});

    // Into the other list: a copy with new ids, the old one removed.
    {
        auto w = s.write();
        w->b.push_back(w->a[1]);
        w->a.erase(w->a.begin() + 1);
    }
    EXPECT_EQ(rendered, 4);
    EXPECT_NE(rt.by_key("2")->id, two);
    EXPECT_EQ(rt.all_by_class("item").size(), 3u);
    rt.click(rt.by_key("2"));
    EXPECT_EQ(clicks, (std::vector<std::string>{"two", "two"}));

    rt.runtime().page_ready();  // a reloaded page gets the whole tree again
    EXPECT_EQ(rendered, 4);
    EXPECT_EQ(rt.dom().compare(rt.tree()), "");
}

// A kept subtree's own memos stay valid: when the outer one renders again later, the inner one
// is still a hit, also after sweeps of stale entries in between.
TEST(Memo, MemosInsideAKeptSubtreeStayValid) {
    Signal<int> outer(0);
    Signal<int> churn(0);
    int outer_runs = 0, inner_runs = 0;
    TestRuntime rt([&] {
        Node transient = el("div", "transient");
        // New keys every render: their stale entries pile up and get swept.
        for (int i = 0; i < 100; ++i)
            transient.child(memo("t" + std::to_string(churn.read()) + "-" + std::to_string(i), i,
                                 [&] { return el("i"); }));
        Node kept = memo("outer", outer.read(), [&] {
            ++outer_runs;
            return el("section").child(el("p").child(memo("inner", 1, [&] {
                ++inner_runs;
                return el("b", "inner").add_text("inner");
            })));
        });
        return el("div").child(std::move(transient)).child(std::move(kept));
    });
    for (int i = 0; i < 5; ++i) churn.set(i + 1);
    EXPECT_EQ(outer_runs, 1);
    outer.set(1);
    EXPECT_EQ(outer_runs, 2);
    EXPECT_EQ(inner_runs, 1);
    ASSERT_TRUE(rt.by_class("inner"));
    EXPECT_EQ(rt.dom().compare(rt.tree()), "");
}

// A provider as components write one: state kept while its memo is mounted, the value it first
// rendered with placed into the context of its children, rendered again only for new children
// or another value.
struct Shade {
    std::string name;
};
using Kids = std::shared_ptr<const std::function<Node()>>;

Node shade_provider(std::string_view name, const std::string& shade, const Kids& kids,
                    int& mounted) {
    struct State {
        std::string provided;
        std::pair<std::string, Kids> last;
        int generation = 0;
    };
    const std::string key = instance_key(name) + ".children";
    auto& st = use_mounted<State>(key, [&] {
        ++mounted;
        return State{shade, {shade, kids}, 0};
    });
    if (st.last != std::pair(shade, kids)) {
        st.last = {shade, kids};
        ++st.generation;
    }
    return memo(key, st.generation, [&] {
        Provide<Shade> provide(Shade{st.provided});
        return (*kids)();
    });
}

// A provider that is the whole content of another keeps its state as long as it is mounted.
TEST(Memo, AProviderNestedDirectlyInAnotherKeepsItsState) {
    int mounted = 0, probes = 0;
    Signal<int> parent(0);
    Signal<std::string> inner_shade("first");
    Signal<bool> shown(true);
    auto probe = std::make_shared<const std::function<Node()>>([&] {
        ++probes;
        return el("i", "probe").add_text(use_context<Shade>().name);
    });
    TestRuntime rt([&] {
        (void)parent.read();
        if (!shown.read()) return el("div");
        // New children for the outer provider on every render, as a parent builds them.
        auto inner = std::make_shared<const std::function<Node()>>(
            [&] { return shade_provider("inner", inner_shade.read(), probe, mounted); });
        return el("div").child(shade_provider("outer", "outer", inner, mounted));
    });
    EXPECT_EQ(rt.by_class("probe")->text_content(), "first");
    EXPECT_EQ(mounted, 2);

    parent.set(1);  // the outer renders again; the inner's properties are the same
    EXPECT_EQ(mounted, 2);
    EXPECT_EQ(probes, 1);

    inner_shade.set("second");  // the inner renders again with the value it first had
    EXPECT_EQ(mounted, 2);
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(rt.by_class("probe")->text_content(), "first");
    parent.set(2);
    EXPECT_EQ(probes, 2);
    EXPECT_EQ(rt.by_class("probe")->text_content(), "first");

    // Unmounted, both go; mounted again, the inner one provides its current value.
    shown.set(false);
    shown.set(true);
    EXPECT_EQ(mounted, 4);
    EXPECT_EQ(rt.by_class("probe")->text_content(), "second");
    EXPECT_EQ(rt.dom().compare(rt.tree()), "");
}

TEST(Memo, RandomEditsKeepThePageEqualToTheTree) {
    std::mt19937 rng(7);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    Signal<Lists> s;
    int rendered = 0, next_id = 0;
    std::vector<std::string> clicks;
    TestRuntime rt([&] { return lists_view(s, rendered, clicks); });
    for (int step = 0; step < 3000; ++step) {
        auto w = s.write();
        auto& from = pick(2) ? w->a : w->b;
        auto& to = pick(2) ? w->a : w->b;
        switch (pick(6)) {
            case 0:
                to.insert(to.begin() + pick(static_cast<int>(to.size()) + 1),
                          Item{next_id++, "t" + std::to_string(pick(3))});
                break;
            case 1:
                if (!from.empty()) from.erase(from.begin() + pick(static_cast<int>(from.size())));
                break;
            case 2:
                if (!from.empty()) from[pick(static_cast<int>(from.size()))].text += "x";
                break;
            case 3:
                if (!from.empty()) {
                    auto at = from.begin() + pick(static_cast<int>(from.size()));
                    Item it = *at;
                    from.erase(at);
                    to.insert(to.begin() + pick(static_cast<int>(to.size()) + 1), it);
                }
                break;
            case 4:
                std::shuffle(from.begin(), from.end(), rng);
                break;
            default:
                w.release();
                if (pick(10) == 0) rt.runtime().page_ready();
        }
    }
    // Every batch was checked against the tree; the tree itself must match the state.
    const Lists& l = s.read();
    ASSERT_EQ(rt.all_by_class("item").size(), l.a.size() + l.b.size());
    for (const auto& it : l.a)
        EXPECT_EQ(rt.by_key(std::to_string(it.id))->text_content(),
                  it.text + std::to_string(it.id));
    EXPECT_LT(rendered, next_id * 4);
}

}  // namespace
}  // namespace vesk::ui
