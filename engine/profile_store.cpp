// The store operations that connect a profile with the project memory. They live with the
// profile so that the memory knows nothing of profile files.
#include "engine/memory.hpp"
#include "engine/profile.hpp"
#include "text/utf8.hpp"

namespace vesk {

Result<std::optional<ProjectProfile>> MemoryStore::export_profile(std::string_view project) {
    auto stored = get(project);
    if (!stored) return std::move(stored).error();
    if (!*stored) return std::optional<ProjectProfile>();
    return std::optional<ProjectProfile>(
        ProjectProfile{ProjectProfile::kVersion, std::string(project), std::move(**stored)});
}

Result<std::string> MemoryStore::import_profile(const ProjectProfile& profile) {
    std::string name(text::trim(profile.project));
    if (name.empty()) return Error::Other("profile has an empty project name");
    if (auto r = save(name, profile.settings); !r) return std::move(r).error();
    return name;
}

}  // namespace vesk
