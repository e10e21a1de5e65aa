#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::testing {

// What ffmpeg's OP-Atom muxer writes for a fixture file.
enum class OpAtomCodec {
    DnxHd,     // VC-3 at `bitrate_mbps` (1920x1080 rasters with ffmpeg's fixed bit-rate table)
    DnxHr,     // VC-3 with a DNxHR profile (`dnxhr_profile`), any raster
    AvcIntra,  // libx264 AVC-Intra (`avc_intra_class`), 1920x1080 or 1280x720
    Pcm,       // 16-bit mono PCM at 48 kHz
};

struct OpAtomOptions {
    OpAtomCodec codec = OpAtomCodec::DnxHd;
    // Name of the file written into the target folder.
    std::string file_name = "clip_V01.0a1b2c3d.mxf";
    std::optional<std::string> package_name = {};   // material package name
    std::optional<std::string> reel_name = {};      // adds a tape package with this name
    std::optional<std::string> timecode = {};       // "10:20:30:05"
    std::optional<std::string> creation_time = {};  // "2024-01-15T10:20:30Z"
    int frames = 1;                                 // picture frames, or sound edit units at 25/s
    std::string frame_rate = "25";                  // ffmpeg rate text: "25", "30000/1001"
    int width = 1920;
    int height = 1080;
    int bitrate_mbps = 120;                  // DnxHd only
    bool ten_bit = false;                    // DnxHd/DnxHr: yuv422p10le instead of yuv422p
    std::string dnxhr_profile = "dnxhr_lb";  // DnxHr only
    int avc_intra_class = 100;               // AvcIntra only: 50, 100 or 200
};

// Writes one OP-Atom file into `dir` (created when missing) and returns its path. Files with the
// same options except the file name are made once per test process and copied afterwards.
// Throws std::runtime_error with ffmpeg's own messages when it fails.
std::filesystem::path make_opatom(const std::filesystem::path& dir, const OpAtomOptions& options);

// The ffmpeg arguments (without the program name and output path) for `options`.
std::vector<std::string> opatom_ffmpeg_arguments(const OpAtomOptions& options);

// Runs a program with arguments (no shell); returns its exit status and writes its merged
// standard output and error into `output` when given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// Byte offset of the first occurrence of `needle` in the file, if any.
std::optional<std::uint64_t> find_bytes(const std::filesystem::path& file,
                                        const std::string& needle);

// Overwrites bytes of a file in place at `offset`.
void patch_bytes(const std::filesystem::path& file, std::uint64_t offset, const std::string& bytes);

}  // namespace vesk::testing
