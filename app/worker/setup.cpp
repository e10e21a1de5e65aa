/*
 * Offers and answers the setup question for a project, which can open the wizard, the learning
 * dialog, or the wizard followed by learning. offer_setup ties the offer to a job that has an
 * analysis, and the two toggles change only an open offer. setup_continue removes the offer under
 * the lock and opens dialogs with the lock released, taking it again briefly to mark the wizard or
 * select the job.
 */
#include <optional>
#include <string>
#include <utility>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"

namespace vesk::worker {

namespace detail {

void offer_setup(AppState& state, const std::string& project) {
    const Job* job = state.selected();
    // Prefers the selected job, falling back to the first job in list order that has an analysis;
    // with none, no offer is made.
    if (!job || !job->analysis) {
        job = nullptr;
        for (const Job& j : state.jobs)
            if (j.analysis) {
                job = &j;
                break;
            }
    }
    if (!job) return;
    state.setup_dialog = state::SetupDialog{project, job->id, true, false};
}

}  // namespace detail

void setup_set_wizard(const StateSignal& state, bool value) {
    auto s = state.write();
    if (s->setup_dialog) s->setup_dialog->wizard = value;
}

void setup_set_learn(const StateSignal& state, bool value) {
    auto s = state.write();
    if (s->setup_dialog) s->setup_dialog->learn = value;
}

void setup_continue(const StateSignal& state) {
    std::optional<state::SetupDialog> offer;
    {
        auto s = state.write();
        // Taken out before any dialog opens, so a second continue or a skip finds no offer.
        offer = std::move(s->setup_dialog);
        s->setup_dialog.reset();
    }
    if (!offer) return;
    if (offer->wizard) {
        open_wizard(state);
        if (offer->learn) {
            // The learning follows once the wizard has gone through its names; no wizard, no
            // learning.
            auto s = state.write();
            if (s->wizard_dialog) s->wizard_dialog->then_learn = true;
        }
        return;
    }
    // With neither chosen, the offer simply closes.
    if (!offer->learn) return;
    {
        auto s = state.write();
        // A job removed since the offer was made cannot be selected.
        if (s->job(offer->job_id)) s->selected_job = offer->job_id;
    }
    open_learn_dialog(state);
}

void setup_skip(const StateSignal& state) {
    auto s = state.write();
    s->setup_dialog.reset();
}

}  // namespace vesk::worker
