#include <algorithm>
#include <utility>

#include "app/worker.hpp"

namespace vesk::worker {

void essence_dialog_ok(const StateSignal& state) {
    auto s = state.write();
    if (!s->essence_dialog) return;
    state::EssenceDialog old = std::move(*s->essence_dialog);
    s->essence_dialog.reset();
    // Jobs removed or without gaps are passed over but stay queued: they may have gaps again by
    // the next OK.
    auto next = std::find_if(old.pending.begin(), old.pending.end(), [&](JobId id) {
        const Job* job = s->job(id);
        return job && !job->essence_gaps.empty();
    });
    if (next == old.pending.end()) return;
    const JobId shown = *next;
    std::erase(old.pending, shown);
    s->essence_dialog = state::EssenceDialog{shown, std::move(old.pending)};
}

}  // namespace vesk::worker
