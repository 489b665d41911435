// Owners for the C handles the library and programs use, so that no path leaks one.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <utility>

namespace vk {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

class UniqueFile {
public:
    UniqueFile() = default;
    explicit UniqueFile(FILE* f) : f_(f) {}
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    UniqueFile(UniqueFile&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    UniqueFile& operator=(UniqueFile&& o) noexcept {
        if (this != &o) reset(std::exchange(o.f_, nullptr));
        return *this;
    }
    ~UniqueFile() { reset(); }
    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    FILE* release() { return std::exchange(f_, nullptr); }
    void reset(FILE* f = nullptr) {
        if (f_) ::fclose(f_);
        f_ = f;
    }

private:
    FILE* f_ = nullptr;
};

class UniqueDir {
public:
    UniqueDir() = default;
    explicit UniqueDir(DIR* d) : d_(d) {}
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    UniqueDir(UniqueDir&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    UniqueDir& operator=(UniqueDir&& o) noexcept {
        if (this != &o) reset(std::exchange(o.d_, nullptr));
        return *this;
    }
    ~UniqueDir() { reset(); }
    DIR* get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
    DIR* release() { return std::exchange(d_, nullptr); }
    void reset(DIR* d = nullptr) {
        if (d_) ::closedir(d_);
        d_ = d;
    }

private:
    DIR* d_ = nullptr;
};

}  // namespace vk
