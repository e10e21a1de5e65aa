/*
 * An unbounded queue shared by any number of Senders and one Receiver through a mutex-guarded
 * state. Each Sender adds itself to a count that the Receiver reads to tell an empty queue from
 * one that no sender can feed any more. Destroying or overwriting the Receiver marks it gone and
 * drops whatever was still queued. channel() creates the pair.
 */
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::updater {

// An unbounded many-producer channel between an updater thread and the interface thread.
// Sends never block and are ignored once the receiver is gone; receiving never waits.
namespace detail {
template <typename T>
struct ChannelState {
    std::mutex mutex;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

// Disconnected is given only once the queue is empty and the sender count is zero.
enum class TryRecv { Value, Empty, Disconnected };

template <typename T>
class Sender {
  public:
    // Registers under the lock, so try_recv never sees a count missing a live sender.
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    // Delegates to the state constructor, so a copy counts as one more sender.
    Sender(const Sender& other) : Sender(other.state_) {}
    // A moved-from Sender holds a null state, which the destructor skips, so the count drops once.
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }

    // False when the receiving end is gone.
    bool send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        // Once the receiver is gone the value is not queued and is destroyed with this call.
        state_->queue.push_back(std::move(value));
        return true;
    }

  private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&&) noexcept = default;
    // The channel held before is closed first, so its senders see send return false.
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { close(); }

    // Takes the oldest message into `out` when there is one.
    TryRecv try_recv(std::optional<T>& out) {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
            out.emplace(std::move(state_->queue.front()));
            state_->queue.pop_front();
            return TryRecv::Value;
        }
        // Queued messages are delivered even after every sender is gone.
        return state_->senders == 0 ? TryRecv::Disconnected : TryRecv::Empty;
    }

  private:
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        // Clearing the queue destroys messages no one will read.
        state_->queue.clear();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel() {
    // The pair starts with one sender counted.
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vesk::updater
