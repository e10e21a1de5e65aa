// Writes OP-Atom media folders for the end-to-end tests and the drop benchmark.
//   vesk_e2e_fixture ffmpeg DIR   two DNxHD packages (a picture and a sound file each)
//   vesk_e2e_fixture klv DIR N    N small hand-built picture files, one package each
//   vesk_e2e_fixture slash DIR    packages "Cam A / Cam B" and "Day 2 / Reel 4" (a picture and a
//                                 sound file each) and package A003 missing two of its essences
//   vesk_e2e_fixture names DIR PACKAGE=FILE...
//                                 one small hand-built picture file per argument, of that package
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/mxf_fixtures.hpp"
#include "tests/common/mxf_klv.hpp"
#include "tests/common/mxf_packages.hpp"

namespace {

using namespace vesk::testing;

void ffmpeg_folder(const std::filesystem::path& dir) {
    const char* packages[] = {"SHOW_A_240115_10h20m30s-02", "SHOW_B_240115_11h00m00s-01"};
    int n = 0;
    for (const char* package : packages) {
        ++n;
        OpAtomOptions video;
        video.codec = OpAtomCodec::DnxHd;
        video.package_name = package;
        video.timecode = "10:20:30:00";
        video.creation_time = "2024-01-15T10:20:30Z";
        video.file_name = "clip" + std::to_string(n) + "_V01.0a1b2c3" + std::to_string(n) + ".mxf";
        make_opatom(dir, video);
        OpAtomOptions audio = video;
        audio.codec = OpAtomCodec::Pcm;
        audio.file_name = "clip" + std::to_string(n) + "_A01.0a1b2c4" + std::to_string(n) + ".mxf";
        make_opatom(dir, audio);
    }
}

void klv_folder(const std::filesystem::path& dir, int count) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        klv::ClipOptions clip;
        char name[64];
        std::snprintf(name, sizeof name, "SHOW_A_240115_10h20m30s-%04d", i);
        clip.material_name = name;
        char file[64];
        std::snprintf(file, sizeof file, "C%04d_V01.%08x.mxf", i, 0x1000 + i);
        std::ofstream(dir / file, std::ios::binary) << klv::file(klv::clip_sets(clip));
    }
}

// Each argument is "PACKAGE=FILE"; the package name may hold anything but "=".
bool names_folder(const std::filesystem::path& dir, int count, char** args) {
    std::filesystem::create_directories(dir);
    for (int i = 0; i < count; ++i) {
        std::string arg = args[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos) return false;
        klv::ClipOptions clip;
        clip.material_name = arg.substr(0, eq);
        std::ofstream(dir / arg.substr(eq + 1), std::ios::binary)
            << klv::file(klv::clip_sets(clip));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::string kind = argc > 2 ? argv[1] : "";
        if (kind == "ffmpeg" && argc == 3) {
            ffmpeg_folder(argv[2]);
            return 0;
        }
        if (kind == "slash" && argc == 3) {
            packages::write_package(argv[2], "cam1", "Cam A", std::string("Cam B"), 10);
            packages::write_package(argv[2], "cam2", "Day 2 / Reel 4", std::nullopt, 20);
            packages::write_incomplete_package(argv[2], "cam3", "A003", 30, 3);
            return 0;
        }
        if (kind == "names" && argc > 3 && names_folder(argv[2], argc - 3, argv + 3)) return 0;
        if (kind == "klv" && argc == 4) {
            klv_folder(argv[2], std::atoi(argv[3]));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fixture: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: %s ffmpeg DIR | klv DIR COUNT | slash DIR | names DIR PACKAGE=FILE...\n",
                 argv[0]);
    return 2;
}
