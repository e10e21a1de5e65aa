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
    // Sends `signal` to the program serving the volume, and returns once it has been taken.
    void signal(int signal) const;

  private:
    pid_t pid_ = -1;
    bool mounted_ = false;
};

}  // namespace vesk::testing
