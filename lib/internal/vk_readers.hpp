// Lock-free read sections for structures that are published by one pointer
// or index store and reclaimed later (reputation copies, country and AS
// trees). A lookup enters a section before it reads the published value and
// leaves it when done; a writer that is about to reuse or free what it
// replaced waits until every section that began before the wait has ended.
// Readers never wait and never take a lock: each thread announces itself in a
// slot of its own, with an overflow pair of counters past the last slot.
// Sections may nest within one thread; the outermost one protects.
#pragma once

#include <stdint.h>

namespace vk::readers {

struct Token {
    int slot;     // slot index, or -1 for the overflow counters
    unsigned par; // overflow parity; on a slot, 1 for a section nested in another
};

Token enter() noexcept;
void leave(Token t) noexcept;

// Blocks until every read section entered before this call has been left.
// Writers are serialised among themselves here.
void wait_for_readers() noexcept;

class Section {
public:
    Section() noexcept : t_(enter()) {}
    ~Section() { leave(t_); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    Token t_;
};

} // namespace vk::readers
