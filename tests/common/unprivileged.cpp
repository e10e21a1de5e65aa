/*
 * When the process runs as root, run_unprivileged forks a child that drops to the user nobody and
 * then runs the body. The child reports back through its exit code: 0 means passed, 1 means a
 * GoogleTest failure and kSkipped means a skip, with the reason written to a pipe. The parent
 * reads the pipe until end of file, waits for the child and turns the outcome into either a
 * returned reason or a test failure.
 */
#include "tests/common/unprivileged.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vesk::testing {

namespace {

// This exit code makes the parent return the pipe text as a skip reason instead of failing.
constexpr int kSkipped = 77;

// Leaves root for good: supplementary groups, then group, then user.
std::optional<std::string> drop_to_nobody() {
    // These values are used when no passwd entry for nobody exists.
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (const passwd* pw = ::getpwnam("nobody")) {
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    // Groups must be changed while the process is still root; once setresuid has run, it can no
    // longer change them.
    if (::setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
    if (::setresgid(gid, gid, gid) != 0) return std::string("setresgid: ") + std::strerror(errno);
    if (::setresuid(uid, uid, uid) != 0) return std::string("setresuid: ") + std::strerror(errno);
    if (::geteuid() == 0) return std::string("still root after setresuid");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> run_unprivileged(const std::function<void()>& body) {
    if (::geteuid() != 0) {
        body();
        return std::nullopt;
    }
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    // Flushing before fork stops buffered output from being written twice, once by each process.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::string("fork: ") + std::strerror(errno);
    }
    if (pid == 0) {
        ::close(pipe_fds[0]);
        // _exit runs no atexit handlers and does not flush stdio, hence the explicit flush. The
        // reason goes to the pipe before the child exits with kSkipped.
        auto report = [&](const std::string& reason) {
            (void)!::write(pipe_fds[1], reason.data(), reason.size());
            std::fflush(nullptr);
            ::_exit(kSkipped);
        };
        if (auto why = drop_to_nobody()) report("cannot drop root privileges: " + *why);
        body();
        // The child's GoogleTest reports its own failures; exit code 1 tells the parent to count
        // them.
        if (::testing::Test::HasFailure()) {
            std::fflush(nullptr);
            ::_exit(1);
        }
        if (::testing::Test::IsSkipped()) report("the body skipped itself as user nobody");
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string reason;
    char buffer[256];
    // Reads until end of file, which comes once the child's write end closes at exit, since the
    // parent has closed its own copy. Interrupted reads are retried, and any other error keeps the
    // text read so far.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        reason.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit with any other code, or death by a signal, fails the calling test.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) return reason;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the body failed as user nobody (its failures are printed above); wait status "
        << status;
    return std::nullopt;
}

}  // namespace vesk::testing
