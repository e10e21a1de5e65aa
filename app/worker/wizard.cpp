/*
 * Walks the user through naming conventions one sample package name at a time. open_wizard picks
 * the job and collects the distinct resolved package names that contain a delimiter. With two or
 * more cameras it first shows an angle choice, which wizard_confirm_selection turns into the name
 * list; otherwise it builds the first dialog at once. Each WizardDialog holds one sample split
 * into role-tagged segments plus the names still waiting. Role changes refresh the preview, and ok
 * or skip go through finish_step and advance_wizard to the next name, optionally ending in the
 * learn dialog.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/convention.hpp"
#include "text/utf8.hpp"

namespace vesk::worker {

namespace {

using state::WizardAngle;
using state::WizardDialog;
using state::WizardSegment;

// Package names after slash handling, with one engine for all of them.
class NameResolver {
  public:
    // The engine is built once per resolver, so one resolver serves every name in a loop.
    explicit NameResolver(const Settings& settings) : engine_(make_naming_engine(settings)) {}
    std::string operator()(std::string_view name) const {
        // When the engine could not be created, names pass through unchanged.
        return engine_ ? engine_->resolve_package_name(name) : std::string(name);
    }

  private:
    Result<NamingEngine> engine_;
};

// Linear search, used to keep name lists free of duplicates while keeping first-seen order.
bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Roles in segment order, which from_sample pairs with the sample's pieces by position.
std::vector<SegmentRole> roles_of(const std::vector<WizardSegment>& segments) {
    std::vector<SegmentRole> roles;
    roles.reserve(segments.size());
    for (const WizardSegment& segment : segments) roles.push_back(segment.role);
    return roles;
}

// The job the header's Wizard works on: the selected one when analysed, else the first analysed.
const Job* wizard_job(const AppState& s) {
    if (const Job* job = s.selected(); job && job->analysis) return job;
    for (const Job& job : s.jobs)
        if (job.analysis) return &job;
    // No analysed job at all: open_wizard then does nothing.
    return nullptr;
}

std::vector<WizardAngle> angles_of(const std::vector<MxfFile>& files, const NameResolver& resolve) {
    std::vector<WizardAngle> angles;
    // Grouped with the same threshold as wizard_preview, so both see the same groups.
    for (const FileGroup& group : grouping::group_files(files, detail::kThresholdMbps)) {
        const MxfFile* video = group.video_file();
        // Groups without a picture file, or with track number 0, give no angle.
        if (!video || video->track.number == 0) continue;
        // Camera letter from the picture track number: 1 gives code point 65, "A"; 2 gives "B".
        std::string camera = text::encode(static_cast<char32_t>(64 + video->track.number));
        std::string name = resolve(group.name);
        // Several groups can share a camera; their resolved names gather under one angle without
        // duplicates.
        auto angle = std::find_if(angles.begin(), angles.end(),
                                  [&](const WizardAngle& a) { return a.camera == camera; });
        if (angle == angles.end()) {
            angles.push_back({std::move(camera), {std::move(name)}, false});
        } else if (!contains(angle->names, name)) {
            angle->names.push_back(std::move(name));
        }
    }
    std::stable_sort(angles.begin(), angles.end(), [](const WizardAngle& a, const WizardAngle& b) {
        return a.camera < b.camera;
    });
    // The first angle starts selected, so confirming at once still yields names.
    if (!angles.empty()) angles.front().selected = true;
    return angles;
}

// Takes the wizard out of the state, moves on, and saves the adopted convention when asked.
// Gives whether the wizard closed and learning was asked for after it.
bool finish_step(const StateSignal& state, bool adopt) {
    auto s = state.write();
    if (!s->wizard_dialog) return false;
    // The dialog is moved out and cleared first, so every return below leaves the wizard closed
    // unless advance_wizard installs a next step.
    WizardDialog wizard = std::move(*s->wizard_dialog);
    s->wizard_dialog.reset();
    // Both flags are read before the dialog is moved into advance_wizard.
    const bool then_learn = wizard.then_learn;
    const bool remember = wizard.remember;
    if (adopt) {
        auto convention = NameConvention::from_sample(wizard.package, roles_of(wizard.segments));
        // A name without delimiter gives no convention: the wizard stays closed.
        if (!convention) return false;
        s->settings.convention = std::move(convention);
    }
    const bool closed = advance_wizard(*s, std::move(wizard));
    // Saved under the project key only after adopting; a skip never writes the convention.
    if (adopt && remember) persist_settings_as(*s, s->project_key());
    // Learning follows only after the last name: a step that opened another dialog returns false.
    return closed && then_learn;
}

}  // namespace

state::WizardDialog make_wizard_dialog(JobId job_id, const std::vector<MxfFile>& files,
                                       const Settings& settings, std::vector<std::string> names) {
    // The first name becomes the sample and the rest wait in remaining; with no names the sample
    // stays empty.
    WizardDialog dialog;
    if (!names.empty()) {
        dialog.package = std::move(names.front());
        dialog.remaining.assign(std::make_move_iterator(names.begin() + 1),
                                std::make_move_iterator(names.end()));
    }
    // A sample without a delimiter gets no segments.
    if (auto delimiter = convention::detect_delimiter(dialog.package)) {
        const std::string cut = text::encode(*delimiter);
        const auto pieces = text::split(dialog.package, cut);
        // A learned convention of the same shape fills in the roles.
        const auto& learned = settings.convention;
        // Example: if "_" is detected in "A_001_X", there are three pieces; a learned convention
        // with "_" and three segments supplies their roles, otherwise each piece gets
        // SegmentRole::guess with its index.
        const bool fits = learned && learned->delimiter == *delimiter &&
                          learned->segments.size() == pieces.size();
        for (std::size_t i = 0; i < pieces.size(); ++i)
            dialog.segments.push_back(
                {std::string(pieces[i]),
                 fits ? learned->segments[i] : SegmentRole::guess(pieces[i], i)});
    }
    dialog.preview = wizard_preview(files, settings, dialog.package, dialog.segments);
    dialog.job_id = job_id;
    return dialog;
}

std::string wizard_preview(const std::vector<MxfFile>& files, const Settings& settings,
                           std::string_view package,
                           const std::vector<state::WizardSegment>& segments) {
    const auto groups = grouping::group_files(files, detail::kThresholdMbps);
    const NameResolver resolve(settings);
    // The preview uses the first non-empty group whose resolved name equals the sample; with no
    // such group the preview is empty.
    auto group = std::find_if(groups.begin(), groups.end(), [&](const FileGroup& g) {
        return !g.files.empty() && resolve(g.name) == package;
    });
    if (group == groups.end()) return {};
    // A trial copy, so the preview never changes the real convention.
    Settings trial = settings;
    trial.convention = NameConvention::from_sample(package, roles_of(segments));
    auto engine = make_naming_engine(trial);
    // With no engine or no generated name, the sample itself is shown.
    if (!engine) return std::string(package);
    auto name = engine->generate_filename(group->files.front(), group->resolution);
    return name ? std::move(*name) : std::string(package);
}

bool advance_wizard(AppState& state, state::WizardDialog wizard) {
    // True means finished. wizard_dialog is not cleared on this path, so the caller must have
    // cleared it, as finish_step does.
    if (wizard.remaining.empty()) return true;
    const Job* job = state.job(wizard.job_id);
    // The job was removed or lost its analysis: the wizard closes.
    if (!job || !job->analysis) {
        state.wizard_dialog.reset();
        return true;
    }
    WizardDialog next = make_wizard_dialog(wizard.job_id, job->analysis->files, state.settings,
                                           std::move(wizard.remaining));
    // Only then_learn carries over; remember is not copied into the next step.
    next.then_learn = wizard.then_learn;
    state.wizard_dialog = std::move(next);
    return false;
}

void open_wizard(const StateSignal& state) {
    auto s = state.write();
    const Job* job = wizard_job(*s);
    if (!job) return;
    // wizard_job returns only analysed jobs, so analysis is present here.
    const auto& files = job->analysis->files;
    const NameResolver resolve(s->settings);
    std::vector<std::string> names;
    for (const MxfFile& file : files) {
        std::string name = resolve(file.metadata.package_name);
        // Names without a delimiter cannot give a convention and are left out.
        if (!contains(names, name) && convention::detect_delimiter(name))
            names.push_back(std::move(name));
    }
    if (names.empty()) {
        // An earlier dialog is closed when no name qualifies.
        s->wizard_dialog.reset();
        return;
    }
    std::vector<WizardAngle> angles = angles_of(files, resolve);
    // Fewer than two cameras leave nothing to choose.
    if (angles.size() < 2) {
        s->wizard_dialog = make_wizard_dialog(job->id, files, s->settings, std::move(names));
        return;
    }
    // Angle-choice step: no sample or segments yet; naming starts in wizard_confirm_selection.
    WizardDialog choice;
    choice.remaining = std::move(names);
    choice.angles = std::move(angles);
    choice.job_id = job->id;
    s->wizard_dialog = std::move(choice);
}

void wizard_toggle_angle(const StateSignal& state, std::size_t position) {
    auto s = state.write();
    if (!s->wizard_dialog || !s->wizard_dialog->angles) return;
    auto& angles = *s->wizard_dialog->angles;
    // Out-of-range positions are ignored.
    if (position < angles.size()) angles[position].selected = !angles[position].selected;
}

void wizard_confirm_selection(const StateSignal& state) {
    auto s = state.write();
    if (!s->wizard_dialog || !s->wizard_dialog->angles) return;
    std::vector<std::string> names;
    // Names merge in sorted camera order, keeping each name's first occurrence.
    for (const WizardAngle& angle : *s->wizard_dialog->angles) {
        if (!angle.selected) continue;
        for (const std::string& name : angle.names)
            if (!contains(names, name)) names.push_back(name);
    }
    // An empty selection keeps the choice open.
    if (names.empty()) return;
    const JobId job_id = s->wizard_dialog->job_id;
    const Job* job = s->job(job_id);
    if (!job || !job->analysis) {
        s->wizard_dialog.reset();
        return;
    }
    WizardDialog next =
        make_wizard_dialog(job_id, job->analysis->files, s->settings, std::move(names));
    // then_learn is carried from the choice step.
    next.then_learn = s->wizard_dialog->then_learn;
    s->wizard_dialog = std::move(next);
}

void wizard_cycle_role(const StateSignal& state, std::size_t position) {
    auto s = state.write();
    if (!s->wizard_dialog || position >= s->wizard_dialog->segments.size()) return;
    WizardDialog& wizard = *s->wizard_dialog;
    wizard.segments[position].role = wizard.segments[position].role.next();
    // A job removed meanwhile keeps the old preview.
    if (const Job* job = s->job(wizard.job_id); job && job->analysis)
        wizard.preview =
            wizard_preview(job->analysis->files, s->settings, wizard.package, wizard.segments);
}

void wizard_set_remember(const StateSignal& state, bool remember) {
    auto s = state.write();
    if (s->wizard_dialog) s->wizard_dialog->remember = remember;
}

void wizard_dialog_ok(const StateSignal& state) {
    // Ok adopts the convention from the segments; skip only moves on.
    if (finish_step(state, true)) open_learn_dialog(state);
}

void wizard_dialog_skip(const StateSignal& state) {
    if (finish_step(state, false)) open_learn_dialog(state);
}

}  // namespace vesk::worker
