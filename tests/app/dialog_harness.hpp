/*
 * Mounts one dialog component headless inside a "dialog-host" div, with the app's StateSignal
 * provided to it, and answers tests by CSS class: whether a modal overlay is up and what text its
 * elements hold. Tests may write to state directly and then call render().
 */
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "ui/context.hpp"
#include "ui/node.hpp"
#include "ui/runtime.hpp"
#include "ui/test_runtime.hpp"

namespace vesk::testing {

// One dialog component rendered headless with the application state provided as App provides it.
class DialogHarness {
  public:
    DialogHarness(AppState initial, std::function<ui::Node()> component)
        : state(std::move(initial)), rt([s = state, component] {
              ui::Provide<worker::StateSignal> provide(s);
              return ui::el("div", "dialog-host").child(component());
          }) {}

    // After a write from the test itself.
    void render() { rt.runtime().render(); }
    bool shown() const { return rt.by_class("modal-overlay") != nullptr; }
    std::string text_of(std::string_view cls) const {
        const ui::Node* n = rt.by_class(cls);
        return n ? n->text_content() : std::string("<none>");
    }
    std::vector<std::string> texts_of(std::string_view cls) const {
        std::vector<std::string> out;
        for (const ui::Node* n : rt.all_by_class(cls)) out.push_back(n->text_content());
        return out;
    }

    // Declared before rt, so it is constructed before rt's initializer captures it.
    worker::StateSignal state;
    ui::TestRuntime rt;
};

}  // namespace vesk::testing
