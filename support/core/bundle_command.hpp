#pragma once

// What `make install` and `make uninstall` share as commands: a signal is acted on after the
// step it arrived in, what they say goes out a line each, and both take the place's lock and
// first finish or undo what a command before them left half done.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "support/core/bundle_folders.hpp"
#include "support/core/bundle_lock.hpp"

namespace vesk::updater::bundle {

// A signal that stops the command, as Ctrl-C does.
struct CutOff {
    int signum;
};

// Whether INT, TERM or HUP arrived and has not been acted on yet.
bool signal_pending();
// Throws CutOff for a signal that arrived.
void check_cut_off();
// The end of a step: the test hook's cut, then a signal that arrived meanwhile.
void step_done(std::string_view step);
// The end of the last step: the test hook's cut; a signal that arrived changes nothing now, since
// nothing is left to do.
void last_step_done(std::string_view step);

std::string signal_name(int signum);

struct Say {
    const char* command;
    void out(const std::string& line) const;
    void err(const std::string& line) const;
};

// How far an install got, for what a signal that cuts it off says.
struct Progress {
    std::optional<std::string> stage;
    bool placed = false;
};

// Runs a command's body with the signals caught, and ends the process by a signal that cut it
// off, after one line that says what is left.
int run_command(const char* command, const std::function<int(const Say&, Progress&)>& body);

// With the place's lock taken (or refused by a file system without locks, which is said), what
// an install or update cut off halfway left is finished or undone. Another command holding the
// lock, or a lock that could not be taken, refuses the command.
Result<void> recover_locked(const Place& place, int lib, const PlaceLock& lock,
                            const std::string& nothing, const Say& say);

}  // namespace vesk::updater::bundle
