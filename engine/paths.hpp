#pragma once

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::paths {

// Orders two paths component by component, each component by its bytes; a component that is a
// prefix of a longer one comes first. So "/m/A/Z.mxf" sorts before "/m/A B/C.mxf", which a plain
// byte comparison of the whole texts would not give. The root sorts before "." and "..", and
// those before names.
std::strong_ordering compare_components(const std::filesystem::path& a,
                                        const std::filesystem::path& b);

// Whether two paths name the same components: "a//b", "a/./b" and "a/b/" are all "a/b".
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` is `folder` or lies below it, component by component: "/mnt/nas/a" is within
// "/mnt/nas/", "/mnt/nas2" is not within "/mnt/nas". Neither is resolved: ".." is a name here.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder);

// A path as display text: its bytes with invalid UTF-8 replaced by U+FFFD.
std::string display(const std::filesystem::path& path);

}  // namespace vesk::paths
