// Read-only lookup arrays on transparent huge pages.
//
// The flat lookup indexes are read at random addresses, one record after
// another: on 4 KiB pages nearly every load also walks the page tables,
// which costs as much as the load itself. Arrays of one big page or more
// are copied, once built, into a mapping advised for huge pages; smaller
// ones stay where they are. Nothing changes after take(). Sparse direct
// tables (zero pages where nothing is stored) get huge pages only where
// they are dense, so that their memory does not grow: settle().
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

#include <type_traits>
#include <vector>

#include "vk_memory.hpp"

namespace vk::bigpages {

inline constexpr size_t kBigPage = vk::kHugePage;
inline constexpr size_t kSmallPage = 4096;
// Synchronous collapse (Linux 6.1 on). The C library's headers may not name
// it yet; a kernel without it refuses it (EINVAL) and collapses in the
// background instead.
#ifdef MADV_COLLAPSE
inline constexpr int kCollapse = MADV_COLLAPSE;
#else
inline constexpr int kCollapse = 25;
#endif

// Advises [p, p + bytes) for huge pages when it spans at least one.
inline void advise(void* p, size_t bytes) noexcept {
    if (p && bytes >= kBigPage) vk::advise_huge(p, bytes);
}

// A private anonymous mapping of bytes (a multiple of the 4 KiB page) that
// starts on a big-page boundary when it spans one, so that huge pages can
// cover all of it; null when the system has no memory for it. Released
// with munmap(p, bytes).
inline void* map(size_t bytes, bool noreserve = false) noexcept {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (noreserve ? MAP_NORESERVE : 0);
    if (bytes < kBigPage) {
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
        return m == MAP_FAILED ? nullptr : m;
    }
    void* m = mmap(nullptr, bytes + kBigPage, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<uintptr_t>(m);
    const uintptr_t start = (at + kBigPage - 1) & ~(uintptr_t{kBigPage} - 1);
    // Trim the slack on both sides: what stays is [start, start + bytes).
    if (start > at) munmap(m, start - at);
    const uintptr_t end = at + bytes + kBigPage;
    if (end > start + bytes) munmap(reinterpret_cast<void*>(start + bytes), end - start - bytes);
    return reinterpret_cast<void*>(start);
}

// Pages of [p, p + bytes) the system holds (a huge page counts whole), or
// `fallback` when it cannot tell. p is page-aligned.
inline size_t resident_pages(const void* p, size_t bytes, size_t fallback) noexcept {
    const size_t n = (bytes + kSmallPage - 1) / kSmallPage;
    try {
        std::vector<unsigned char> in(n);
        if (mincore(const_cast<void*>(p), bytes, in.data()) != 0) return fallback;
        size_t r = 0;
        for (unsigned char c : in) r += c & 1;
        return r;
    } catch (...) { return fallback; }
}

// A table from map() whose pages flagged in `written` (one flag per 4 KiB
// page) hold data: each big-page region of it at least half written moves
// onto a huge page now (where the system offers synchronous collapse; else
// when its background collapse gets there), the others keep their small
// pages and their zero pages. The pages it holds then (a huge page counts
// whole), or the written ones when the system cannot tell.
inline size_t settle(void* table, size_t bytes, const std::vector<bool>& written) noexcept {
    constexpr size_t kPer = kBigPage / kSmallPage;
    auto* base = static_cast<unsigned char*>(table);
    for (size_t r = 0; (r + 1) * kBigPage <= bytes; r++) {
        size_t n = 0;
        for (size_t pg = r * kPer; pg < (r + 1) * kPer && pg < written.size(); pg++)
            n += written[pg];
        if (n * 2 < kPer) continue;
        void* at = base + r * kBigPage;
        vk::advise_huge(at, kBigPage);
        madvise(at, kBigPage, kCollapse);
    }
    size_t count = 0;
    for (bool w : written) count += w;
    return resident_pages(table, bytes, count);
}

template <class T> class Array {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Array() = default;
    ~Array() {
        if (map_) munmap(map_, map_bytes_);
    }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    // Takes v's contents (v is left empty). Without memory for the mapping
    // the vector's own storage is kept: slower, never wrong.
    void take(std::vector<T>& v) noexcept {
        const size_t bytes = v.size() * sizeof(T);
        if (bytes >= kBigPage) {
            const size_t len = (bytes + kBigPage - 1) / kBigPage * kBigPage;
            void* m = map(len);
            if (m != nullptr) {
                advise(m, len);
                memcpy(m, v.data(), bytes);
                map_ = static_cast<T*>(m);
                map_bytes_ = len;
                data_ = map_;
                std::vector<T>().swap(v);
                return;
            }
        }
        small_.swap(v); // v gets the empty one
        small_.shrink_to_fit();
        data_ = small_.data();
    }

    const T* data() const noexcept { return data_; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }

    // Bytes held (a mapping counts whole).
    size_t bytes() const noexcept { return map_ ? map_bytes_ : small_.capacity() * sizeof(T); }

private:
    std::vector<T> small_;
    T* map_ = nullptr;
    size_t map_bytes_ = 0;
    const T* data_ = nullptr;
};

} // namespace vk::bigpages
