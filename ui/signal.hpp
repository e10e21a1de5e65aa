#pragma once

#include <cstdint>
#include <memory>
#include <utility>

namespace vesk::ui {

class Runtime;

namespace detail {

// The link from a signal to the runtime that renders it; cleared when the runtime ends, so a
// signal may outlive it.
struct Scheduler {
    Runtime* runtime = nullptr;
    void request_render();
};

std::shared_ptr<Scheduler> current_scheduler();

}  // namespace detail

template <typename T>
class Signal;

// Write access to a signal. When the guard ends the value counts as changed and the runtime
// renders again (once, when control returns to it).
template <typename T>
class WriteGuard {
  public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    WriteGuard(WriteGuard&& o) noexcept : cell_(std::exchange(o.cell_, nullptr)) {}
    ~WriteGuard() { release(); }

    T& operator*() const { return cell_->value; }
    T* operator->() const { return &cell_->value; }

    // Ends the write early (the guard is empty afterwards).
    void release() {
        if (!cell_) return;
        auto* cell = std::exchange(cell_, nullptr);
        ++cell->version;
        // A signal made before any runtime joins the one that writes it first.
        if (!cell->scheduler) cell->scheduler = detail::current_scheduler();
        if (cell->scheduler) cell->scheduler->request_render();
    }

  private:
    friend class Signal<T>;
    explicit WriteGuard(typename Signal<T>::Cell* cell) : cell_(cell) {}
    typename Signal<T>::Cell* cell_;
};

// A shared, reactive value owned by the interface thread. Copies share the value. Created while a
// runtime renders (or dispatches) it belongs to that runtime, else to the runtime current at its
// first write.
template <typename T>
class Signal {
  public:
    Signal() : Signal(T{}) {}
    explicit Signal(T value)
        : cell_(std::make_shared<Cell>(std::move(value), detail::current_scheduler())) {}

    const T& read() const { return cell_->value; }
    const T& operator()() const { return cell_->value; }
    [[nodiscard]] WriteGuard<T> write() const { return WriteGuard<T>(cell_.get()); }
    void set(T value) const { *write() = std::move(value); }

    // Increases with every write; memos compare it.
    std::uint64_t version() const { return cell_->version; }
    // Two handles to the same signal.
    bool same(const Signal& o) const { return cell_ == o.cell_; }

  private:
    friend class WriteGuard<T>;
    struct Cell {
        Cell(T v, std::shared_ptr<detail::Scheduler> s)
            : value(std::move(v)), scheduler(std::move(s)) {}
        T value;
        std::uint64_t version = 0;
        std::shared_ptr<detail::Scheduler> scheduler;
    };
    std::shared_ptr<Cell> cell_;
};

}  // namespace vesk::ui
