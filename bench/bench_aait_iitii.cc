// The libiitii peer of the interval-tree benchmark. Its headers need C++17
// (they use allocator members that C++20 removed), so it is a unit of its own
// behind a plain interface.
#include <dirent.h>
#include <omp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <iitii.h>

namespace {
struct Range {
    uint64_t beg, end; // half-open
};
uint64_t r_beg(const Range& r) {
    return r.beg;
}
uint64_t r_end(const Range& r) {
    return r.end;
}
using Tree = iitii::iit<uint64_t, Range, r_beg, r_end>;
} // namespace

namespace iitii_peer {

struct Handle {
    Tree tree;
    std::string dir;
    std::vector<Range> out;
};

// The library builds through memory-mapped files: they go to a private
// temporary directory, removed with the handle.
Handle* build(const uint32_t* first, const uint32_t* last, size_t n) {
    omp_set_num_threads(1); // single core, like every peer here
    char tmpl[] = "/tmp/bench_aait_iitii.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return nullptr;
    std::string dir = tmpl;
    Tree::builder b(dir + "/tree");
    for (size_t i = 0; i < n; i++) b.add(Range{first[i], uint64_t{last[i]} + 1});
    return new Handle{b.build(), dir, {}};
}

size_t stab(Handle* h, uint32_t key) {
    h->out.clear();
    h->tree.overlap(key, uint64_t{key} + 1, h->out);
    return h->out.size();
}

void drop(Handle* h) {
    std::string dir = h->dir;
    delete h;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

} // namespace iitii_peer
