#pragma once

// Who besides this user and root may write a folder. The mode's group-write bit alone says
// little: a group no one else is in (a private group under umask 002, an emptied `staff`) lets
// nobody else write, while an ACL may let someone write whatever the mode shows.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::updater::bundle {

// Why a user other than this one and root may write the folder (`st` from lstat of `path`), or
// nullopt when none may: anyone may; its group may and has a member other than those two (named
// in the group database, or whose primary group it is); or its ACL lets such a user or group
// write. What cannot be read (its ACL, its group's members) counts as a reason. The owner is not
// looked at: whose the folder is, is the caller's to judge.
std::optional<std::string> others_may_write(const std::filesystem::path& path,
                                            const struct stat& st);
// The same of an open folder (`st` from fstat of `fd`).
std::optional<std::string> others_may_write_at(int fd, const struct stat& st);

}  // namespace vesk::updater::bundle
