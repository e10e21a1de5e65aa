#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/common/temp_dir.hpp"

namespace vesk::testing {

// Runs a program (looked up on PATH) with its output discarded; returns its exit code.
int run_tool(const std::vector<std::string>& argv);

// A program started by `spawn`.
struct Spawned {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output
};
using Env = std::vector<std::pair<std::string, std::string>>;

// Starts `argv` (looked up on PATH) in a process group of its own, so that a kill of the group
// reaches the tools it runs, with `env` added to this process's environment, in `cwd` when given;
// its standard error is discarded.
Spawned spawn(const std::vector<std::string>& argv, const Env& env = {},
              const std::filesystem::path& cwd = {});
// Waits for the program and returns its standard output; `status` gets how it ended.
std::string finish(const Spawned& p, int* status = nullptr);
// Both in one.
std::string run(const std::vector<std::string>& argv, const Env& env = {}, int* status = nullptr,
                const std::filesystem::path& cwd = {});

// Every path below `root` with the content of each file ("/" for folders, "-> t" for links),
// but the paths `skip` names and what is below them.
std::map<std::string, std::string> snapshot(
    const std::filesystem::path& root,
    const std::function<bool(const std::string& rel)>& skip = {});

// `root` and every path below it, each with its owner, group and mode before what `snapshot`
// gives: what a command changed in whose a path is or who may read it shows too.
std::map<std::string, std::string> snapshot_owned(
    const std::filesystem::path& root,
    const std::function<bool(const std::string& rel)>& skip = {});

// Makes the install at `prefix` what the release before left: the program's link relative
// (`../lib/vesk/bin/vesk`), and a record that keeps no text of it.
void as_left_by_release_before(const std::filesystem::path& prefix);

// Standard base64 of a file's bytes.
std::string base64_of_file(const std::filesystem::path& path);

// A group made for one test (run as root) and deleted after it, with the given members; its name
// holds the process number, so that tests run at once do not meet.
class TempGroup {
  public:
    explicit TempGroup(const std::vector<std::string>& members = {});
    ~TempGroup();
    TempGroup(const TempGroup&) = delete;
    TempGroup& operator=(const TempGroup&) = delete;

    bool made() const { return gid_ != static_cast<gid_t>(-1); }
    gid_t gid() const { return gid_; }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    gid_t gid_ = static_cast<gid_t>(-1);
};

// An access ACL entry as the kernel stores it, as setfacl writes it.
struct AclEntry {
    static constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                                   kMask = 0x10, kOther = 0x20;
    std::uint16_t tag, perm;
    std::uint32_t id = static_cast<std::uint32_t>(-1);
};
// Sets the access ACL of `path`: entries in the kernel's order (owner, named users, group, named
// groups, mask, others). False, with errno, when it cannot.
bool set_acl(const std::filesystem::path& path, const std::vector<AclEntry>& entries);
// An ACL that lets the named users write, as `setfacl -m u:NAME:rwx` leaves it; `mask` is what
// its mask lets through.
bool grant_write(const std::filesystem::path& path, const std::vector<uid_t>& users,
                 std::uint16_t mask = 07);

// The loopback HTTPS server of the update tests, with a throw-away certificate that only the
// tests trust. Files to serve go into root().
class ReleaseServer {
  public:
    ReleaseServer();
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    std::string url(const std::string& path) const;
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& ca_file() const { return cert_; }
    // Replaces every route (see release_server.py for their form).
    void set_routes(const nlohmann::json& routes);
    // One object per request so far: path, accept, user_agent.
    std::vector<nlohmann::json> requests() const;
    void clear_requests();

  private:
    TempDir dir_;
    std::filesystem::path root_, cert_, routes_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A minisign key pair made by the real tool.
struct SigningKey {
    explicit SigningKey(const std::filesystem::path& folder);
    // Base64 of the public-key file, as the updater configuration holds it.
    std::string public_key() const;
    // Signs `file` and returns base64 of the signature file; `legacy` makes an "Ed" signature.
    std::string sign(const std::filesystem::path& file, bool legacy = false) const;

    std::filesystem::path pub, sec;
};

}  // namespace vesk::testing
