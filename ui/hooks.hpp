#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "ui/memo.hpp"
#include "ui/node.hpp"
#include "ui/runtime.hpp"
#include "ui/signal.hpp"

namespace vesk::ui {

// Hooks for components, against the current runtime.
template <typename T, typename Init>
T& use_local(const std::string& key, Init&& init) {
    Runtime* rt = Runtime::current();
    if (!rt) throw std::logic_error("ui: use_local outside a runtime");
    return rt->local<T>(key, std::forward<Init>(init));
}

// The key of the calling component instance (see Runtime::instance_key).
inline std::string instance_key(std::string_view name) {
    Runtime* rt = Runtime::current();
    if (!rt) throw std::logic_error("ui: instance_key outside a runtime");
    return rt->instance_key(name);
}

// State of a mounted instance whose subtree is the memo `memo_key` (see Runtime::mounted_local).
template <typename T, typename Init>
T& use_mounted(const std::string& memo_key, Init&& init) {
    Runtime* rt = Runtime::current();
    if (!rt) throw std::logic_error("ui: use_mounted outside a runtime");
    return rt->mounted_local<T>(memo_key, std::forward<Init>(init));
}

// Component-local state: a signal kept under `key`.
template <typename T, typename Init>
Signal<T> use_state(const std::string& key, Init&& init) {
    return use_local<Signal<T>>(key, [&] { return Signal<T>(std::forward<Init>(init)()); });
}

// Runtime::memo against the current runtime (without one, `fn` simply renders).
template <typename D, typename F>
Node memo(const std::string& key, const D& deps, F&& fn) {
    Runtime* rt = Runtime::current();
    if (!rt) return std::forward<F>(fn)();
    return rt->memo(key, deps, std::forward<F>(fn));
}

template <typename T, typename... Inputs>
Memo<T> use_memo(const std::string& key, std::function<T()> compute, const Inputs&... inputs) {
    return use_local<Memo<T>>(key, [&] { return Memo<T>(std::move(compute), inputs...); });
}

// Runs `fn` after the render that first sees `deps` (and after any render where it changed).
template <typename D>
void use_effect(const std::string& key, const D& deps, std::function<void()> fn) {
    auto& last = use_local<std::optional<D>>(key, [] { return std::optional<D>(); });
    if (last && *last == deps) return;
    last = deps;
    Runtime::current()->after_render(std::move(fn));
}

inline Timer every(std::chrono::milliseconds period, std::function<void()> tick,
                   bool tick_now = false) {
    Runtime* rt = Runtime::current();
    if (!rt) throw std::logic_error("ui: every outside a runtime");
    return rt->every(period, std::move(tick), tick_now);
}

}  // namespace vesk::ui
