/*
 * Sorts analysed files into groups of one package name and one resolution, and reports groups
 * whose files refer to packages that no analysed file owns. group_files decides each file's
 * resolution from its folder, else its codec, else its bit rate, and judges each folder text and
 * each codec text once. Undecided files then borrow a decided picture resolution from their
 * package, where it has one. Groups are created in first-appearance order, filled with copies in
 * input order, then sorted.
 */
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

// A bare file name has an empty parent path, so "." is passed in its place.
Resolution file_resolution(const MxfFile& file, std::uint64_t threshold_mbps) {
    auto folder = file.path.parent_path();
    if (folder.empty()) folder = ".";
    return Resolution::detect(folder, file.metadata.codec, file.metadata.bitrate, threshold_mbps);
}

namespace {

// The folders that hold the files, each parsed and judged once: a card of thousands of files
// has a handful of folders. Keyed by the path text before the file name, of which the parent
// path is a function.
class Folders {
  public:
    struct Folder {
        std::filesystem::path path;
        std::optional<Resolution> verdict;
    };

    // The key is a view into the path text up to and including the last '/'. So "a/b/x.mxf" and
    // "a/b/y.mxf" share "a/b/" and that folder is judged once, and names without '/' share the
    // empty key. The views need the files to outlive this object.
    std::size_t of(const MxfFile& file) {
        const std::string_view text = file.path.native();
        const auto cut = text.rfind('/');
        const std::string_view key =
            cut == text.npos ? std::string_view() : text.substr(0, cut + 1);
        // The size is read before inserting, so a new key gets the same index that the push_back
        // below gives its folder.
        auto [it, added] = ids_.try_emplace(key, folders_.size());
        if (added) {
            auto folder = file.path.parent_path();
            if (folder.empty()) folder = ".";
            auto verdict = Resolution::by_folder(folder);
            folders_.push_back({std::move(folder), verdict});
        }
        return it->second;
    }

    const Folder& operator[](std::size_t id) const { return folders_[id]; }

    // Different keys can still name one folder, so distinct ids fall back to comparing path
    // components.
    bool same(std::size_t a, std::size_t b) const {
        return a == b || paths::same_components(folders_[a].path, folders_[b].path);
    }

  private:
    std::vector<Folder> folders_;
    std::unordered_map<std::string_view, std::size_t> ids_;
};

}  // namespace

std::vector<FileGroup> group_files(const std::vector<MxfFile>& files,
                                   std::uint64_t threshold_mbps) {
    const std::size_t count = files.size();
    Folders folders;
    std::vector<std::size_t> folder_of(count);
    std::vector<Resolution> resolutions(count);
    // Cached by codec text, empty verdicts included, so by_codec runs once per distinct codec.
    std::unordered_map<std::string_view, std::optional<Resolution>> codecs;
    for (std::size_t i = 0; i < count; ++i) {
        const MxfFile& file = files[i];
        folder_of[i] = folders.of(file);
        std::optional<Resolution> r = folders[folder_of[i]].verdict;
        if (!r && file.metadata.codec) {
            auto [it, added] = codecs.try_emplace(*file.metadata.codec);
            if (added) it->second = Resolution::by_codec(*file.metadata.codec);
            r = it->second;
        }
        resolutions[i] = r ? *r : Resolution::by_bitrate(file.metadata.bitrate, threshold_mbps);
    }

    // Packages by name, numbered in order of first appearance: one lookup per file.
    std::unordered_map<std::string_view, std::size_t> package_ids;
    package_ids.reserve(count);
    std::vector<std::size_t> package_of(count);
    // The id is read before insertion, so a new name gets the count so far: names B, A, B get ids
    // 0, 1, 0.
    for (std::size_t i = 0; i < count; ++i)
        package_of[i] = package_ids.try_emplace(files[i].metadata.package_name, package_ids.size())
                            .first->second;
    const std::size_t packages = package_ids.size();

    // Decided picture resolutions per package, in input order, with the folder each was found
    // in: a list per package threaded through one array.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    // A decided picture file; next is the index in known of the same package's following one, or
    // kNone.
    struct Known {
        std::size_t folder;
        Resolution resolution;
        std::size_t next = kNone;
    };
    std::vector<Known> known;
    std::vector<std::size_t> first_known(packages, kNone), last_known(packages, kNone);
    for (std::size_t i = 0; i < count; ++i) {
        if (files[i].track.is_audio || resolutions[i] == Resolution::UnknownRes) continue;
        // The new element's index is known.size() before the push: it becomes the head of an empty
        // list or follows the old tail, and then it is the tail.
        const std::size_t p = package_of[i];
        (last_known[p] == kNone ? first_known[p] : known[last_known[p]].next) = known.size();
        last_known[p] = known.size();
        known.push_back({folder_of[i], resolutions[i]});
    }

    for (std::size_t i = 0; i < count; ++i) {
        // Only undecided files are filled, audio or not; decided files keep their resolution.
        if (resolutions[i] != Resolution::UnknownRes) continue;
        const std::size_t first = first_known[package_of[i]];
        if (first == kNone) continue;
        // The first entry in the package's list with the file's folder wins, else the list's head.
        // With R1 found in folder A and then R2 in folder B, an undecided file in B gets R2 and
        // one in folder C gets R1.
        std::size_t k = first;
        while (k != kNone && !folders.same(known[k].folder, folder_of[i])) k = known[k].next;
        resolutions[i] = known[k == kNone ? first : k].resolution;
    }

    // Each file's group, then the groups filled: every file is copied once, into its place.
    std::vector<std::array<std::optional<std::size_t>, 3>> index(packages);
    std::vector<FileGroup> groups;
    std::vector<std::size_t> group_of(count);
    std::vector<std::size_t> sizes;
    // Counting first lets each group reserve its exact size, so the second pass copies every file
    // straight into place in input order.
    for (std::size_t i = 0; i < count; ++i) {
        auto& slot = index[package_of[i]][resolutions[i]];
        if (!slot) {
            slot = groups.size();
            groups.push_back({files[i].metadata.package_name, {}, resolutions[i]});
            sizes.push_back(0);
        }
        group_of[i] = *slot;
        ++sizes[*slot];
    }
    for (std::size_t g = 0; g < groups.size(); ++g) groups[g].files.reserve(sizes[g]);
    for (std::size_t i = 0; i < count; ++i) groups[group_of[i]].files.push_back(files[i]);

    // The enumeration order equals the order of the display texts.
    std::stable_sort(groups.begin(), groups.end(), [](const FileGroup& a, const FileGroup& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.resolution < b.resolution;
    });
    return groups;
}

std::vector<EssenceGap> missing_essences(const std::vector<FileGroup>& groups,
                                         const std::vector<MxfFile>& files) {
    std::unordered_set<std::string_view> present;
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
        // Only groups with both a referring file and an owning file are checked; other groups
        // yield no gap.
        if (!refers || !owns) continue;

        std::vector<std::string_view> referenced;
        // Duplicates across the group's files are dropped, keeping first-reference order.
        std::unordered_set<std::string_view> seen;
        for (const auto& file : group.files)
            for (const auto& id : file.metadata.referenced_package_ids)
                if (seen.insert(id).second) referenced.push_back(id);

        std::vector<std::string> missing;
        for (const auto id : referenced)
            if (!present.contains(id)) missing.emplace_back(id);
        if (missing.empty()) continue;
        // Example: references X, Y, Y, Z, where only Y is owned by no file, give missing [Y],
        // referenced 3, present 2.
        const std::size_t count = missing.size();
        gaps.push_back({group.name, std::move(missing), referenced.size(),
                        referenced.size() - count, group.resolution});
    }
    return gaps;
}

}  // namespace grouping

}  // namespace vesk
