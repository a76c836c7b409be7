// A file descriptor with one owner, closed when the owner goes, on every
// way out, exceptions included, unless it was handed on (release).
#pragma once

#include <unistd.h>

namespace platform {

class owned_descriptor {
public:
    owned_descriptor() = default;
    explicit owned_descriptor(int fd) : fd_(fd) {}
    ~owned_descriptor() { reset(); }
    owned_descriptor(const owned_descriptor&) = delete;
    owned_descriptor& operator=(const owned_descriptor&) = delete;

    bool open() const { return fd_ >= 0; }
    int get() const { return fd_; }

    // Closes the descriptor held, if any, and holds `fd` from now on.
    void reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

    // Hands the descriptor on: it is no longer closed here.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

}  // namespace platform
