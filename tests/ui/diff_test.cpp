#include "ui/diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ui/dom_model.hpp"
#include "ui/node.hpp"

namespace vesk::ui {
namespace {

using nlohmann::json;

// Commits `next` after `prev`, applies the batch to `dom` and checks the page equals the tree.
json commit(Differ& differ, DomModel& dom, Node* prev, Node& next) {
    std::string ops;
    differ.diff(prev, next, ops);
    std::string batch = make_batch(0, ops);
    auto error = dom.apply(batch);
    EXPECT_FALSE(error) << *error;
    EXPECT_EQ(dom.compare(next), "");
    return json::parse(batch)["ops"];
}

int count_ops(const json& ops, std::string_view kind) {
    return static_cast<int>(
        std::count_if(ops.begin(), ops.end(), [&](const json& op) { return op[0] == kind; }));
}

Node list_of(const std::vector<std::string>& keys) {
    Node ul = el("ul", "list");
    for (const auto& k : keys) ul.child(el("li").key_as(k).add_text("row " + k));
    return ul;
}

std::vector<std::string> keys_of(std::string_view s) {
    std::vector<std::string> out;
    for (char c : s) out.emplace_back(1, c);
    return out;
}

std::map<std::string, std::uint32_t> ids_by_key(const Node& list) {
    std::map<std::string, std::uint32_t> out;
    for (const auto& c : list.children) out[*c.key] = c.id;
    return out;
}

TEST(Diff, KeyedChildrenKeepTheirNodesAcrossReorders) {
    struct Case {
        const char* before;
        const char* after;
        int moves, inserts, removals;
    };
    const Case cases[] = {
        {"abcde", "abcde", 0, 0, 0},  // nothing changed
        {"abcde", "edcba", 4, 0, 0},  // reversed
        {"abcde", "bcdea", 4, 0, 0},  // first to last: the others move forward one by one
        {"abcde", "eabcd", 1, 0, 0},  // last to first
        {"abcde", "abXcde", 0, 1, 0}, {"abcde", "abde", 0, 0, 1},
        {"abcde", "aebXc", 1, 1, 1},  {"", "abc", 0, 3, 0},
        {"abc", "", 0, 0, 3},         {"abcde", "adcbe", 2, 0, 0},  // swap b and d
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + c.after);
        Differ differ;
        DomModel dom;
        Node first = list_of(keys_of(c.before));
        commit(differ, dom, nullptr, first);
        auto before = ids_by_key(first);
        Node second = list_of(keys_of(c.after));
        json ops = commit(differ, dom, &first, second);
        EXPECT_EQ(count_ops(ops, "m"), c.moves);
        EXPECT_EQ(count_ops(ops, "i"), c.inserts);
        EXPECT_EQ(count_ops(ops, "d"), c.removals);
        for (const auto& [key, id] : ids_by_key(second)) {
            if (before.count(key)) {
                EXPECT_EQ(id, before[key]) << "key " << key;
            }
        }
    }
}

TEST(Diff, InsertsAtTheEndAreSentAsAppends) {
    Differ differ;
    DomModel dom;
    Node first = list_of(keys_of("ab"));
    commit(differ, dom, nullptr, first);
    Node second = list_of(keys_of("aXbYZ"));
    json ops = commit(differ, dom, &first, second);
    std::vector<long long> at;
    for (const auto& op : ops)
        if (op[0] == "i") at.push_back(op[2].get<long long>());
    EXPECT_EQ(at, (std::vector<long long>{1, -1, -1}));  // X in place; Y and Z after the rest
}

TEST(Diff, UnchangedTreeProducesNoOperationsAndTagChangesReplace) {
    auto make = [](const char* tag) {
        return el("div", "root")
            .child(el("input").attr("type", "text").val("abc"))
            .child(el(tag, "x").add_text("same"))
            .child(empty());
    };
    Differ differ;
    DomModel dom;
    Node a = make("span");
    commit(differ, dom, nullptr, a);
    Node b = make("span");
    EXPECT_TRUE(commit(differ, dom, &a, b).empty());

    Node c = make("b");
    json ops = commit(differ, dom, &b, c);
    EXPECT_EQ(count_ops(ops, "d"), 1);
    EXPECT_EQ(count_ops(ops, "i"), 1);
    EXPECT_NE(c.children[1].id, b.children[1].id);
    EXPECT_EQ(c.children[0].id, b.children[0].id);
}

TEST(Diff, PropertiesAreSentOnlyWhenTheRenderedValueChanges) {
    auto input = [](std::optional<std::string> v, std::optional<bool> checked, bool disabled) {
        Node n = el("input");
        n.value = std::move(v);
        n.checked = checked;
        n.disabled = disabled;
        return el("div").child(std::move(n));
    };
    struct Case {
        const char* name;
        Node before, after;
        std::vector<std::string> expected;  // property ops as "name=value"
    };
    Case cases[] = {
        {"same value", input("a", {}, false), input("a", {}, false), {}},
        {"new value", input("a", {}, false), input("ab", {}, false), {"value=\"ab\""}},
        {"value dropped", input("a", {}, false), input({}, {}, false), {"value=\"\""}},
        {"empty value dropped", input("", {}, false), input({}, {}, false), {}},
        {"checked on", input({}, false, false), input({}, true, false), {"checked=true"}},
        {"unset equals unchecked", input({}, {}, false), input({}, false, false), {}},
        {"disabled", input({}, {}, false), input({}, {}, true), {"disabled=true"}},
        {"enabled", input({}, {}, true), input({}, {}, false), {"disabled=false"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Differ differ;
        DomModel dom;
        commit(differ, dom, nullptr, c.before);
        json ops = commit(differ, dom, &c.before, c.after);
        std::vector<std::string> props;
        for (const auto& op : ops) {
            ASSERT_EQ(op[0], "p") << op.dump();
            props.push_back(op[2].get<std::string>() + "=" + op[3].dump());
        }
        EXPECT_EQ(props, c.expected);
    }
}

TEST(Diff, TextIsSentAsEscapedTextWithInvalidUtf8Replaced) {
    struct Case {
        std::string text;
        std::string shown;  // what the page receives, decoded
    };
    const Case cases[] = {
        {"<b>bold</b> & \"q\"", "<b>bold</b> & \"q\""},
        {"line\nbreak\ttab\x01", "line\nbreak\ttab\x01"},
        {"caf\xC3\xA9 \xE2\x9C\x93", "caf\xC3\xA9 \xE2\x9C\x93"},
        {"bad\xFFname\xC3", "bad\xEF\xBF\xBDname\xEF\xBF\xBD"},
        {"over\xC0\xAFlong", "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
        {"sep\xE2\x80\xA8x", "sep\xE2\x80\xA8x"},
        {"clap \xF0\x9F\x8E\xAC\xF0\x9F", "clap \xF0\x9F\x8E\xAC\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // As an element's own text and as a text node beside another child.
        Differ differ;
        Node n = el("p").child(el("b").add_text(c.text)).add_text(c.text);
        std::string ops;
        differ.diff(nullptr, n, ops);
        std::string batch = make_batch(0, ops);
        // Only ASCII on the wire: the web view takes such a script without decoding it.
        EXPECT_TRUE(std::all_of(batch.begin(), batch.end(), [](char ch) {
            return static_cast<unsigned char>(ch) < 0x80;
        })) << batch;
        json doc = json::parse(batch);  // throws on invalid UTF-8
        EXPECT_EQ(doc["ops"][0][1]["c"][0]["s"], c.shown);
        EXPECT_EQ(doc["ops"][0][1]["c"][1]["x"], c.shown);
    }
}

// Random trees: mixed keyed and positional children, attributes, text, properties, listeners
// and empty placeholders.
class TreeGen {
  public:
    explicit TreeGen(std::uint32_t seed) : rng_(seed) {}

    Node tree() { return element(0); }

  private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    Node element(int depth) {
        static const char* tags[] = {"div", "span", "li", "input"};
        Node n = el(tags[pick(depth == 0 ? 1 : 4)]);
        if (pick(2)) n.cls(pick(2) ? "a" : "b c");
        if (pick(3) == 0) n.attr("title", std::to_string(pick(3)));
        if (pick(4) == 0) n.style("color: red;");
        if (pick(3) == 0) n.value = std::to_string(pick(3));
        if (pick(4) == 0) n.checked = pick(2) == 1;
        n.disabled = pick(5) == 0;
        if (pick(3) == 0) n.on("click", noop_handler(), static_cast<std::uint8_t>(pick(4)));
        if (pick(4) == 0) n.on("input", noop_handler());
        // Own text, alone or spilled into a text child by the children that follow.
        if (pick(3) == 0) n.add_text("s" + std::to_string(pick(3)));
        if (depth >= 3) return n;
        int count = pick(6);
        bool keyed = pick(2) == 1;
        std::vector<int> keys{0, 1, 2, 3, 4, 5, 6, 7};
        std::shuffle(keys.begin(), keys.end(), rng_);
        for (int i = 0; i < count; ++i) {
            int what = pick(8);
            Node c = what == 0   ? text("t" + std::to_string(pick(3)))
                     : what == 1 ? empty()
                                 : element(depth + 1);
            if (keyed && pick(5) != 0) c.key = "k" + std::to_string(keys[i]);
            n.child(std::move(c));
        }
        return n;
    }

    std::mt19937 rng_;
};

TEST(Diff, RandomTreesPatchIntoFreshRenders) {
    int operations = 0;
    for (std::uint32_t seed = 1; seed <= 3000; ++seed) {
        SCOPED_TRACE(seed);
        TreeGen gen(seed);
        Differ differ;
        DomModel dom;
        Node prev = gen.tree();
        commit(differ, dom, nullptr, prev);
        for (int step = 0; step < 5; ++step) {
            Node next = gen.tree();
            std::string ops;
            differ.diff(&prev, next, ops);
            auto error = dom.apply(make_batch(0, ops));
            ASSERT_FALSE(error) << *error;
            ASSERT_EQ(dom.compare(next), "");
            // A second commit of an equal tree is empty.
            Node again = next;
            std::string none;
            ASSERT_EQ(differ.diff(&next, again, none), 0u);
            prev = std::move(again);
        }
        operations += static_cast<int>(dom.operations());
    }
    EXPECT_GT(operations, 10000);
}

TEST(Diff, IdsAreNeverReused) {
    auto collect = [](const Node& root) {
        std::set<std::uint32_t> ids;
        std::function<void(const Node&)> walk = [&](const Node& n) {
            ids.insert(n.id);
            for (const auto& c : n.children) walk(c);
        };
        walk(root);
        return ids;
    };
    Differ differ;
    DomModel dom;
    auto make = [](const char* k) {
        return el("ul").child(el("li").key_as(k).child(text(k)).child(el("b")));
    };
    Node a = make("a");
    commit(differ, dom, nullptr, a);
    Node b = make("b");
    commit(differ, dom, &a, b);
    auto before = collect(a), after = collect(b);
    EXPECT_EQ(after.size(), 4u);
    std::vector<std::uint32_t> common;
    std::set_intersection(before.begin(), before.end(), after.begin(), after.end(),
                          std::back_inserter(common));
    EXPECT_EQ(common, std::vector<std::uint32_t>{a.id});  // only the list itself stayed
}

}  // namespace
}  // namespace vesk::ui
