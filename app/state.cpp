#include "app/state.hpp"

#include <fmt/format.h>

#include "engine/memory.hpp"
#include "engine/paths.hpp"

namespace vesk::state {

void Settings::apply_memory(const ProjectSettings& remembered) {
    mode = remembered.mode;
    pattern = remembered.pattern;
    prefix = remembered.prefix;
    res_marker = remembered.res_marker;
    in_place = remembered.in_place;
    operation = remembered.operation;
    slash_mode = remembered.slash_mode;
    slash_separator = remembered.slash_separator;
    slash_remembered = remembered.slash_remembered;
    convention = remembered.convention;
    audio_labels = remembered.audio_channel_labels;
    audio_camera_keys = remembered.audio_camera_keys;
    use_audio_labels = remembered.use_audio_labels;
}

ProjectSettings project_settings_from(const Settings& settings) {
    ProjectSettings out;
    out.mode = settings.mode;
    out.pattern = settings.pattern;
    out.prefix = settings.prefix;
    out.res_marker = settings.res_marker;
    out.in_place = settings.in_place;
    out.operation = settings.operation;
    out.slash_mode = settings.slash_mode;
    out.slash_separator = settings.slash_separator;
    out.slash_remembered = settings.slash_remembered;
    out.convention = settings.convention;
    out.audio_channel_labels = settings.audio_labels;
    out.audio_camera_keys = settings.audio_camera_keys;
    out.use_audio_labels = settings.use_audio_labels;
    return out;
}

Chip JobState::chip() const {
    switch (kind) {
        case Kind::Analyzing:
            return {"analyzing", fmt::format("Analyzing {}/{}", done, total)};
        case Kind::Ready:
            return {"ready", "Ready"};
        case Kind::Processing:
            return {"processing", fmt::format("Processing {}/{}", done, total)};
        case Kind::Done:
            return {"done", "Done"};
        case Kind::RolledBack:
            return {"rolledback", "Rolled back"};
        case Kind::RollbackFound:
            return {"analyzing", "Rollback file found"};
        case Kind::Failed:
            return {"failed", "Failed"};
        case Kind::LookingForHistory:
            return {"analyzing", "Looking for rollback file"};
    }
    return {"failed", "Failed"};
}

std::string Job::title() const {
    if (sources.empty()) return "Job";
    // "/media/card/" and "/media/card/." name the folder card, as "/media/card" does.
    std::filesystem::path name;
    for (const auto& part : sources.front().relative_path())
        if (!part.empty() && part != ".") name = part;
    if (name.empty() || name == "..") return "Job";
    return paths::display(name);
}

namespace {

bool same_report(const pipeline::ExecutionReport& a, const pipeline::ExecutionReport& b) {
    return a.rollback_path == b.rollback_path && a.operation == b.operation &&
           a.succeeded == b.succeeded && a.failed == b.failed && a.verification == b.verification;
}

}  // namespace

bool Job::operator==(const Job& o) const {
    if (report.has_value() != o.report.has_value()) return false;
    if (report && !same_report(*report, *o.report)) return false;
    return sources == o.sources && state == o.state && analysis == o.analysis &&
           message == o.message && slash_choices == o.slash_choices &&
           essence_gaps == o.essence_gaps && id == o.id && rolling_back == o.rolling_back &&
           analysis_serial == o.analysis_serial && undo_failed == o.undo_failed &&
           run_project == o.run_project && check_asked == o.check_asked && check == o.check &&
           not_answering == o.not_answering && waiting_for_folder == o.waiting_for_folder &&
           waiting_for_reader == o.waiting_for_reader;
}

Job* AppState::job(JobId id) {
    for (Job& j : jobs)
        if (j.id == id) return &j;
    return nullptr;
}

const Job* AppState::job(JobId id) const {
    for (const Job& j : jobs)
        if (j.id == id) return &j;
    return nullptr;
}

const Job* AppState::selected() const {
    return selected_job ? job(*selected_job) : nullptr;
}

std::string AppState::project_key() const {
    return current_project ? *current_project : std::string(memory::kDefaultProject);
}

std::string project_label(const std::optional<std::string>& project) {
    if (!project || *project == memory::kDefaultProject) return "Default";
    return *project;
}

}  // namespace vesk::state
