/*
 * Builds MXF test fixtures by running ffmpeg on synthetic lavfi sources, and lets tests find or
 * overwrite bytes in the result. make_opatom turns the options into arguments with
 * opatom_ffmpeg_arguments and runs ffmpeg through run_program into a cache directory under
 * build_dir(). It then copies the cached file into the requested folder. run_program spawns the
 * program without a shell and collects its merged output in a scratch file. find_bytes and
 * patch_bytes let a test locate a known string in a file and change it in place.
 */
#include "tests/common/mxf_fixtures.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "tests/common/temp_dir.hpp"

// Passed to posix_spawnp so the child inherits this process's environment, including the PATH
// searched for the program.
extern char** environ;

namespace vesk::testing {

namespace fs = std::filesystem;

// Input comes from lavfi generators, so no source media is needed; the caller appends the output
// path after the trailing format option.
std::vector<std::string> opatom_ffmpeg_arguments(const OpAtomOptions& o) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
    const std::string frames = std::to_string(o.frames);
    switch (o.codec) {
        case OpAtomCodec::Pcm: {
            // One edit unit of 25/s is 1920 samples at 48 kHz.
            const std::string samples = std::to_string(o.frames * 1920);
            // anullsrc never ends, so atrim cuts it; with frames 3 the track ends at sample 5760.
            args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=r=48000:cl=mono", "-af",
                                     "atrim=end_sample=" + samples, "-c:a", "pcm_s16le"});
            break;
        }
        case OpAtomCodec::DnxHd:
        case OpAtomCodec::DnxHr:
        case OpAtomCodec::AvcIntra: {
            const std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
            // The color source is endless too, so -frames:v stops it after `frames` pictures.
            args.insert(args.end(),
                        {"-f", "lavfi", "-i", "color=c=black:s=" + size + ":r=" + o.frame_rate,
                         "-frames:v", frames});
            if (o.codec == OpAtomCodec::DnxHd) {
                args.insert(args.end(),
                            {"-c:v", "dnxhd", "-b:v", std::to_string(o.bitrate_mbps) + "M",
                             "-pix_fmt", o.ten_bit ? "yuv422p10le" : "yuv422p"});
            } else if (o.codec == OpAtomCodec::DnxHr) {
                args.insert(args.end(), {"-c:v", "dnxhd", "-profile:v", o.dnxhr_profile, "-pix_fmt",
                                         o.ten_bit ? "yuv422p10le" : "yuv422p"});
            } else {
                // AVC-Intra class 50 is encoded as 10-bit 4:2:0, every other class as 10-bit
                // 4:2:2.
                args.insert(args.end(), {"-c:v", "libx264", "-avcintra-class",
                                         std::to_string(o.avc_intra_class), "-pix_fmt",
                                         o.avc_intra_class == 50 ? "yuv420p10le" : "yuv422p10le"});
            }
            break;
        }
    }
    if (o.package_name)
        args.insert(args.end(), {"-metadata", "material_package_name=" + *o.package_name});
    if (o.reel_name) args.insert(args.end(), {"-metadata", "reel_name=" + *o.reel_name});
    if (o.creation_time)
        args.insert(args.end(), {"-metadata", "creation_time=" + *o.creation_time});
    if (o.timecode) args.insert(args.end(), {"-timecode", *o.timecode});
    args.insert(args.end(), {"-f", "mxf_opatom"});
    return args;
}

// Standard input is /dev/null so the child cannot wait on input, and stdout goes to a log in a
// scratch directory that is still in scope when the log is read.
int run_program(const std::vector<std::string>& argv, std::string* output) {
    TempDir scratch;
    const fs::path log = scratch / "output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must come after the open of descriptor 1: file actions run in order, and the dup copies
    // whatever 1 refers to at that point, so both streams end up in one file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp reports failure through its return value, not errno, so the message is built
    // from rc.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (output)
            *output = "cannot start " + argv[0] + ": " + std::generic_category().message(rc);
        return -1;
    }
    int status = 0;
    // The wait is retried when a signal interrupts it, so the child's status is not lost.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = read_file(log);
    // A child killed by a signal also yields -1, the same value as a start failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fs::path make_opatom(const fs::path& dir, const OpAtomOptions& options) {
    const auto args = opatom_ffmpeg_arguments(options);
    std::string key;
    // Arguments are joined with a unit separator so that different splits of the same text give
    // different keys; file_name is not among them, so options that differ only in file_name share
    // one cache entry.
    for (const auto& a : args) key += a + '\x1f';
    // Generated files are kept in the build tree, keyed by their ffmpeg arguments, so that the
    // test processes of one run (and later runs) make each variant once.
    const fs::path cache = build_dir() / "mxf-fixture-cache";
    const fs::path cached = cache / (std::to_string(std::hash<std::string>{}(key)) + ".mxf");
    std::error_code ec;
    // An error while checking counts as missing, so the file is generated again.
    if (!fs::exists(cached, ec)) {
        fs::create_directories(cache);
        // A name tagged with this process id lets parallel test processes generate the same
        // variant without overwriting each other, and the rename publishes only a complete file.
        const fs::path partial =
            cache / (cached.filename().string() + "." + std::to_string(getpid()) + ".part");
        std::vector<std::string> argv = {"ffmpeg"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(partial.string());
        std::string output;
        if (run_program(argv, &output) != 0) {
            fs::remove(partial, ec);
            throw std::runtime_error("ffmpeg failed for " + options.file_name + ": " + output);
        }
        fs::rename(partial, cached);
    }
    fs::create_directories(dir);
    const fs::path target = dir / options.file_name;
    fs::copy_file(cached, target, fs::copy_options::overwrite_existing);
    return target;
}

// Reads the whole file into memory; an empty needle matches at offset 0.
std::optional<std::uint64_t> find_bytes(const fs::path& file, const std::string& needle) {
    const std::string content = read_file(file);
    const auto pos = content.find(needle);
    if (pos == std::string::npos) return std::nullopt;
    return pos;
}

void patch_bytes(const fs::path& file, std::uint64_t offset, const std::string& bytes) {
    // Opening for both input and output keeps the existing contents instead of truncating them,
    // and the file must already exist; a failed open, seek or write leaves the stream failed and
    // is caught by the single check after writing.
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot patch " + file.string());
}

}  // namespace vesk::testing
