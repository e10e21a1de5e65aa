#pragma once

#include <utility>

#include "engine/storage_calls.hpp"
#include "engine/unique_fd.hpp"

namespace vesk::storage {

// A descriptor of a file or folder on storage, whose close is a call to storage like the rest:
// a share answers a close, and pushes then what it still caches for the file.
class Fd {
  public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept = default;
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::move(other.fd_);
        }
        return *this;
    }

    int get() const { return fd_.get(); }
    bool valid() const { return fd_.valid(); }
    // Closes now, so that an error of the close is not lost; -1 with errno when it fails.
    int close() {
        return call([&] { return fd_.close(); });
    }
    void reset() {
        if (fd_.valid()) call([&] { fd_ = UniqueFd(); });
    }

  private:
    UniqueFd fd_;
};

}  // namespace vesk::storage
