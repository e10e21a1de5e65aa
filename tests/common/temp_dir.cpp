/*
 * TempDir creates a unique folder with mkdtemp and, on destruction, gives the owner full access to
 * every real subfolder before removing the whole tree. EnvGuard records a variable's previous
 * value when it is constructed and restores or unsets it when it is destroyed. read_file loads a
 * file as bytes, and the two path functions return directories fixed at build time.
 */
#include "tests/common/temp_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vesk::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp fills in the trailing XXXXXX in place, so the final name is read back from the same
    // buffer.
    std::string pattern = (fs::temp_directory_path() / "vesk-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// Every filesystem call takes `ec`, so the destructor does not throw; an error ends the walk and
// the removal quietly.
TempDir::~TempDir() {
    std::error_code ec;
    // Folders made unreadable by a test must become removable again.
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinked folders are skipped so that permissions change only inside the tree and never
        // on a link's target.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The iterator does not visit the root itself, so the root gets the same treatment separately.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view content) const {
    fs::path full = path_ / rel;
    fs::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + full.string());
    return full;
}

EnvGuard::EnvGuard(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // old_ stays empty only when the variable was absent. A variable set to an empty string is
    // restored as empty.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

fs::path shared_dir() {
    // VESK_SHARED_DIR and VESK_BUILD_DIR must be defined by the build as string paths.
    return VESK_SHARED_DIR;
}
fs::path build_dir() {
    return VESK_BUILD_DIR;
}

}  // namespace vesk::testing
