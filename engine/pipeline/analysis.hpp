#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/mxf/types.hpp"

namespace vesk::pipeline {

// The result of analysing one job: every file found lands in exactly one of the two lists,
// once per time it was found, in scan order.
struct Analysis {
    std::vector<MxfFile> files;
    // The file and the display text of its error.
    std::vector<std::pair<std::filesystem::path, std::string>> failures;

    bool operator==(const Analysis&) const = default;
};

// Called after every file with the number done (from 1) and the number found.
using AnalyzeProgress = std::function<void(std::size_t done, std::size_t total)>;
// Called from several threads at once.
using FileReader = std::function<Result<MxfFile>(const std::filesystem::path&)>;

// Threads of the one analysis pool of the process, shared by every analysis running at once,
// that run tasks at the same time. Each thread has at most one file or folder open, so this also
// bounds the descriptors the analyses hold: enough to overlap the round trips of a network volume
// and to keep every core busy, whatever the number of jobs.
inline constexpr std::size_t kPoolThreads = 64;
// A task whose storage stops answering (it has not come back for a quarter of a second, while
// no other task came back either) is stalled and no longer counts against kPoolThreads: the pool
// starts another thread in its place for the other analyses, and gives an analysis whose task
// stalled no more until one comes back. Whatever the stalls, the pool never has more threads, nor
// the analyses more descriptors, than this: room for three shares stalled with all of one
// analysis's files in flight each, the rest still reading on a full pool. An analysis that
// finds every one of them held by stalled tasks waits, and says so (`waiting_for_reader`).
inline constexpr std::size_t kPoolThreadsHardCap = 4 * kPoolThreads;
// Folders and files one analysis reads at the same time, at most.
inline constexpr std::size_t kFilesInFlight = kPoolThreads;
// Finished results kept waiting for a slower file before them, per file in flight: enough for
// the other readers to go on while the one reading that file waits for a core, on a machine
// with fewer cores than files in flight.
inline constexpr std::size_t kResultsAheadPerFileInFlight = 32;

struct AnalyzeOptions {
    // Folders and files read at the same time on the pool's threads; 1 reads one after
    // another on the calling thread.
    std::size_t files_in_flight = kFilesInFlight;
    // Once a stop is requested no further folder or file is read, and the analysis returns
    // with the files read before, in scan order, once its tasks under way have ended: it does
    // not wait for those that have not come back for a quarter of a second (storage that
    // stopped answering). Its waiting work leaves the pool at once.
    std::stop_token stop;
    // Called on the calling thread with true when the analysis has work but no thread to do it,
    // every thread the pool may have holding a read that stalled, and with false once a thread is
    // free for it again. It then goes on by itself.
    std::function<void(bool waiting)> waiting_for_reader;
};

// Every regular file whose extension is "mxf" (any case) at or below `path`, following
// symbolic links without looping, skipping whatever cannot be read, sorted component by
// component. Never fails: folders that cannot be listed are left out.
std::vector<std::filesystem::path> collect_mxf_files(const std::filesystem::path& path);

// Scans every path in order (a file found twice is read twice) and reads each file found with
// the MXF reader, several at a time on the process's analysis pool; analyses running at once
// take turns on it, and one whose storage stops answering holds up only itself. The result and the
// progress are those of reading one file after another: progress is called on the calling thread,
// in scan order, once per file. A folder that is gone or out of reach is skipped; one that cannot
// be listed for another reason is a failure in its place, with the system's text. Never fails as a
// whole.
Analysis analyze(const std::vector<std::filesystem::path>& paths, AnalyzeProgress progress,
                 std::stop_token stop = {});
Analysis analyze(const std::vector<std::filesystem::path>& paths, AnalyzeProgress progress,
                 const AnalyzeOptions& options);

// The same with another reader of one file. It is called on the pool's threads, several at
// once, and keeps at most one file open at a time. The analysis reads with its own copy of
// `read`: after a stop, a call stalled on storage that stopped answering may end after the
// analysis has returned (its result is dropped), so the reader must own what it uses.
Analysis analyze(const std::vector<std::filesystem::path>& paths, AnalyzeProgress progress,
                 const FileReader& read, const AnalyzeOptions& options = {});

}  // namespace vesk::pipeline
