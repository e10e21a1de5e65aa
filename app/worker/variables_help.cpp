/*
 * Keeps a draft of the naming pattern in variables_help while the help is open. Opening copies
 * settings.pattern, edits and inserts change only that draft, apply moves it into the settings and
 * persists them, and cancel drops it.
 */
#include <utility>

#include "app/worker.hpp"

namespace vesk::worker {

void open_variables_help(const StateSignal& state) {
    auto s = state.write();
    s->variables_help = s->settings.pattern;
}

void variables_help_pattern(const StateSignal& state, std::string text) {
    auto s = state.write();
    if (s->variables_help) *s->variables_help = std::move(text);
}

void variables_help_insert(const StateSignal& state, std::string_view placeholder) {
    auto s = state.write();
    if (s->variables_help) s->variables_help->append(placeholder);
}

void variables_help_apply(const StateSignal& state) {
    auto s = state.write();
    // Apply with no open draft leaves the settings and the stored copy untouched.
    if (!s->variables_help) return;
    s->settings.pattern = std::move(*s->variables_help);
    s->variables_help.reset();
    persist_settings(*s);
}

void variables_help_cancel(const StateSignal& state) {
    auto s = state.write();
    s->variables_help.reset();
}

}  // namespace vesk::worker
