/*
 * Builds and edits the learn dialog, which maps each camera detected on the selected job's audio
 * files to a key and gives each of that camera's channels a label, then writes the result into the
 * settings. Opening reads the analysis through a naming engine made from the current settings and
 * fills the dialog from the stored keys and labels. The edit calls change only the shown camera or
 * the index, each under one write. Apply trims the typed values, replaces the stored maps and
 * persists them under the current project key. The edits and apply do nothing while no dialog is
 * open.
 */
#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "text/utf8.hpp"

namespace vesk::worker {
namespace {

// Runs `f` on the open dialog's shown camera, under one write.
template <typename F>
void edit_camera(const StateSignal& state, F&& f) {
    auto s = state.write();
    if (!s->learn_dialog) return;
    auto& d = *s->learn_dialog;
    // An index past the end, as with an empty camera list, makes the edit do nothing.
    if (d.index >= d.cameras.size()) return;
    f(d.cameras[d.index]);
}

}  // namespace

// Skips the id's first character, whatever it is, and one '+' after it, then reads all the rest as
// a decimal number: "A12" gives 12 and "A+7" gives 7. An empty id or rest, any other character or
// a value beyond 32 bits gives 0, which sorts first.
std::uint32_t channel_number(std::string_view id) {
    if (id.empty()) return 0;
    std::string_view rest = id.substr(1);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return 0;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc() || end != rest.data() + rest.size()) return 0;
    return n;
}

void open_learn_dialog(const StateSignal& state) {
    auto s = state.write();
    const Job* job = s->selected();
    // Without a selected, analysed job, any open dialog is left as it was.
    if (!job || !job->analysis) return;
    auto engine = make_naming_engine(s->settings);
    if (!engine) {
        s->learn_dialog.reset();
        return;
    }

    // Byte-wise order of cameras and ids; a camera and id met twice give one entry.
    std::map<std::string, std::set<std::string>> found;
    for (const MxfFile& file : job->analysis->files) {
        if (!file.track.is_audio) continue;
        // The detected camera: the learn dialog maps cameras to keys itself.
        auto camera = engine.value().detected_camera(file.metadata.package_name);
        if (!camera) continue;
        found[*camera].insert(file.track.track_identifier());
    }
    // When no camera is detected on any audio file, there is no dialog.
    if (found.empty()) {
        s->learn_dialog.reset();
        return;
    }

    const Settings& settings = s->settings;
    state::LearnDialog dialog;
    for (auto& [camera, ids] : found) {
        state::LearnCamera entry;
        entry.camera = camera;
        auto key = settings.audio_camera_keys.find(camera);
        // Labels are looked up under the key, so cameras that share a key start with the same
        // labels.
        entry.key = key != settings.audio_camera_keys.end() ? key->second : camera;
        auto stored = settings.audio_labels.find(entry.key);
        for (const std::string& id : ids) {
            std::string label;
            if (stored != settings.audio_labels.end()) {
                if (auto l = stored->second.find(id); l != stored->second.end()) label = l->second;
            }
            entry.channels.push_back({id, std::move(label)});
        }
        // Track 11 before track 100, which text order would put first.
        std::stable_sort(entry.channels.begin(), entry.channels.end(),
                         [](const state::LearnChannel& a, const state::LearnChannel& b) {
                             // The sort is stable, so ids of equal number, including all those
                             // that read as 0, keep the set's byte order.
                             return channel_number(a.id) < channel_number(b.id);
                         });
        dialog.cameras.push_back(std::move(entry));
    }
    dialog.use_labels = settings.use_audio_labels;
    s->learn_dialog = std::move(dialog);
}

void learn_camera_key(const StateSignal& state, std::string text) {
    edit_camera(state, [&](state::LearnCamera& camera) { camera.key = std::move(text); });
}

void learn_channel_label(const StateSignal& state, std::size_t position, std::string text) {
    // Kept as typed, so that a space can be typed between words; Apply trims.
    edit_camera(state, [&](state::LearnCamera& camera) {
        if (position < camera.channels.size()) camera.channels[position].label = std::move(text);
    });
}

void learn_next_camera(const StateSignal& state) {
    auto s = state.write();
    if (s->learn_dialog && s->learn_dialog->index + 1 < s->learn_dialog->cameras.size())
        ++s->learn_dialog->index;
}

void learn_prev_camera(const StateSignal& state) {
    auto s = state.write();
    if (s->learn_dialog && s->learn_dialog->index > 0 &&
        s->learn_dialog->index <= s->learn_dialog->cameras.size())
        --s->learn_dialog->index;
}

void learn_set_use_labels(const StateSignal& state, bool use) {
    auto s = state.write();
    if (s->learn_dialog) s->learn_dialog->use_labels = use;
}

void close_learn_dialog(const StateSignal& state) {
    auto s = state.write();
    s->learn_dialog.reset();
}

void learn_apply(const StateSignal& state) {
    auto s = state.write();
    if (!s->learn_dialog) return;
    // The dialog is taken out and closed first, so it is gone whatever follows.
    state::LearnDialog dialog = std::move(*s->learn_dialog);
    s->learn_dialog.reset();

    AudioChannelLabels labels;
    AudioCameraKeys keys;
    for (const state::LearnCamera& camera : dialog.cameras) {
        std::string key(text::trim(camera.key));
        // A blank key falls back to the camera, and a key equal to the camera stores no entry.
        if (key.empty()) key = camera.camera;
        if (key != camera.camera) keys[camera.camera] = key;
        std::unordered_map<std::string, std::string> channels;
        for (const state::LearnChannel& channel : camera.channels) {
            std::string label(text::trim(channel.label));
            if (!label.empty()) channels[channel.id] = std::move(label);
        }
        // A later camera with the same key replaces an earlier one's labels.
        if (!channels.empty()) labels[key] = std::move(channels);
    }
    // The whole maps are replaced, so keys and labels absent from the dialog are dropped; the
    // result is then saved under the current project key.
    s->settings.audio_labels = std::move(labels);
    s->settings.audio_camera_keys = std::move(keys);
    s->settings.use_audio_labels = dialog.use_labels;
    persist_settings_as(*s, s->project_key());
}

}  // namespace vesk::worker
