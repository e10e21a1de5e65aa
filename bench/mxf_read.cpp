// Reads every MXF file named on the command line (or found under a folder) in one process, the
// way folder analysis does, and prints one line per file. Used by compare_mediainfo.sh.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/mxf/parser.hpp"
#include "engine/mxf/regxml.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    bool quiet = false;
    bool xml = false;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quiet") {
            quiet = true;
        } else if (arg == "--xml") {
            xml = true;
        } else if (fs::is_directory(arg)) {
            for (const auto& entry : fs::recursive_directory_iterator(arg))
                if (entry.is_regular_file() && entry.path().extension() == ".mxf")
                    files.push_back(entry.path());
        } else {
            files.push_back(arg);
        }
    }
    int failures = 0;
    for (const auto& file : files) {
        if (xml) {
            const auto& dict = vesk::parser::shared_dictionary();
            const auto* loaded = std::get_if<vesk::parser::SharedDictionary::Loaded>(&dict.value);
            auto source = vesk::regxml::FileSource::open(file);
            if (!loaded || !source) return 2;
            auto doc = vesk::regxml::convert_header_metadata(*source, loaded->metadictionary);
            if (!doc) {
                fmt::print(stderr, "{}: {}\n", file.string(), doc.error().display());
                ++failures;
                continue;
            }
            fmt::print("{}", *doc);
            continue;
        }
        auto result = vesk::parser::extract_metadata_native(file);
        if (!result) {
            ++failures;
            if (!quiet) fmt::print("{}\terror\t{}\n", file.string(), result.error().display());
            continue;
        }
        if (quiet) continue;
        const auto& m = result->metadata;
        fmt::print("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}x{}\t{}\n", file.string(), m.package_name,
                   m.codec.value_or("-"), m.date.value_or("-"), m.start_timecode.value_or("-"),
                   m.bitrate ? std::to_string(*m.bitrate) : "-",
                   m.sample_rate ? std::to_string(*m.sample_rate) : "-", m.width.value_or(0),
                   m.height.value_or(0), m.file_package_id.value_or("-"));
    }
    if (quiet) fmt::print("{} files, {} failed\n", files.size(), failures);
    return failures == 0 ? 0 : 1;
}
