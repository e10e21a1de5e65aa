// A small FUSE volume whose folders fail as a failing network share's do: "unopened" cannot be
// opened and "cut" cannot be listed, both with an input/output error. Beside them, "a.mxf" and
// "listed/b.mxf" are empty files.
//
//   failing_fs <mount point>
//
// Runs until it is sent SIGTERM or SIGINT, then unmounts.
#define FUSE_USE_VERSION 312

#include <fuse.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

bool is_folder(std::string_view path) {
    return path == "/" || path == "/listed" || path == "/cut" || path == "/unopened";
}

bool is_file(std::string_view path) {
    return path == "/a.mxf" || path == "/listed/b.mxf";
}

int on_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (is_folder(path)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else if (is_file(path)) {
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
    } else {
        return -ENOENT;
    }
    return 0;
}

int on_opendir(const char* path, fuse_file_info*) {
    if (std::string_view(path) == "/unopened") return -EIO;
    return is_folder(path) ? 0 : -ENOTDIR;
}

int on_readdir(const char* path, void* out, fuse_fill_dir_t fill, off_t, fuse_file_info*,
               fuse_readdir_flags) {
    const std::string_view folder = path;
    if (folder == "/cut") return -EIO;
    const auto add = [&](const char* name, mode_t mode) {
        struct stat st {};
        st.st_mode = mode;
        fill(out, name, &st, 0, static_cast<fuse_fill_dir_flags>(0));
    };
    add(".", S_IFDIR);
    add("..", S_IFDIR);
    if (folder == "/") {
        add("a.mxf", S_IFREG);
        add("listed", S_IFDIR);
        add("cut", S_IFDIR);
        add("unopened", S_IFDIR);
    } else if (folder == "/listed") {
        add("b.mxf", S_IFREG);
    }
    return 0;
}

int on_open(const char* path, fuse_file_info*) {
    return is_file(path) ? 0 : -ENOENT;
}

int on_read(const char*, char*, size_t, off_t, fuse_file_info*) {
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <mount point>\n", argv[0]);
        return 2;
    }
    fuse_operations ops{};
    ops.getattr = on_getattr;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    ops.open = on_open;
    ops.read = on_read;

    char ro[] = "-o";
    char options[] = "ro,fsname=failing_fs";
    char* args[] = {argv[0], ro, options};
    fuse_args fargs = FUSE_ARGS_INIT(3, args);
    fuse* fs = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    if (!fs) return 1;
    if (fuse_mount(fs, argv[1]) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    fuse_session* session = fuse_get_session(fs);
    fuse_set_signal_handlers(session);
    const int result = fuse_loop(fs);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return result == 0 ? 0 : 1;
}
