/*
 * Keeps one thread-local stack of pointers per type. Provide pushes a pointer to its own copy of
 * the value and pops it when destroyed, so guards must end in reverse order. use_context reads the
 * top of the stack.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

namespace vesk::ui {

// Provides a value to every component rendered while the guard lives (innermost wins).
template <typename T>
class Provide {
  public:
    explicit Provide(T value) : value_(std::move(value)) { stack().push_back(&value_); }
    ~Provide() { stack().pop_back(); }
    // Copying is deleted and no move is declared, so value_ never moves and the pushed pointer
    // stays valid while the guard lives.
    Provide(const Provide&) = delete;
    Provide& operator=(const Provide&) = delete;

    static std::vector<T*>& stack() {
        // thread_local means a value provided on one thread is never seen on another.
        thread_local std::vector<T*> s;
        return s;
    }

  private:
    T value_;
};

template <typename T>
T* try_use_context() {
    auto& s = Provide<T>::stack();
    return s.empty() ? nullptr : s.back();
}

template <typename T>
T& use_context() {
    T* v = try_use_context<T>();
    if (!v) throw std::logic_error(std::string("ui: no provider for ") + typeid(T).name());
    return *v;
}

}  // namespace vesk::ui
