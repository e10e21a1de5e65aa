/*
 * Turns paths into display text through paths::display, for rows showing either a full path or
 * only its last component.
 */
#include "app/components/parts/context.hpp"

#include "engine/paths.hpp"

namespace vesk::parts {

std::string path_text(const std::filesystem::path& path) {
    return paths::display(path);
}

std::string file_name_text(const std::filesystem::path& path) {
    return path.has_filename() ? paths::display(path.filename()) : std::string();
}

}  // namespace vesk::parts
