#pragma once

// The desktop's files of an install, the link PREFIX/bin/vesk, the entry and the icons, and
// whose each one is. A file is the install's only while it is what it wrote: the record beside
// the bundle keeps a digest of each desktop file as written, where the user reaches it and where
// that led, and the data folders any install of this bundle wrote into. A file that differs from
// that, or an entry that names another bundle, is someone else's and is left alone. Without a
// record, a file is the install's only when it is byte for byte what this install writes; for a
// record written before digests, an entry is the install's while it carries this bundle's mark,
// an icon while it is the one shipped.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "support/core/bundle_folders.hpp"

namespace vesk::updater::bundle {

inline constexpr const char* kRecord = ".vesk-install";
inline constexpr const char* kEntry = "vesk.desktop";
// What a desktop entry or an icon may weigh before it is not one of ours.
inline constexpr std::size_t kMaxOwnFile = 1 << 20;

// Reads a regular file below `dir` (`rel` reached without following links), up to `max`.
std::optional<std::string> read_at(int dir, const std::string& rel, std::size_t max);

// Writes `name` in `dir` through a new temporary file beside it, so that a reader sees the old
// file or the new one; what a writer killed before left beside it goes first.
Result<void> write_at(int dir, const std::string& name, std::string_view content);
// The same for a link holding `text`.
Result<void> link_at(int dir, const std::string& name, const std::string& text);

// Deletes the temporary files and links of `name` in `dir` whose writer is no longer running.
void clear_dead_writes(int dir, const std::string& name);

// What the install at a place wrote and where, as its record keeps it.
struct Record {
    std::vector<std::filesystem::path> datas;  // every data folder an install wrote into
    std::vector<std::filesystem::path> files;  // the link, entries and icons, where they led
    std::map<std::filesystem::path, std::string> digests;  // of each desktop file as written
    std::vector<std::filesystem::path> folders;            // made on the way to them
    // Of each file and data folder, the path the user reached it through (PREFIX/bin, the data
    // folder as named, their links), by where it led.
    std::map<std::filesystem::path, std::filesystem::path> reached;
    // Of the program's link, by where it led: each text an install wrote there.
    std::map<std::filesystem::path, std::vector<std::string>> links;
    bool digested = false;  // written since digests were kept
};

// The record of this install, read through the bundle's folder; nullopt when there is none or
// when it is another install's (a bundle copied here from elsewhere).
std::optional<Record> read_record(int bundle_fd, const Place& place);
std::string record_text(const Place& place, const Record& record);

std::string digest_of(std::string_view content);

// One desktop file an install writes: where (its folder resolved) and what.
struct DesktopFile {
    std::filesystem::path path;
    std::filesystem::path reached;  // as the user reaches it
    std::string content;
    bool entry = false;
    std::filesystem::path theme;  // for an icon: the theme folder whose cache is refreshed
};

// The entry an install of the bundle at `bundle_fd` writes for the place.
std::optional<std::string> entry_written(int bundle_fd, const Place& place);

// The entry and icons of the bundle at `bundle_fd` (its path `bundle`), for the data folder
// `data` (`reached` as the user names it), each in the folder its way leads to.
Result<std::vector<DesktopFile>> desktop_files(int bundle_fd, const std::filesystem::path& bundle,
                                               const Place& place,
                                               const std::filesystem::path& data,
                                               const std::filesystem::path& reached);

// Where a recorded file may be now: where it led when written, and where the way the user
// reached it leads now.
std::vector<std::filesystem::path> places_of(const Record& record,
                                             const std::filesystem::path& path);
// The way the user reaches a recorded file, or where it led when the record does not say.
std::filesystem::path reached_of(const Record& record, const std::filesystem::path& path);
// A recorded file none of whose places can be looked at, because the data folder it was written
// in is not there (a disk not mounted, say): it stays in the record until it can be checked.
bool out_of_reach(const Record& record, const std::filesystem::path& path);

// The folders a command made on the way to the bundle's folder `lib`, noted in that folder until
// the record holds them, so that they are removed again when the command refuses or is killed
// before its record.
inline constexpr const char* kMadeNote = ".vesk-made";
std::vector<std::filesystem::path> read_made_note(int lib, const std::filesystem::path& lib_path);
Result<void> write_made_note(int lib, const std::vector<std::filesystem::path>& folders);
void remove_made_note(int lib);
// Removes each of the folders that is empty, the deepest first.
void remove_empty_folders(std::vector<std::filesystem::path> folders);

// Whose a desktop file is.
enum class Whose { Missing, Ours, Users, Bundle };
struct Judged {
    Whose whose = Whose::Missing;
    std::string bundle;   // for Bundle: the bundle the entry names
    bool marked = false;  // an entry carrying this bundle's mark
    std::string icon;     // for Bundle: the icon the entry names
};
// The file `name` in the open folder, recorded as `path`: by the record's digest; where the
// record has none, by whether it is byte for byte `written` (what this install writes there), or
// for a record of before digests by the earlier rule.
Judged judge_at(int folder, const std::string& name, const std::filesystem::path& path,
                const Record* record, const Place& place, bool entry,
                const std::optional<std::string>& written);

// What the user is told of a desktop file that is left as someone else's.
std::string left_note(const std::filesystem::path& path, const Judged& judged, bool installing);

// The text of the link `name` in the open folder; nullopt when there is no link there.
std::optional<std::string> link_text_at(int dir, const std::string& name);

// A link of the program's, found at `at`, is Vesk's when its text is one an install of this
// bundle wrote there, whatever it leads to now: one the record keeps for it. A record of before
// link texts were kept, or none, vouches for the texts an install here writes and wrote: through
// PREFIX, the program's real path, and `../lib/vesk/bin/vesk`.
bool is_our_link(const std::string& text, const std::filesystem::path& at, const Record* record,
                 const Place& place);

// Refreshes the cache of the icon theme folder where there is one.
void refresh_icon_cache(const std::filesystem::path& theme);

// Removes the folder `rel` below `dir` and then its parents up to `dir`, while they are empty.
void remove_empty_at(int dir, const std::string& rel);
// Removes the folder at the absolute `path` when it is empty, through its parent's descriptor.
void remove_empty(const std::filesystem::path& path);

// Deletes the file `rel` below `dir`, reached without following links. What is there but could
// not be deleted is added to `failed` with the reason.
bool remove_file_at(int dir, const std::filesystem::path& shown, const std::string& rel,
                    std::vector<std::pair<std::filesystem::path, std::string>>& failed);

}  // namespace vesk::updater::bundle
