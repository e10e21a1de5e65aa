#include "engine/pipeline/analysis.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "engine/mxf/parser.hpp"
#include "engine/paths.hpp"

namespace vesk::pipeline {

namespace {

// Whether the text after the last '.' is "mxf" in any case. A name whose only '.' leads it
// (".mxf") has no extension. Only ASCII letters can fold onto "mxf", so comparing bytes is
// enough even for names that are not valid UTF-8.
bool has_mxf_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const auto ext = name.substr(dot + 1);
    if (ext.size() != 3) return false;
    constexpr std::string_view want = "mxf";
    for (std::size_t i = 0; i < 3; ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i]) return false;
    }
    return true;
}

// A folder entered on the way down, linked to the folder that led to it.
struct Entered {
    dev_t device;
    ino_t inode;
    std::shared_ptr<const Entered> parent;
};

bool entered_on_branch(const Entered* node, const struct stat& st) {
    for (; node; node = node->parent.get())
        if (node->device == st.st_dev && node->inode == st.st_ino) return true;
    return false;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::vector<std::filesystem::path> collect_mxf_files(const std::filesystem::path& path) {
    struct Pending {
        std::filesystem::path path;
        std::shared_ptr<const Entered> parent;
    };
    std::vector<std::filesystem::path> found;
    // An explicit stack keeps deep trees off the call stack; folders are read whole and closed
    // before descending, so depth never costs open descriptors.
    std::vector<Pending> work;
    work.push_back({path, nullptr});
    while (!work.empty()) {
        Pending item = std::move(work.back());
        work.pop_back();

        struct stat st {};
        if (::stat(item.path.c_str(), &st) != 0) continue;  // missing, broken link, no access
        if (S_ISREG(st.st_mode)) {
            if (has_mxf_extension(item.path.filename().native())) found.push_back(item.path);
            continue;
        }
        if (!S_ISDIR(st.st_mode) || entered_on_branch(item.parent.get(), st)) continue;

        std::unique_ptr<DIR, DirCloser> dir(::opendir(item.path.c_str()));
        if (!dir) continue;
        auto entered = std::make_shared<const Entered>(Entered{st.st_dev, st.st_ino, item.parent});
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            work.push_back({item.path / name, entered});
        }
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return paths::compare_components(a, b) < 0; });
    return found;
}

Analysis analyze(const std::vector<std::filesystem::path>& paths, AnalyzeProgress progress,
                 const FileReader& read) {
    std::vector<std::filesystem::path> found;
    for (const auto& path : paths) {
        auto files = collect_mxf_files(path);
        found.insert(found.end(), std::make_move_iterator(files.begin()),
                     std::make_move_iterator(files.end()));
    }

    Analysis analysis;
    const std::size_t total = found.size();
    for (std::size_t i = 0; i < total; ++i) {
        auto file = read(found[i]);
        if (file) {
            analysis.files.push_back(std::move(file).value());
        } else {
            analysis.failures.emplace_back(std::move(found[i]), file.error().display());
        }
        if (progress) progress(i + 1, total);
    }
    // The caller's callback may hold a channel sender; let it go before the result is handed on.
    progress = nullptr;
    return analysis;
}

Analysis analyze(const std::vector<std::filesystem::path>& paths, AnalyzeProgress progress) {
    return analyze(paths, std::move(progress), [](const std::filesystem::path& path) {
        return parser::extract_metadata_native(path);
    });
}

}  // namespace vesk::pipeline
