#include "support/core/bundle_command.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/core/bundle_recover.hpp"
#include "support/core/bundle_stage.hpp"

namespace vesk::updater::bundle {
namespace {

volatile sig_atomic_t g_pending = 0;

void on_signal(int signum) {
    if (g_pending == 0) g_pending = signum;
}

// Only noted when it arrives: the command acts on it after the step it arrived in, so that no
// step is broken off halfway. One ignored when the process started (nohup, a background job)
// stays ignored, also for the programs it runs.
void catch_signals() {
    for (const int signum : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(signum, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_signal;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signum, &action, nullptr);
    }
}

[[noreturn]] void end_by(int signum) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(signum, SIG_DFL);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signum);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signum);
    ::_exit(128 + signum);
}

// A lock refused by the file system (NFS without its lock service, or one that wants the file
// open for writing), as opposed to a lock file that could not be opened at all.
bool refuses_locks(int err) {
    return err == ENOLCK || err == EBADF || err == EOPNOTSUPP || err == ENOSYS;
}

}  // namespace

bool signal_pending() {
    return g_pending != 0;
}

void check_cut_off() {
    if (g_pending != 0) throw CutOff{g_pending};
}

void step_done(std::string_view step) {
    crash_point(step);
    check_cut_off();
}

void last_step_done(std::string_view step) {
    crash_point(step);
}

std::string signal_name(int signum) {
    const char* abbrev = ::sigabbrev_np(signum);
    return fmt::format("SIG{}", abbrev ? abbrev : std::to_string(signum));
}

void Say::out(const std::string& line) const {
    std::printf("%s: %s\n", command, line.c_str());
}

void Say::err(const std::string& line) const {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", command, line.c_str());
}

int run_command(const char* command, const std::function<int(const Say&, Progress&)>& body) {
    catch_signals();
    const Say say{command};
    Progress progress;
    try {
        return body(say, progress);
    } catch (const CutOff& cut) {
        // One line for the user, then the end a shell expects of a process stopped by it.
        const std::string by = signal_name(cut.signum);
        if (std::string_view(command) == "uninstall") {
            say.err(fmt::format("cut off by {}; run make uninstall again to finish", by));
        } else if (progress.placed) {
            say.err(
                fmt::format("cut off by {}; the new bundle is in place, and make install run "
                            "again finishes its link and desktop entry",
                            by));
        } else {
            say.err(fmt::format("cut off by {}; nothing was installed", by));
        }
        end_by(cut.signum);
    }
}

Result<void> recover_locked(const Place& place, int lib, const PlaceLock& lock,
                            const std::string& nothing, const Say& say) {
    if (lock.state() == PlaceLock::State::Busy) return Error::Other(busy_note(place.bundle));
    if (!lock.held() && !refuses_locks(lock.error())) {
        return Error::Other(fmt::format("{}: {}; {}",
                                        (place.lib / lock_file_name(kBundleName)).string(),
                                        std::strerror(lock.error()), nothing));
    }
    for (const auto& note : recover_under(lib, place.lib, kBundleName, lock)) say.out(note);
    if (!lock.held()) say.out(lock_refused_note(place.lib, lock.error()));
    step_done("recovered");
    return {};
}

}  // namespace vesk::updater::bundle
