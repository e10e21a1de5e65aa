/*
 * Test helpers for release integration tests: they run external tools quietly, create temporary
 * groups, write POSIX ACLs as raw extended attributes, spawn commands and capture their output,
 * and snapshot directory trees with ownership and modes. ReleaseServer makes a self-signed
 * certificate, writes empty routes and an empty request log, starts a Python HTTPS server and
 * reads its port from the server's first stdout line. After that, routes and the request log are
 * plain files shared with the server. SigningKey makes a minisign key pair and returns its public
 * key and signatures as base64 of the whole files.
 */
#include "tests/support/integration/release_fixture.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vesk::testing {
namespace fs = std::filesystem;
namespace {

// The pointers point into argv's own strings and end with a null, so argv must outlive the result
// and must not be resized.
std::vector<char*> c_args(std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (auto& a : argv) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Falls back to a bare name, which posix_spawnp then looks up on PATH.
std::string python() {
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

}  // namespace

// Looks up args[0] on PATH, sends all three standard streams to /dev/null and waits. Returns the
// exit code, or -1 when spawning or waiting fails or the child ends by a signal.
int run_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = args;
    auto cargs = c_args(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The group files are locked while another test changes them: a few tries, a little apart.
static bool run_retried(const std::vector<std::string>& argv) {
    // 50 tries 100 ms apart give up after about five seconds.
    for (int i = 0; i < 50; ++i) {
        if (run_tool(argv) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The pid plus a per-process counter keeps names apart across parallel test processes and within
// one, e.g. pid 4242's second group is "vt4242g1". If groupadd never succeeds, the constructor
// returns without looking up a gid.
TempGroup::TempGroup(const std::vector<std::string>& members) {
    static int count = 0;
    name_ = "vt" + std::to_string(::getpid()) + "g" + std::to_string(count++);
    std::vector<std::string> argv = {"groupadd"};
    if (!members.empty()) {
        std::string list;
        // Joins members with commas for -U, e.g. {"a","b"} becomes "a,b".
        for (const auto& m : members) list += (list.empty() ? "" : ",") + m;
        argv.insert(argv.end(), {"-U", list});
    }
    argv.push_back(name_);
    if (!run_retried(argv)) return;
    // If the lookup returns null, gid_ is not assigned.
    if (const group* gr = ::getgrnam(name_.c_str())) gid_ = gr->gr_gid;
}

TempGroup::~TempGroup() {
    // Deletion is retried like creation, and only runs when made() reports success.
    if (made()) run_retried({"groupdel", name_});
}

// Encodes the access ACL in little-endian form: a 4-byte version header, then for each entry a
// 2-byte tag, a 2-byte perm and a 4-byte id. Entries are written in the order given, so callers
// pass them already ordered, as grant_write does. Returns true only if setxattr succeeds.
bool set_acl(const fs::path& path, const std::vector<AclEntry>& entries) {
    std::vector<unsigned char> bytes;
    // Writes the low byte first: value 2 with size 4 gives 02 00 00 00.
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    put(2, 4);  // the format's version
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return ::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) == 0;
}

// The owner and each listed user get rwx, the owning group and others get r-x. The mask caps what
// named users and the group can actually use, e.g. mask 05 leaves the listed users with only r-x.
bool grant_write(const fs::path& path, const std::vector<uid_t>& users, std::uint16_t mask) {
    std::vector<AclEntry> entries = {{AclEntry::kUserObj, 07}};
    for (const uid_t uid : users) entries.push_back({AclEntry::kUser, 07, uid});
    entries.push_back({AclEntry::kGroupObj, 05});
    entries.push_back({AclEntry::kMask, mask});
    entries.push_back({AclEntry::kOther, 05});
    return set_acl(path, entries);
}

// Forks; the child sends stdout into the pipe and stderr to /dev/null, adds env on top of the
// inherited environment, then changes into cwd and execs argv[0] via PATH. A failed pipe returns a
// default Spawned. The caller must pass the result to finish to read the output and reap the
// child.
Spawned spawn(const std::vector<std::string>& argv, const Env& env, const fs::path& cwd) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        // Set only in the child, so the test process's environment stays unchanged; the overwrite
        // flag replaces inherited values.
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        // 126 for a failed chdir and 127 for a failed exec tell the two failures apart in the wait
        // status.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here, so that a kill right after the start reaches the group
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Reads until EOF, which comes only when every holder of the write end has closed it, including
// descendants that inherited stdout. It then closes the pipe, reaps the child and stores the raw
// wait status, not the exit code, when status is non-null.
std::string finish(const Spawned& p, int* status) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(p.out, buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(p.out);
    int st = 0;
    ::waitpid(p.pid, &st, 0);
    if (status) *status = st;
    return out;
}

std::string run(const std::vector<std::string>& argv, const Env& env, int* status,
                const fs::path& cwd) {
    return finish(spawn(argv, env, cwd), status);
}

// Maps each path below root, relative to it, to "-> target" for a symlink, "/" for a directory, or
// the file's contents. The symlink test comes first because is_directory follows links. A skipped
// entry is left out, and a skipped directory is not descended into. The root itself is not listed.
std::map<std::string, std::string> snapshot(const fs::path& root,
                                            const std::function<bool(const std::string&)>& skip) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const auto rel = fs::relative(it->path(), root).string();
        if (skip && skip(rel)) {
            it.disable_recursion_pending();
        } else if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "/";
        } else {
            out[rel] = read_file(it->path());
        }
    }
    return out;
}

std::map<std::string, std::string> snapshot_owned(
    const fs::path& root, const std::function<bool(const std::string&)>& skip) {
    // Adds root as "." and prefixes every entry with "uid:gid mode", where mode is four octal
    // digits, e.g. "1000:1000 0755 /". An entry that disappeared since the snapshot is marked
    // "(gone)" instead.
    auto out = snapshot(root, skip);
    out["."] = "/";
    for (auto& [rel, what] : out) {
        struct stat st {};
        if (::lstat((root / rel).c_str(), &st) != 0) {
            what = "(gone) " + what;
            continue;
        }
        // A link's own mode means nothing.
        const unsigned mode = S_ISLNK(st.st_mode) ? 0 : st.st_mode & 07777;
        std::ostringstream text;
        text << st.st_uid << ":" << st.st_gid << " " << std::oct << std::setw(4)
             << std::setfill('0') << mode << " " << what;
        what = text.str();
    }
    return out;
}

// Replaces bin/vesk with a relative symlink into lib/vesk/bin and drops the "links" key from the
// install record. Parsing throws if the record is missing or is not JSON.
void as_left_by_release_before(const fs::path& prefix) {
    const fs::path link = prefix / "bin/vesk", record = prefix / "lib/vesk/.vesk-install";
    fs::remove(link);
    fs::create_symlink("../lib/vesk/bin/vesk", link);
    auto json = nlohmann::json::parse(read_file(record));
    json.erase("links");
    std::ofstream(record) << json.dump();
}

std::string base64_of_file(const fs::path& path) {
    const std::string bytes = read_file(path);
    // The encoded length includes a terminating zero, which the resize below drops.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

ReleaseServer::ReleaseServer() {
    root_ = dir_ / "www";
    fs::create_directories(root_);
    cert_ = dir_ / "cert.pem";
    routes_ = dir_ / "routes.json";
    log_ = dir_ / "requests.log";
    const fs::path key = dir_ / "key.pem";
    if (run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(), "-out",
                  cert_.string()}) != 0) {
        throw std::runtime_error("openssl could not make a test certificate");
    }
    // The routes and an empty log exist before the server starts, so it can open both right away.
    set_routes(nlohmann::json::object());
    std::ofstream(log_).close();

    int out[2];
    // O_CLOEXEC keeps the read end out of the server; the copy that dup2 makes on fd 1 does not
    // inherit the flag, so the server still gets stdout.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> argv = {
        python(),
        (fs::path(VESK_SOURCE_DIR) / "tests/support/integration/release_server.py").string(),
        "--cert",
        cert_.string(),
        "--key",
        key.string(),
        "--root",
        root_.string(),
        "--routes",
        routes_.string(),
        "--log",
        log_.string()};
    auto cargs = c_args(argv);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int rc = posix_spawnp(&pid_, cargs[0], &actions, nullptr, cargs.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Closing the write end here lets the read see EOF if the server exits before printing.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot start the test server");
    }
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // atoi yields 0 for an empty or non-numeric line, which the check below turns into a throw.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the test server did not start");
}

ReleaseServer::~ReleaseServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string ReleaseServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void ReleaseServer::set_routes(const nlohmann::json& routes) {
    // Written aside and renamed so the server never reads half a file.
    const fs::path tmp = routes_.string() + ".tmp";
    std::ofstream(tmp) << routes.dump();
    fs::rename(tmp, routes_);
}

std::vector<nlohmann::json> ReleaseServer::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(log_));
    // Each log line must be one complete JSON object; parse throws on anything else.
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

void ReleaseServer::clear_requests() {
    std::ofstream(log_, std::ios::trunc).close();
}

SigningKey::SigningKey(const fs::path& folder) : pub(folder / "key.pub"), sec(folder / "key.sec") {
    fs::create_directories(folder);
    // -W makes a key without a password, so signing never prompts.
    if (run_tool({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}) != 0) {
        throw std::runtime_error("minisign could not make a key");
    }
}

std::string SigningKey::public_key() const {
    return base64_of_file(pub);
}

std::string SigningKey::sign(const fs::path& file, bool legacy) const {
    const fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {
        "minisign",    "-S", "-s",         sec.string(), "-m",
        file.string(), "-x", sig.string(), "-t",         "vesk test release"};
    // Inserting after "-S" gives "minisign -S -l -s ...", which asks for a legacy signature;
    // either way the trusted comment is fixed.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    if (run_tool(argv) != 0) throw std::runtime_error("minisign could not sign");
    return base64_of_file(sig);
}

}  // namespace vesk::testing
