#pragma once

#include "app/state.hpp"
#include "app/worker.hpp"
#include "ui/channel.hpp"
#include "ui/context.hpp"
#include "ui/dialog.hpp"
#include "ui/hooks.hpp"
#include "ui/runtime.hpp"
#include "ui/signal.hpp"

namespace vesk::parts {

// What App provides to every component while it renders: the state and the worker channel.
inline ui::Signal<AppState> app_state() {
    return ui::use_context<ui::Signal<AppState>>();
}
inline worker::JobSender job_sender() {
    return ui::use_context<worker::JobSender>();
}

// A path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);
// The last component of a path as text; empty when there is none.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace vesk::parts
