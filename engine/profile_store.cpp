// The store operations that connect a profile with the project memory. They live with the
// profile so that the memory knows nothing of profile files.
#include <fmt/format.h>

#include "engine/memory.hpp"
#include "engine/profile.hpp"

namespace vesk {

namespace {

std::string trim(std::string_view text) {
    // ASCII white space and the other Unicode White_Space characters, as UTF-8.
    static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                 "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                 "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                 "\u2029", "\u202F", "\u205F", "\u3000"};
    auto is_ascii_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        if (is_ascii_space(text.front())) {
            text.remove_prefix(1);
            changed = true;
            continue;
        }
        if (is_ascii_space(text.back())) {
            text.remove_suffix(1);
            changed = true;
            continue;
        }
        for (auto wide : kWide) {
            if (text.starts_with(wide)) {
                text.remove_prefix(wide.size());
                changed = true;
            } else if (text.ends_with(wide)) {
                text.remove_suffix(wide.size());
                changed = true;
            }
        }
    }
    return std::string(text);
}

}  // namespace

Result<std::optional<ProjectProfile>> MemoryStore::export_profile(std::string_view project) {
    auto stored = get(project);
    if (!stored) return std::move(stored).error();
    if (!*stored) return std::optional<ProjectProfile>();
    return std::optional<ProjectProfile>(
        ProjectProfile{ProjectProfile::kVersion, std::string(project), std::move(**stored)});
}

Result<std::string> MemoryStore::import_profile(const ProjectProfile& profile) {
    std::string name = trim(profile.project);
    if (name.empty()) return Error::Other("profile has an empty project name");
    if (auto r = save(name, profile.settings); !r) return std::move(r).error();
    return name;
}

}  // namespace vesk
