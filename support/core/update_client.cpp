/*
 * Finds, downloads and installs updates for the running bundle. check tries the endpoints in order
 * through http_get and returns a Release only when its version is newer than the current one.
 * download takes the place lock and runs recovery, stages beside the bundle (or in a private
 * temporary folder when that folder isn't writable), streams the archive there, then verifies its
 * minisign signature. install either unpacks the archive and swaps the bundle itself or hands the
 * archive to the privileged helper. StagedArchive carries the staging folder, lock and directory
 * descriptor from download to install, and removes the stage when destroyed, so the calls run as
 * check, download, install.
 */
#include "support/core/update_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/core/bundle.hpp"
#include "support/core/minisign.hpp"

extern char** environ;

namespace vesk::updater::client {
namespace fs = std::filesystem;
// curl_global_init must run before any easy handle is made; call_once makes that happen once per
// process even when requests start on several threads, and http_get calls this before each
// request.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

constexpr const char* kUserAgent = "vesk-updater/1";
constexpr const char* kNoManifest = "Could not fetch a valid release JSON from the remote";

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Maps an HTTP status to its standard reason phrase for error messages; a status not in the table
// has no phrase.
struct Reason {
    long status;
    std::string_view text;
};
constexpr Reason kReasons[] = {
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view reason_phrase(long status) {
    for (const auto& r : kReasons) {
        if (r.status == status) return r.text;
    }
    return {};
}

// Example: 404 gives "404 Not Found", and 299 gives just "299".
std::string status_text(long status) {
    const auto reason = reason_phrase(status);
    return reason.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, reason);
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// One GET. The body goes to `sink` only when the final status is a success; otherwise the
// transfer stops at the first body byte and the status is returned.
struct GetOutcome {
    long status = 0;
    std::optional<std::uint64_t> content_length;
};
using Sink = std::function<Result<void>(const char* data, std::size_t size,
                                        std::optional<std::uint64_t> content_length)>;

// How long one request may take: `base_secs`, plus one second per `min_bytes_per_sec` of the
// announced size (or of the size limit while none is announced) when that rate is set.
struct Deadline {
    long base_secs = 0;
    std::uint64_t min_bytes_per_sec = 0;
};

// Shared by write_body and check_deadline through libcurl's user pointer; it lives on http_get's
// stack while curl_easy_perform runs. status stays 0 until the first body byte arrives, and
// `failure` carries an error from a callback back to http_get.
struct GetState {
    CURL* easy = nullptr;
    std::string url;
    Deadline deadline;
    std::chrono::steady_clock::time_point start;
    const Sink* sink = nullptr;
    std::uint64_t max_bytes = 0;
    std::uint64_t received = 0;
    long status = 0;
    bool status_stop = false;
    std::optional<Error> failure;
    std::optional<std::uint64_t> content_length;
};

// libcurl reports -1 when the response announced no length, and that becomes nullopt.
std::optional<std::uint64_t> content_length_of(CURL* easy) {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
        length < 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(length);
}

Error too_large(std::uint64_t max_bytes) {
    return Error::Other(fmt::format("The response is larger than the allowed {} bytes", max_bytes));
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto& st = *static_cast<GetState*>(user);
    const size_t n = size * count;
    // The status is read only on the first body chunk. A non-2xx status stops the transfer before
    // the sink sees any byte, and http_get turns it into an outcome, not an error.
    if (st.status == 0) {
        curl_easy_getinfo(st.easy, CURLINFO_RESPONSE_CODE, &st.status);
        if (!is_success(st.status)) {
            st.status_stop = true;
            return CURL_WRITEFUNC_ERROR;
        }
        st.content_length = content_length_of(st.easy);
    }
    st.received += n;
    // Counts every delivered byte, which covers bodies with no announced length. With max_bytes
    // 1048576, the chunk that brings the total to 1048577 fails.
    if (st.received > st.max_bytes) {
        st.failure = too_large(st.max_bytes);
        return CURL_WRITEFUNC_ERROR;
    }
    // Nothing may unwind through libcurl.
    try {
        // libcurl only learns that the write failed, so the sink's own error, or a caught
        // exception, is kept in st.failure for http_get to return.
        if (auto r = (*st.sink)(data, n, st.content_length); !r) {
            st.failure = std::move(r).error();
            return CURL_WRITEFUNC_ERROR;
        }
    } catch (const std::exception& e) {
        st.failure = Error::Other(e.what());
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Called by libcurl about once a second and after every read, also while nothing arrives.
int check_deadline(void* user, curl_off_t download_total, curl_off_t, curl_off_t, curl_off_t) {
    auto& st = *static_cast<GetState*>(user);
    // Announced size if known, else the limit. Example: base 60 s at 16384 B/s for a 1 GiB
    // announced body allows 60 + 1073741824/16384 = 65596 s. A manifest request passes rate 0 and
    // so gets just its base, such as 30 s.
    const std::uint64_t size =
        download_total > 0 ? static_cast<std::uint64_t>(download_total) : st.max_bytes;
    double allowed = static_cast<double>(st.deadline.base_secs);
    if (st.deadline.min_bytes_per_sec > 0) {
        allowed += static_cast<double>(size) / static_cast<double>(st.deadline.min_bytes_per_sec);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - st.start;
    if (elapsed.count() <= allowed) return 0;
    st.failure = Error::Other(fmt::format(
        "Request to {} timed out: it did not finish within {:.0f} seconds", st.url, allowed));
    // A nonzero return makes libcurl abort the transfer; the message stored here is what http_get
    // returns.
    return 1;
}

// Returns an error for transport failures, oversized bodies, deadlines and sink failures. Any HTTP
// status, even a non-success one, comes back as an outcome. The body reaches `sink` only for a 2xx
// status.
Result<GetOutcome> http_get(const std::string& url, const char* accept,
                            const ClientOptions& options, std::uint64_t max_bytes,
                            const Deadline& deadline, const Sink& sink) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Error::Other("Failed to start an HTTP request");
    // The header list and `errbuf` must stay alive for the whole of curl_easy_perform, which is
    // why they sit in this scope.
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, fmt::format("Accept: {}", accept).c_str()));
    char errbuf[CURL_ERROR_SIZE] = {};
    GetState st;
    st.easy = easy.get();
    st.sink = &sink;
    st.max_bytes = max_bytes;
    st.url = url;
    st.deadline = deadline;
    st.start = std::chrono::steady_clock::now();

    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for time-outs, which matters when requests run off the main
    // thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Only HTTPS, also for redirects, and never an endless chain of them.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // Together with VERIFYPEER, requires a certificate chain to a trusted CA and a host name that
    // matches the certificate.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.ca_file) {
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
        // Clearing CAPATH makes the given file the only trusted store.
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_secs);
    // A transfer averaging under 1 byte per second for low_speed_time_secs is abandoned.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.low_speed_time_secs);
    // Lets libcurl refuse early when an announced length already exceeds the limit; write_body
    // enforces it for bodies with no length.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
    // A server that drips bytes stays above any low-speed floor; this always ends the request.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, check_deadline);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
    // The transfer-info callback, and with it the deadline, runs only when progress is enabled.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    // Checked first, because libcurl reports the deliberate stop as a write error.
    if (st.status_stop) return GetOutcome{st.status, std::nullopt};
    // An announced size over the limit gets the same message as a body that grows too large.
    if (rc == CURLE_FILESIZE_EXCEEDED) st.failure = too_large(max_bytes);
    // A callback's own error takes precedence over libcurl's generic code for the abort.
    if (st.failure) return std::move(*st.failure);
    if (rc != CURLE_OK) {
        return Error::Other(fmt::format("Request to {} failed: {}", url,
                                        errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // With an empty body, such as a 204, write_body never ran, so the content length is read here.
    if (st.status == 0) st.content_length = content_length_of(c);
    return GetOutcome{status, st.content_length};
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

std::string fill_placeholders(std::string url, const std::string& version) {
    const std::string_view arch = target_arch();
    replace_all(url, "{{current_version}}", version);
    replace_all(url, "{{target}}", "linux");
    replace_all(url, "{{arch}}", arch);
    replace_all(url, "%7B%7Bcurrent_version%7D%7D", version);
    replace_all(url, "%7B%7Btarget%7D%7D", "linux");
    replace_all(url, "%7B%7Barch%7D%7D", arch);
    return url;
}

// Renaming the bundle needs write and search rights on the bundle itself and on its parent folder.
// access() checks these with the real user and group IDs.
bool can_move_without_rights(const fs::path& bundle) {
    return ::access(bundle.parent_path().c_str(), W_OK | X_OK) == 0 &&
           ::access(bundle.c_str(), W_OK | X_OK) == 0;
}

// What the helper said on its standard output (a sentence a line) and how it ended.
struct HelperOutcome {
    int code = -1;
    std::vector<std::string> lines;
};

// Runs the fixed helper of the installed bundle through pkexec (found on PATH), paths as
// separate arguments. The helper verifies and unpacks the archive itself: nothing the user can
// write is trusted.
HelperOutcome run_privileged_install(const fs::path& bundle, const fs::path& archive,
                                     const std::string& signature) {
    // A helper that is missing or not executable gives an outcome with code -1 and no lines, which
    // install reports as a failure.
    const fs::path helper = bundle / "libexec" / "vesk-update-helper";
    if (::access(helper.c_str(), X_OK) != 0) return {};
    std::string a0 = "pkexec", a1 = helper.string(), a2 = bundle.string(), a3 = archive.string(),
                a4 = signature;
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 copy onto standard output is not
    // close-on-exec, so only that copy reaches the helper.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    UniqueFd read_end(out[0]);
    UniqueFd write_end(out[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "pkexec", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets read() see end of file once the helper and its children
    // have exited.
    write_end = UniqueFd();
    if (spawned != 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Appends whole reads until 65536 bytes are held, then keeps reading only to drain the
        // pipe, so the helper never blocks on a full pipe.
        if (text.size() < (1u << 16)) text.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {};
    }
    HelperOutcome outcome;
    // A helper killed by a signal counts as code -1.
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        // Empty lines are skipped, and a last line without a newline is still kept.
        if (end > start) outcome.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return outcome;
}

}  // namespace

// Exchanging `folder` with an empty path leaves the moved-from object with nothing for its
// destructor to remove.
StagedArchive::StagedArchive(StagedArchive&& other) noexcept
    : folder(std::exchange(other.folder, {})),
      archive(std::move(other.archive)),
      size(other.size),
      bundle(std::move(other.bundle)),
      privileged(other.privileged),
      stage(std::move(other.stage)),
      lock(std::move(other.lock)),
      recovered(std::move(other.recovered)) {}

StagedArchive& StagedArchive::operator=(StagedArchive&& other) noexcept {
    if (this != &other) {
        // The previous contents move into `gone`, whose destructor clears the old stage when this
        // block ends.
        StagedArchive gone(std::move(*this));
        folder = std::exchange(other.folder, {});
        archive = std::move(other.archive);
        size = other.size;
        bundle = std::move(other.bundle);
        privileged = other.privileged;
        stage = std::move(other.stage);
        lock = std::move(other.lock);
        recovered = std::move(other.recovered);
    }
    return *this;
}

StagedArchive::~StagedArchive() {
    // A default-constructed or moved-from object has an empty folder and removes nothing.
    if (folder.empty()) return;
    // Only what the update made: a previous bundle still lying here keeps the folder.
    const UniqueFd parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() >= 0) {
        // If the parent folder cannot be opened, the stage is left in place.
        bundle::clear_stage(parent.get(), folder.filename());
    }
}

// Endpoints are tried in order. A transport error or a bad manifest is remembered and the next
// endpoint is tried, and a non-2xx status just moves on. A 204, an offer that is not newer, or an
// unparsable offered version means no update, while a body that isn't JSON fails at once. When all
// endpoints fail, the last remembered error is returned, else kNoManifest.
Result<std::optional<Release>> check(const Version& current,
                                     const std::vector<std::string>& endpoints,
                                     const std::string& public_key, const ClientOptions& options) {
    if (endpoints.empty()) return Error::Other("Updater does not have any endpoints set.");
    const std::string version = current.to_string();
    std::optional<Error> remembered;
    for (const auto& endpoint : endpoints) {
        const std::string url = fill_placeholders(endpoint, version);
        std::string body;
        const Sink sink = [&](const char* data, std::size_t size,
                              std::optional<std::uint64_t>) -> Result<void> {
            body.append(data, size);
            return {};
        };
        auto got = http_get(url, "application/json", options, options.max_manifest_bytes,
                            Deadline{options.check_timeout_secs, 0}, sink);
        if (!got) {
            remembered = std::move(got).error();
            continue;
        }
        // Example: a 404 from the first endpoint and a 200 from the second means the second one's
        // manifest is used.
        if (!is_success(got->status)) continue;
        if (got->status == 204) return std::optional<Release>{};
        // The non-throwing parse; invalid text yields a discarded value instead of an exception.
        const auto json = nlohmann::json::parse(body, nullptr, false);
        if (json.is_discarded()) {
            return Error::Other(
                fmt::format("Failed to read the release manifest from {}: not JSON", url));
        }
        auto release = parse_manifest(json, target_name());
        if (!release) {
            remembered = std::move(release).error();
            continue;
        }
        auto offered = Version::parse(release->version);
        // The full ordering applies, pre-release and build included: with current 1.2.3, an
        // offered 1.2.3+1 is newer, while an offered 1.2.3-rc.1 is not.
        if (!offered || !(*offered > current)) return std::optional<Release>{};
        release->target = std::string(target_name());
        release->public_key = public_key;
        release->options = options;
        return std::optional<Release>{std::move(*release)};
    }
    if (remembered) return std::move(*remembered);
    return Error::Other(kNoManifest);
}

Result<StagedArchive> download(const Release& release, const OnChunk& on_chunk,
                               const OnFinished& on_finished) {
    // Only the "app" format is installed here, even though manifests may name other formats.
    if (release.format != "app") {
        return Error::Other("Unsupported update format for the current target");
    }
    auto bundle =
        release.options.bundle_dir ? release.options.bundle_dir : bundle::running_bundle();
    if (!bundle) return Error::Other("Failed to determine updater package extract path.");
    if (!bundle::is_allowed_place(*bundle)) return bundle::not_a_bundle(*bundle);
    // A path with a trailing slash, such as "/opt/Vesk.app/", has an empty filename; its parent
    // path is "/opt/Vesk.app", which is the bundle itself.
    if (bundle->filename().empty()) bundle = bundle->parent_path();

    StagedArchive staged;
    staged.bundle = *bundle;
    const fs::path parent_path = bundle->parent_path();
    std::optional<std::string> made;
    {
        const UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) return bundle::not_a_bundle(*bundle);
        // Held until the staging folder is gone: no other command works on the place meanwhile.
        staged.lock = bundle::PlaceLock::take(parent.get(), bundle->filename().string());
        if (staged.lock->state() == bundle::PlaceLock::State::Busy) {
            return Error::Other(bundle::busy_note(*bundle));
        }
        // Zero when the lock is held, otherwise the errno that refused it.
        const int refused = staged.lock->held() ? 0 : staged.lock->error();
        // What was cut off is finished first: until then the place may even be empty.
        staged.recovered =
            bundle::recover_under(parent.get(), parent_path, bundle->filename(), *staged.lock);
        if (auto ok = bundle::require_bundle(*bundle); !ok) return std::move(ok).error();
        // The lock is held, or the file system does not support locking (ENOLCK, EBADF): stage
        // beside the bundle. Any other refusal sends the update down the privileged path below.
        if (refused == 0 || refused == ENOLCK || refused == EBADF) {
            // Where the file system refuses every lock the update still runs, and says so.
            if (refused != 0) {
                staged.recovered.push_back(bundle::lock_refused_note(parent_path, refused));
            }
            made = bundle::make_stage(parent.get(), bundle::kUpdateStagePrefix,
                                      bundle->filename().string(), 0700);
        } else {
            // Not ours to write: the helper takes the lock, and recovers.
            staged.lock.reset();
            // Puts the refusal into errno so the check after this block handles it like a failed
            // make_stage.
            errno = refused;
        }
    }
    if (made) {
        staged.folder = parent_path / *made;
    } else {
        // Only a permission or read-only failure falls back to private staging; any other errno
        // ends the download.
        if (errno != EACCES && errno != EPERM && errno != EROFS) return Error::from_errno(errno);
        // The bundle's folder is not ours: stage privately and move with administrator rights.
        std::error_code ec;
        std::string stage = (fs::temp_directory_path(ec) / "vesk-update-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder with mode
        // 0700.
        if (!::mkdtemp(stage.data())) return Error::from_errno(errno);
        staged.folder = stage;
        staged.privileged = true;
    }
    staged.archive = staged.folder / bundle::kArchiveName;
    // This descriptor stays open for install, which hands it to replace_at.
    staged.stage = UniqueFd(::open(staged.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (staged.stage.get() < 0) return Error::from_errno(errno);

    {
        // O_EXCL refuses an archive that already exists instead of writing into it; 0600 keeps it
        // private.
        UniqueFd fd(::open(staged.archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (fd.get() < 0) return Error::from_errno(errno);
        const Sink sink = [&](const char* data, std::size_t size,
                              std::optional<std::uint64_t> length) -> Result<void> {
            if (!write_all(fd.get(), data, size)) return Error::from_errno(errno);
            staged.size += size;
            // Reports each chunk's size with the announced total, which is nullopt when the server
            // gave none.
            on_chunk(size, length);
            return {};
        };
        auto got = http_get(release.url, "application/octet-stream", release.options,
                            release.options.max_archive_bytes,
                            Deadline{release.options.download_base_secs,
                                     release.options.download_min_bytes_per_sec},
                            sink);
        if (!got) return std::move(got).error();
        // Unlike check, a non-2xx status is an error here, for example "Download request failed
        // with status: 404 Not Found".
        if (!is_success(got->status)) {
            return Error::Other(
                fmt::format("Download request failed with status: {}", status_text(got->status)));
        }
        // The read that finds the end of the body.
        on_chunk(0, got->content_length);
    }
    // Runs once the bytes are on disk and before verification, so a bad signature can still fail
    // after on_finished.
    on_finished();

    auto key = minisign::decode_public_key(release.public_key);
    if (!key) return std::move(key).error();
    auto signature = minisign::decode_signature(release.signature);
    if (!signature) return std::move(signature).error();
    // The archive is verified as read back from disk after its descriptor is closed. On failure
    // `staged` is destroyed and its folder cleared.
    if (auto ok = minisign::verify_file(*key, *signature, staged.archive,
                                        release.options.max_archive_bytes);
        !ok) {
        return std::move(ok).error();
    }
    return staged;
}

// Takes the staged archive by value, so its destructor clears the stage on every return path.
Result<std::vector<std::string>> install(const Release& release, StagedArchive staged) {
    std::vector<std::string> notes = staged.recovered;
    // A private stage, or a bundle this process cannot rename, goes to the helper. The lock is
    // dropped first because the helper takes it itself.
    if (staged.privileged || !can_move_without_rights(staged.bundle)) {
        // The helper takes the place's lock itself.
        staged.lock.reset();
        auto helped = run_privileged_install(staged.bundle, staged.archive, release.signature);
        notes.insert(notes.end(), helped.lines.begin(), helped.lines.end());
        // On success the notes are the recovery notes followed by the helper's lines.
        if (helped.code == 0) return notes;
        // The new bundle is in place; the lines say what is left where.
        if (helped.code == 3 && !helped.lines.empty()) {
            std::string message;
            // Joins the recovery notes and the helper's lines with single spaces.
            for (const auto& line : notes) message += (message.empty() ? "" : " ") + line;
            return Error::Other(message);
        }
        // Any other code lands here, including -1 when pkexec or the helper could not be run.
        return Error::Other("Failed to move the new app into place");
    }
    const fs::path unpacked = staged.folder / bundle::kUnpackedName;
    // Fails with EEXIST if a folder of that name is already in the stage, so no earlier content is
    // reused.
    if (::mkdir(unpacked.c_str(), 0700) != 0) return Error::from_errno(errno);
    auto fresh =
        bundle::unpack(staged.archive, unpacked,
                       {release.options.max_unpacked_bytes, release.options.max_unpacked_entries});
    if (!fresh) return std::move(fresh).error();
    const fs::path staged_bundle = staged.folder / std::string(bundle::kStagedName);
    // Fails instead of overwriting when kStagedName already exists in the stage.
    if (bundle::move_noreplace_at(AT_FDCWD, fresh->c_str(), AT_FDCWD, staged_bundle.c_str()) != 0) {
        return Error::from_errno(errno);
    }
    bundle::crash_point("unpacked");

    const fs::path parent_path = staged.bundle.parent_path();
    const UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return Error::from_errno(errno);
    // Swaps the installed bundle with the staged one, working through the parent folder's
    // descriptor and the stage descriptor kept since download.
    auto replaced = bundle::replace_at(parent.get(), staged.bundle.filename(), staged.stage.get(),
                                       staged.folder);
    if (!replaced) return std::move(replaced).error();
    // An `unsettled` message becomes the error. A `kept` name becomes a note with the path of the
    // bundle left in the parent folder.
    if (replaced->unsettled) return Error::Other(*replaced->unsettled);
    if (replaced->kept) notes.push_back(bundle::kept_note(parent_path / *replaced->kept));
    return notes;
}

}  // namespace vesk::updater::client
