#include "engine/storage_calls.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <vector>

namespace vesk::storage {

namespace {

using Rep = Clock::rep;
constexpr Rep kNone = std::numeric_limits<Rep>::min();

}  // namespace

struct Work::Slot {
    std::atomic<Owner> owner{0};
    Waits waits;
    // Start of the outermost call out on this thread, kNone when none is.
    std::atomic<Rep> since{kNone};
    int depth = 0;  // calls nested on this thread; only the thread itself touches it
};

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<Work::Slot*> slots;
};

// Never destroyed: a thread stuck on storage that does not answer may still be out when the
// process exits, and ends its work, or itself, while the statics are being torn down.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

Work::Slot* registered() {
    auto* slot = new Work::Slot;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.slots.push_back(slot);
    return slot;
}

void unregister(Work::Slot* slot) {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase(r.slots, slot);
    }
    delete slot;
}

// Each thread keeps its outermost slot while it lives: the pool's threads take a new owner for
// every file they read, which then costs no lock.
struct Kept {
    Work::Slot* slot = nullptr;
    ~Kept() {
        if (slot) unregister(slot);
    }
};

thread_local Kept t_kept;
thread_local Work::Slot* t_slot = nullptr;

}  // namespace

Work::Work(Owner owner, Waits waits) : outer_(t_slot) {
    if (!outer_) {
        if (!t_kept.slot) t_kept.slot = registered();
        slot_ = t_kept.slot;
    } else {
        slot_ = registered();
    }
    slot_->waits = std::move(waits);
    slot_->owner.store(owner, std::memory_order_release);
    t_slot = slot_;
}

Work::~Work() {
    t_slot = outer_;
    if (slot_ != t_kept.slot) {
        unregister(slot_);
        return;
    }
    slot_->owner.store(0, std::memory_order_release);
    slot_->waits = {};
}

Call::Call() noexcept : slot_(t_slot) {
    if (slot_ && slot_->depth++ == 0)
        slot_->since.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
}

Call::~Call() {
    if (slot_ && --slot_->depth == 0) slot_->since.store(kNone, std::memory_order_release);
}

std::optional<Clock::duration> out_for(Owner owner, Clock::time_point now) {
    if (owner == 0) return std::nullopt;
    Rep oldest = kNone;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (const Work::Slot* slot : r.slots) {
            if (slot->owner.load(std::memory_order_acquire) != owner) continue;
            const Rep since = slot->since.load(std::memory_order_acquire);
            if (since != kNone && (oldest == kNone || since < oldest)) oldest = since;
        }
    }
    if (oldest == kNone) return std::nullopt;
    return std::max(Clock::duration::zero(), now - Clock::time_point(Clock::duration(oldest)));
}

Owner current_owner() {
    return t_slot ? t_slot->owner.load(std::memory_order_relaxed) : 0;
}

const Waits* current_waits() {
    return t_slot ? &t_slot->waits : nullptr;
}

Owner new_owner() {
    // Far above any job's number.
    static std::atomic<Owner> next{Owner{1} << 62};
    return next.fetch_add(1);
}

}  // namespace vesk::storage
