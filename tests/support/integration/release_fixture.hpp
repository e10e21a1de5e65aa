#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/common/temp_dir.hpp"

namespace vesk::testing {

// Runs a program (looked up on PATH) with its output discarded; returns its exit code.
int run_tool(const std::vector<std::string>& argv);

// Standard base64 of a file's bytes.
std::string base64_of_file(const std::filesystem::path& path);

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
