/*
 * Tells which folders sit on file systems that may stop answering, and builds the list of past
 * runs from their journals. The Linux mount table is parsed into mount points, each flagged as
 * remote or program-served by its type. A folder belongs to the deepest mount point that contains
 * it, and folders can be grouped by that mount. History entries are read from each folder's
 * rollback journal and sorted newest first.
 */
#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/paths.hpp"
#include "engine/rollback.hpp"

namespace vesk::worker {

namespace {

using rollback::EntryStatus;

// The checks run in this order, so a run counts as RolledBack only when every entry is rolled
// back; otherwise a single failed entry makes it Failed.
std::string run_status(const rollback::RollbackRecord& run) {
    if (run.count_status(EntryStatus::RolledBack) == run.entries.size()) return "RolledBack";
    if (run.count_status(EntryStatus::Failed) > 0) return "Failed";
    return "Done";
}

// File systems served over a network, or by a program (FUSE): those that may stop answering.
// fuseblk is a local disk served by a program, and answers as the disk does.
bool remote_type(std::string_view type) {
    static constexpr std::array<std::string_view, 15> kRemote = {
        "nfs",  "nfs4", "cifs",  "smb3",      "smbfs",  "ncpfs", "9p",  "afs",
        "ceph", "coda", "davfs", "glusterfs", "lustre", "gpfs",  "fuse"};
    // The "fuse." prefix covers every typed FUSE mount, and the bare "fuse" is in the list.
    // fuseblk matches neither test, so it counts as local.
    return type.starts_with("fuse.") ||
           std::find(kRemote.begin(), kRemote.end(), type) != kRemote.end();
}

// A mount point as the table writes it: space, tab, newline and backslash as octal escapes.
std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // At the last character, i + 1 equals the size, so substr gives an empty view instead of
        // throwing, and the size test then rejects it.
        const std::string_view code = field.substr(i + 1, 3);
        if (field[i] == '\\' && code.size() == 3 &&
            std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '7'; })) {
            // "\040" gives 0*64 + 4*8 + 0 = 32, a space; i then skips the three digits.
            out += static_cast<char>((code[0] - '0') * 64 + (code[1] - '0') * 8 + (code[2] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

}  // namespace

namespace detail {

std::vector<Mount> parse_mounts(std::string_view mountinfo) {
    std::vector<Mount> mounts;
    std::istringstream lines{std::string(mountinfo)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        // Fields are split on whitespace; mount points escape their spaces, so each one stays a
        // single token.
        const std::vector<std::string> f{std::istream_iterator<std::string>(fields),
                                         std::istream_iterator<std::string>()};
        // id, parent, device, root, mount point, options, optional fields, "-", type, source…
        const auto dash =
            std::find(f.begin() + std::min<std::ptrdiff_t>(6, std::ssize(f)), f.end(), "-");
        // The search for "-" starts at the seventh field, past the fixed fields, and is clamped to
        // the field count so short lines cannot step past the end. Lines with under five fields,
        // no separator, or nothing after it are skipped; the field after "-" is the type.
        if (f.size() < 5 || dash == f.end() || dash + 1 == f.end()) continue;
        mounts.push_back({unescaped(f[4]), remote_type(*(dash + 1))});
    }
    return mounts;
}

std::vector<Mount> mounts() {
    std::ifstream table("/proc/self/mountinfo");
    // An unreadable table gives no mounts, so every folder then counts as answering.
    if (!table) return {};
    std::ostringstream text;
    text << table.rdbuf();
    return parse_mounts(text.str());
}

const Mount* mount_of(const std::filesystem::path& folder, const std::vector<Mount>& mounts) {
    const std::filesystem::path at = folder.lexically_normal();
    const Mount* deepest = nullptr;
    // Starting at -1 lets a mount at "/" (one path element) still match. With >=, a later mount of
    // equal depth wins. For /mnt/nas/a, the mount /mnt/nas (three elements) beats "/".
    std::ptrdiff_t depth = -1;
    for (const Mount& m : mounts) {
        if (!paths::within(at, m.point)) continue;
        const std::ptrdiff_t d = std::distance(m.point.begin(), m.point.end());
        if (d >= depth) {
            deepest = &m;
            depth = d;
        }
    }
    return deepest;
}

bool may_not_answer(const std::filesystem::path& folder, const std::vector<Mount>& mounts) {
    const Mount* mount = mount_of(folder, mounts);
    return mount && mount->may_not_answer;
}

std::vector<MountFolders> group_by_mount(const std::vector<std::filesystem::path>& folders,
                                         const std::vector<Mount>& mounts) {
    std::vector<MountFolders> groups;
    for (const auto& folder : folders) {
        const Mount* mount = mount_of(folder, mounts);
        // Folders under no listed mount gather in one group with an empty Mount. A folder repeated
        // within a group is kept once.
        const Mount on = mount ? *mount : Mount{};
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const MountFolders& g) { return g.mount.point == on.point; });
        if (group == groups.end()) {
            groups.push_back({on, {folder}});
        } else if (std::find(group->folders.begin(), group->folders.end(), folder) ==
                   group->folders.end()) {
            group->folders.push_back(folder);
        }
    }
    return groups;
}

}  // namespace detail

std::vector<state::ProcessedHistoryEntry> build_history_entries(
    const std::vector<std::filesystem::path>& folders, std::vector<std::string>* problems) {
    std::vector<state::ProcessedHistoryEntry> entries;
    for (const auto& folder : folders) {
        // An unreadable journal is reported and skipped; the other folders are still listed.
        auto history = rollback::load_history(folder);
        if (!history) {
            if (problems)
                problems->push_back(fmt::format("Could not read the history in {}: {}",
                                                paths::display(folder), history.error().display()));
            continue;
        }
        for (const auto& run : history->runs)
            entries.push_back({folder, run.created_utc, run.operation, run_status(run),
                               run.entries.size(), run.count_status(EntryStatus::Done),
                               run.count_status(EntryStatus::Failed)});
    }
    // The sort is stable, so entries with equal times keep the order of the folders and of the
    // runs within each journal.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.when > b.when; });
    return entries;
}

}  // namespace vesk::worker
