// One owner of a file descriptor, for the library and the fleet. Internal to
// the library, like exec.h.
#pragma once

#include <unistd.h>

#include <utility>

namespace quorvel {

// Owns a file descriptor (-1 for none) and closes it when it goes, unless it
// was released or closed first. Move-only: a descriptor has one owner.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) noexcept : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;

    [[nodiscard]] int get() const noexcept { return fd_; }

    // Gives the descriptor up to the caller, leaving none.
    int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the descriptor now, leaving none; false when there was none or
    // close reported an error, which a full disk may give for data written
    // before. The descriptor is gone either way.
    bool close() noexcept
    {
        const int fd = release();
        return fd >= 0 && ::close(fd) == 0;
    }

    // Closes the descriptor held, if any, and takes `fd` in its place.
    void reset(int fd = -1) noexcept
    {
        const int old = std::exchange(fd_, fd);
        if (old >= 0)
            ::close(old);
    }

    // Whether a descriptor is held.
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_;
};

}  // namespace quorvel
