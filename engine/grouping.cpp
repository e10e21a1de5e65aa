#include "engine/grouping.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/paths.hpp"

namespace vesk {

const MxfFile* FileGroup::video_file() const {
    for (const auto& file : files)
        if (!file.track.is_audio) return &file;
    return nullptr;
}

namespace grouping {

Resolution file_resolution(const MxfFile& file, std::uint64_t threshold_mbps) {
    auto folder = file.path.parent_path();
    if (folder.empty()) folder = ".";
    return Resolution::detect(folder, file.metadata.codec, file.metadata.bitrate, threshold_mbps);
}

std::vector<FileGroup> group_files(std::vector<MxfFile> files, std::uint64_t threshold_mbps) {
    std::vector<Resolution> resolutions;
    resolutions.reserve(files.size());
    for (const auto& file : files) resolutions.push_back(file_resolution(file, threshold_mbps));

    // Decided picture resolutions per package name, with the folder each was found in.
    struct Known {
        std::filesystem::path folder;
        Resolution resolution;
    };
    std::unordered_map<std::string, std::vector<Known>> known;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].track.is_audio || resolutions[i] == Resolution::UnknownRes) continue;
        known[files[i].metadata.package_name].push_back(
            {files[i].path.parent_path(), resolutions[i]});
    }

    for (std::size_t i = 0; i < files.size(); ++i) {
        if (resolutions[i] != Resolution::UnknownRes) continue;
        auto entry = known.find(files[i].metadata.package_name);
        if (entry == known.end()) continue;
        const auto folder = files[i].path.parent_path();
        const auto& record = entry->second;
        auto same = std::find_if(record.begin(), record.end(), [&](const Known& k) {
            return paths::same_components(k.folder, folder);
        });
        resolutions[i] = (same != record.end() ? *same : record.front()).resolution;
    }

    // Index of each package's group per resolution.
    std::unordered_map<std::string, std::array<std::optional<std::size_t>, 3>> index;
    std::vector<FileGroup> groups;
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& slot = index[files[i].metadata.package_name][resolutions[i]];
        if (!slot) {
            slot = groups.size();
            groups.push_back({files[i].metadata.package_name, {}, resolutions[i]});
        }
        groups[*slot].files.push_back(std::move(files[i]));
    }

    // The enumeration order equals the order of the display texts.
    std::stable_sort(groups.begin(), groups.end(), [](const FileGroup& a, const FileGroup& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.resolution < b.resolution;
    });
    return groups;
}

std::vector<EssenceGap> missing_essences(const std::vector<FileGroup>& groups,
                                         const std::vector<MxfFile>& files) {
    std::unordered_set<std::string> present;
    for (const auto& file : files)
        if (file.metadata.file_package_id) present.insert(*file.metadata.file_package_id);

    std::vector<EssenceGap> gaps;
    for (const auto& group : groups) {
        const bool refers = std::any_of(group.files.begin(), group.files.end(), [](const auto& f) {
            return !f.metadata.referenced_package_ids.empty();
        });
        const bool owns = std::any_of(group.files.begin(), group.files.end(), [](const auto& f) {
            return f.metadata.file_package_id.has_value();
        });
        if (!refers || !owns) continue;

        std::vector<std::string> referenced;
        std::unordered_set<std::string> seen;
        for (const auto& file : group.files)
            for (const auto& id : file.metadata.referenced_package_ids)
                if (seen.insert(id).second) referenced.push_back(id);

        std::vector<std::string> missing;
        for (const auto& id : referenced)
            if (!present.contains(id)) missing.push_back(id);
        if (missing.empty()) continue;
        const std::size_t count = missing.size();
        gaps.push_back({group.name, std::move(missing), referenced.size(),
                        referenced.size() - count, group.resolution});
    }
    return gaps;
}

}  // namespace grouping

}  // namespace vesk
