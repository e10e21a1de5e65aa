#include "support/core/bundle_writers.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

// The database entries are small; a buffer this large is a broken database, not a big entry.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

bool trusted(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

// `lookup(buffer, size)`, one of the *_r calls of the account databases, with a buffer that
// grows while the entry does not fit (and is kept for the next call): what the last call gave.
template <typename Lookup>
int looked_up(std::vector<char>& buffer, Lookup lookup) {
    if (buffer.empty()) buffer.resize(4096);
    int rc = 0;
    while ((rc = lookup(buffer.data(), buffer.size())) == ERANGE &&
           buffer.size() < kMaxEntryBytes) {
        buffer.resize(buffer.size() * 2);
    }
    return rc;
}

// The account of a member's name; nullopt when it has none or the database cannot be read.
std::optional<uid_t> uid_of(const char* name) {
    std::vector<char> buffer;
    passwd entry{};
    passwd* found = nullptr;
    const int rc = looked_up(buffer, [&](char* at, std::size_t size) {
        return ::getpwnam_r(name, &entry, at, size, &found);
    });
    if (rc != 0 || !found) return std::nullopt;
    return entry.pw_uid;
}

enum class Members { Trusted, Others, Unknown };

Members members_of(gid_t gid) {
    std::vector<char> buffer;
    group entry{};
    group* found = nullptr;
    const int rc = looked_up(buffer, [&](char* at, std::size_t size) {
        return ::getgrgid_r(gid, &entry, at, size, &found);
    });
    if (rc != 0) return Members::Unknown;
    if (found) {
        for (char** name = entry.gr_mem; *name; ++name) {
            // A name without an account may be given one later: counted as another's.
            const auto uid = uid_of(*name);
            if (!uid || !trusted(*uid)) return Members::Others;
        }
    }
    // The accounts whose primary group it is are members too, and gr_mem never names them.
    Members members = Members::Trusted;
    passwd account{};
    passwd* next = nullptr;
    ::setpwent();
    for (;;) {
        // An entry too large for the buffer is read again with a larger one.
        const int read = looked_up(buffer, [&](char* at, std::size_t size) {
            return ::getpwent_r(&account, at, size, &next);
        });
        if (read != 0 || !next) {
            if (read != 0 && read != ENOENT) members = Members::Unknown;
            break;
        }
        if (account.pw_gid == gid && !trusted(account.pw_uid)) {
            members = Members::Others;
            break;
        }
    }
    ::endpwent();
    return members;
}

Members members_cached(gid_t gid) {
    static std::map<std::pair<uid_t, gid_t>, Members> known;
    const auto key = std::pair(::geteuid(), gid);
    if (const auto it = known.find(key); it != known.end()) return it->second;
    return known[key] = members_of(gid);
}

std::string group_name(gid_t gid) {
    const group* gr = ::getgrgid(gid);
    return gr ? gr->gr_name : fmt::format("group {}", gid);
}

std::string account_name(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : fmt::format("user {}", uid);
}

// Why the group's members besides this user and root may write, if they may.
std::optional<std::string> group_writes(gid_t gid, const char* whose) {
    switch (members_cached(gid)) {
        case Members::Trusted:
            return std::nullopt;
        case Members::Others:
            return fmt::format("{}group {} has other members", whose, group_name(gid));
        case Members::Unknown:
            return fmt::format("the members of {}group {} cannot be read", whose, group_name(gid));
    }
    return std::nullopt;
}

// The access ACL as the kernel gives it (a version, then tag, permission and id per entry,
// little-endian): nullopt when the folder has none.
struct AclEntry {
    std::uint16_t tag, perm;
    std::uint32_t id;
};
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                        kMask = 0x10, kOther = 0x20, kWrite = 0x02;

std::uint32_t little(const unsigned char* p, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

struct AclRead {
    bool present = false;
    std::optional<std::string> unreadable;
    std::vector<AclEntry> entries;
};

// `get` reads the ACL's bytes as getxattr(2) does.
template <typename Get>
AclRead read_acl(const Get& get) {
    AclRead acl;
    std::vector<unsigned char> bytes(256);
    for (;;) {
        const ssize_t n = get(bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            break;
        }
        // No ACL, or a file system without them: the mode says it all.
        if (errno == ENODATA || errno == ENOTSUP) return acl;
        if (errno == ERANGE && bytes.size() < kMaxEntryBytes) {
            bytes.resize(bytes.size() * 4);
            continue;
        }
        acl.present = true;
        acl.unreadable = fmt::format("its ACL cannot be read ({})", std::strerror(errno));
        return acl;
    }
    acl.present = true;
    if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || little(bytes.data(), 4) != kAclVersion) {
        acl.unreadable = std::string("its ACL is not one this command reads");
        return acl;
    }
    for (std::size_t at = 4; at < bytes.size(); at += 8) {
        const AclEntry e{static_cast<std::uint16_t>(little(&bytes[at], 2)),
                         static_cast<std::uint16_t>(little(&bytes[at + 2], 2)),
                         little(&bytes[at + 4], 4)};
        if (e.tag != kUserObj && e.tag != kUser && e.tag != kGroupObj && e.tag != kGroup &&
            e.tag != kMask && e.tag != kOther) {
            acl.unreadable = std::string("its ACL is not one this command reads");
            return acl;
        }
        acl.entries.push_back(e);
    }
    return acl;
}

// Who the ACL lets write besides the owner, this user and root: named users and groups and the
// owning group as far as the mask lets them, and everyone else.
std::optional<std::string> acl_writes(const AclRead& acl, const struct stat& st) {
    if (acl.unreadable) return acl.unreadable;
    std::uint16_t mask = 07;
    for (const auto& e : acl.entries) {
        if (e.tag == kMask) mask = e.perm;
    }
    for (const auto& e : acl.entries) {
        const bool writes = (e.perm & kWrite) != 0 && (e.tag == kOther || (mask & kWrite) != 0);
        if (!writes) continue;
        if (e.tag == kOther) return std::string("anyone may write it");
        if (e.tag == kUser && !trusted(static_cast<uid_t>(e.id))) {
            return fmt::format("its ACL lets {} write", account_name(static_cast<uid_t>(e.id)));
        }
        if (e.tag == kGroupObj) {
            if (auto why = group_writes(st.st_gid, "its ")) return why;
        }
        if (e.tag == kGroup) {
            if (auto why = group_writes(static_cast<gid_t>(e.id), "the ACL's ")) return why;
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

std::optional<std::string> judged(const AclRead& acl, const struct stat& st) {
    if (acl.present) return acl_writes(acl, st);
    if ((st.st_mode & S_IWOTH) != 0) return std::string("anyone may write it");
    if ((st.st_mode & S_IWGRP) != 0) return group_writes(st.st_gid, "its ");
    return std::nullopt;
}

constexpr const char* kAclName = "system.posix_acl_access";

}  // namespace

std::optional<std::string> others_may_write(const fs::path& path, const struct stat& st) {
    // Another command may rename or remove the folder between its lstat and the read of its ACL
    // (one making a PREFIX under a temporary name, say): it is then judged as it is now, and one
    // that is gone lets nobody write in it.
    struct stat now = st;
    for (int tries = 0;; ++tries) {
        if (!S_ISDIR(now.st_mode)) return std::nullopt;
        bool gone = false;
        auto acl = read_acl([&](void* buffer, std::size_t size) {
            const ssize_t n = ::lgetxattr(path.c_str(), kAclName, buffer, size);
            gone = n < 0 && errno == ENOENT;
            return n;
        });
        if (!gone || tries == 3) return judged(acl, now);
        if (::lstat(path.c_str(), &now) != 0) {
            if (errno == ENOENT) return std::nullopt;
            return fmt::format("it cannot be looked at ({})", std::strerror(errno));
        }
    }
}

std::optional<std::string> others_may_write_at(int fd, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    return judged(read_acl([&](void* buffer, std::size_t size) {
                      return ::fgetxattr(fd, kAclName, buffer, size);
                  }),
                  st);
}

}  // namespace vesk::updater::bundle
