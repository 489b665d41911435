// Owners for the C handles the library and programs use, so that no path leaks one.
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <utility>

namespace vk {

// One owner for every kind of handle: Traits gives the handle's type, its
// empty value, whether a value is held, and how it is released.
template <class Traits> class UniqueHandle {
public:
    using handle_type = typename Traits::type;

    UniqueHandle() = default;
    explicit UniqueHandle(handle_type h) : h_(h) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, Traits::empty())) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, Traits::empty()));
        return *this;
    }
    ~UniqueHandle() { reset(); }
    handle_type get() const { return h_; }
    explicit operator bool() const { return Traits::held(h_); }
    handle_type release() { return std::exchange(h_, Traits::empty()); }
    void reset(handle_type h = Traits::empty()) {
        if (Traits::held(h_)) Traits::release(h_);
        h_ = h;
    }

private:
    handle_type h_ = Traits::empty();
};

// Traits of a pointer handle released by Free.
template <class T, auto Free> struct PointerTraits {
    using type = T*;
    static constexpr T* empty() { return nullptr; }
    static bool held(T* p) { return p != nullptr; }
    static void release(T* p) { Free(p); }
};

struct FdTraits {
    using type = int;
    static constexpr int empty() { return -1; }
    static bool held(int fd) { return fd >= 0; }
    static void release(int fd) { ::close(fd); }
};

inline void close_file(FILE* f) {
    ::fclose(f);
}
inline void close_dir(DIR* d) {
    ::closedir(d);
}

using UniqueFd = UniqueHandle<FdTraits>;
using UniqueFile = UniqueHandle<PointerTraits<FILE, close_file>>;
using UniqueDir = UniqueHandle<PointerTraits<DIR, close_dir>>;

} // namespace vk
