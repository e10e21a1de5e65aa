#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vesk::testing {

// Runs `body` (which makes its own files and asserts with GoogleTest) as an unprivileged user,
// so that file permissions apply to it even when the tests run as root: in this process when
// it is not root, otherwise in a forked child that has dropped to the user "nobody". Failures
// in the child fail the calling test. Returns the reason when the body could not run that way
// (privileges cannot be dropped) or skipped itself; the caller then skips with it.
std::optional<std::string> run_unprivileged(const std::function<void()>& body);

}  // namespace vesk::testing
