#include "support/gui/theme.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ui/test_runtime.hpp"

namespace vesk::theme {
namespace {

// Every field distinct, so a style that reads the wrong field shows it.
Theme sample_theme() {
    Theme t;
    t.bg_surface = "#surface";
    t.accent = "#accent";
    t.text_primary = "#primary";
    t.text_muted = "#muted";
    t.text_on_accent = "#onaccent";
    t.overlay = "rgba(0,0,0,0.5)";
    t.shadow_lg = "0 1px 2px black";
    t.space_sm = 6;
    t.space_md = 8;
    t.space_lg = 12;
    t.space_xl = 16;
    t.radius_sm = "4px";
    t.radius_lg = "8px";
    return t;
}

TEST(ThemeStyles, FillTheirFieldsInOrder) {
    const Theme t = sample_theme();
    const struct {
        std::string got;
        std::string want;
    } cases[] = {
        {overlay_style(t, 998),
         "position:fixed;inset:0;background:rgba(0,0,0,0.5);display:flex;align-items:center;"
         "justify-content:center; z-index: 998;"},
        {overlay_style(t, 1002),
         "position:fixed;inset:0;background:rgba(0,0,0,0.5);display:flex;align-items:center;"
         "justify-content:center; z-index: 1002;"},
        {dialog_style(t, 560, " max-height: 85vh;"),
         "background:#surface;color:#primary;padding:16px;border-radius:8px;width:560px;"
         "max-width:90vw;max-height:90vh;overflow-y:auto;box-shadow:0 1px 2px black; "
         "max-height: 85vh;"},
        {primary_button_style(t),
         "background:#accent;color:#onaccent;border:none;padding:6px 12px;border-radius:4px;"
         "cursor:pointer;"},
        {secondary_button_style(t),
         "background:#555;color:#primary;border:none;padding:6px 12px;border-radius:4px;"
         "cursor:pointer;"},
        {rule_style(t), "border:none;border-top:1px solid #444;margin:8px 0;"},
        {close_button_style(t),
         "background: none; border: none; cursor: pointer; color: #muted; padding: 4px;"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ThemeEquality, ComparesEveryFieldByContent) {
    Theme a = sample_theme();
    std::string copy = "#accent";  // same content, other storage
    Theme b = a;
    b.accent = copy;
    EXPECT_EQ(a, b);
    b.weight_bold = 700;
    EXPECT_NE(a, b);
    b = a;
    b.radius_full = "50%";
    EXPECT_NE(a, b);
}

// A library-style component: reads the theme on every render.
ui::Node probe(int& renders) {
    ++renders;
    return ui::el("span", "probe").add_text(use_theme().accent);
}

TEST(ThemeProvider, ChildrenReadTheNearestProvider) {
    int renders = 0;
    Theme outer = sample_theme();
    Theme inner = sample_theme();
    inner.accent = "#inner";
    ui::TestRuntime rt([&] {
        return ui::el("div")
            .child(ThemeProvider({children([&] { return probe(renders); }), outer, "outer"}))
            .child(
                ThemeProvider({children([&] {
                                   return ThemeProvider(
                                       {children([&] { return probe(renders); }), inner, "inner"});
                               }),
                               outer, "outer2"}));
    });
    auto probes = rt.all_by_class("probe");
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0]->text_content(), "#accent");
    EXPECT_EQ(probes[1]->text_content(), "#inner");
    // The provider adds no element of its own.
    EXPECT_EQ(rt.tree().children[0].tag, "span");
}

TEST(ThemeProvider, KeepsTheThemeItFirstRenderedWith) {
    int renders = 0;
    ui::Signal<Theme> given(sample_theme());
    ui::TestRuntime rt([&] {
        return ThemeProvider({children([&] { return probe(renders); }), given()});
    });
    EXPECT_EQ(rt.by_class("probe")->text_content(), "#accent");
    given.write()->accent = "#changed";
    rt.pump();
    EXPECT_EQ(renders, 2);                                       // rendered again...
    EXPECT_EQ(rt.by_class("probe")->text_content(), "#accent");  // ...with the first theme
}

TEST(ThemeProvider, RendersAgainOnlyForNewChildrenOrAnotherTheme) {
    int renders = 0;
    const Children same = children([&] { return probe(renders); });
    ui::Signal<int> parent(0);
    bool fresh_children = false;
    ui::Signal<Theme> given(sample_theme());
    ui::TestRuntime rt([&] {
        (void)parent();
        Children c = fresh_children ? children([&] { return probe(renders); }) : same;
        return ui::el("div").child(ThemeProvider({c, given()}));
    });
    ASSERT_EQ(renders, 1);

    parent.set(1);  // same children, equal theme: kept
    rt.pump();
    EXPECT_EQ(renders, 1);
    EXPECT_EQ(rt.by_class("probe")->text_content(), "#accent");

    fresh_children = true;  // an equal theme but a newly built child renders again
    parent.set(2);
    rt.pump();
    EXPECT_EQ(renders, 2);

    fresh_children = false;
    given.write()->space_xl = 99;  // back to the first children, another theme
    rt.pump();
    EXPECT_EQ(renders, 3);
    parent.set(3);
    rt.pump();
    EXPECT_EQ(renders, 3);
}

TEST(ThemeProvider, NestedProvidersOfOneNameKeepApartAndReadTheNearer) {
    int renders = 0;
    Theme inner = sample_theme();
    inner.accent = "#inner";
    ui::TestRuntime rt([&] {
        return ThemeProvider(
            {children([&] {
                 return ui::el("div")
                     .child(probe(renders))
                     .child(ThemeProvider({children([&] { return probe(renders); }), inner}))
                     .child(ThemeProvider({children([&] { return probe(renders); }), inner}));
             }),
             sample_theme()});
    });
    std::vector<std::string> seen;
    for (const ui::Node* p : rt.all_by_class("probe")) seen.push_back(p->text_content());
    EXPECT_EQ(seen, (std::vector<std::string>{"#accent", "#inner", "#inner"}));
}

TEST(ThemeProvider, AProviderMountedAgainProvidesItsCurrentThemeAndAnUnmountedOneIsFreed) {
    int renders = 0;
    ui::Signal<bool> shown(true);
    ui::Signal<Theme> given(sample_theme());
    std::weak_ptr<const std::function<ui::Node()>> last_children;
    ui::TestRuntime rt([&] {
        if (!shown()) return ui::el("div");
        Children c = children([&] { return probe(renders); });
        last_children = c;
        return ui::el("div").child(ThemeProvider({c, given()}));
    });
    given.write()->accent = "#second";
    rt.pump();
    EXPECT_EQ(rt.by_class("probe")->text_content(), "#accent");

    shown.set(false);
    rt.pump();
    // Nothing of the unmounted provider is kept: not even the children it last rendered.
    EXPECT_TRUE(last_children.expired());
    shown.set(true);
    rt.pump();
    EXPECT_EQ(rt.by_class("probe")->text_content(), "#second");
}

// A provider that is the whole content of another keeps its first theme and renders its children
// again only for another theme.
TEST(ThemeProvider, AProviderDirectlyInsideAnotherKeepsItsFirstTheme) {
    int renders = 0;
    ui::Signal<int> parent(0);
    ui::Signal<Theme> inner(sample_theme());
    inner.write()->accent = "#inner";
    const Children probes = children([&] { return probe(renders); });
    ui::TestRuntime rt([&] {
        (void)parent();
        return ThemeProvider({children([&] {
                                  return ThemeProvider({probes, inner(), "inner"});
                              }),
                              sample_theme()});
    });
    parent.set(1);
    rt.pump();
    EXPECT_EQ(renders, 1);
    inner.write()->accent = "#changed";
    rt.pump();
    EXPECT_EQ(renders, 2);
    EXPECT_EQ(rt.by_class("probe")->text_content(), "#inner");
}

TEST(ThemeProviderDeathTest, ComponentWithoutProviderStopsNamingTheTheme) {
    EXPECT_DEATH(
        {
            int renders = 0;
            ui::TestRuntime rt([&] { return probe(renders); });
        },
        "vesk::theme::Theme");
}

}  // namespace
}  // namespace vesk::theme
