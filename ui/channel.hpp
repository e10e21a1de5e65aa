#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::ui {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace detail {

template <typename T>
struct ChannelCore {
    std::mutex mutex;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    // Called after each successful send, outside the lock, from the sending thread.
    std::function<void()> wake;
};

}  // namespace detail

// An unbounded channel: many senders (copy a Sender for each thread), one receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

template <typename T>
class Sender {
  public:
    Sender(const Sender& o) : core_(o.core_) { attach(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone: the value is dropped.
    bool send(T value) const {
        std::function<void()> wake;
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver_alive) return false;
            core_->queue.push_back(std::move(value));
            wake = core_->wake;
        }
        if (wake) wake();
        return true;
    }

  private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
        attach();
    }
    void attach() {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    void detach() {
        if (!core_) return;
        std::function<void()> wake;
        {
            std::lock_guard lock(core_->mutex);
            if (--core_->senders == 0) wake = core_->wake;
        }
        // The last sender leaving is news too: the receiver may now see the channel closed.
        if (wake) wake();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
  public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() {
        if (!core_) return;
        std::lock_guard lock(core_->mutex);
        core_->receiver_alive = false;
        core_->queue.clear();
        core_->wake = nullptr;
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(core_->mutex);
        if (core_->queue.empty()) return std::nullopt;
        T v = std::move(core_->queue.front());
        core_->queue.pop_front();
        return v;
    }

    // No sender left and nothing queued.
    bool closed() const {
        std::lock_guard lock(core_->mutex);
        return core_->senders == 0 && core_->queue.empty();
    }

    // The hook runs on the sending thread after every send; it must only signal (wake a loop).
    void set_wake(std::function<void()> wake) {
        std::lock_guard lock(core_->mutex);
        core_->wake = std::move(wake);
    }

  private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

}  // namespace vesk::ui
