#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::testing {

// A FUSE volume mounted at `mount_point` while this lives, served by `args` (a program that
// mounts where it is told and unmounts when sent SIGTERM, then its arguments). mounted() says
// whether it could be: FUSE needs the device and the right to mount.
class FuseMount {
  public:
    FuseMount(std::vector<std::string> args, const std::filesystem::path& mount_point);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    bool mounted() const { return mounted_; }
    // The server's process, for signals a server may take (none while not mounted).
    pid_t pid() const { return mounted_ ? pid_ : -1; }

  private:
    pid_t pid_ = -1;
    bool mounted_ = false;
};

}  // namespace vesk::testing
