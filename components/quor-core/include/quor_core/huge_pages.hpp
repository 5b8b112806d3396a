#pragma once
// Large buffers backed by huge pages: a buffer of many megabytes that is about to be filled is
// advised before anything touches it, so that filling it costs a few hundred page faults instead
// of tens of thousands.

#include <cstddef>
#include <vector>

namespace quor_core {

// Buffers from this size (bytes) up are advised: a chunk of a few thousand atoms by 128 frames
// (7 MB) holds whole 2 MiB pages enough to halve its first fill's page faults.
inline constexpr std::size_t kHugePageAdviseFrom = std::size_t{2} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [p, p + bytes) with huge pages. Advice
// only: where it is refused, or on systems without it, the memory stays as it was.
void advise_huge_pages(void* p, std::size_t bytes);

// vector::reserve, except that a new block of kHugePageAdviseFrom bytes or more is advised for
// huge pages before the old contents are copied into it. Contents, size and element values are
// as after reserve.
template <class T>
void reserve_advised(std::vector<T>& values, std::size_t capacity) {
    if (capacity <= values.capacity()) return;
    if (capacity > values.max_size() || capacity * sizeof(T) < kHugePageAdviseFrom) {
        values.reserve(capacity);
        return;
    }
    std::vector<T> grown;
    grown.reserve(capacity);
    advise_huge_pages(grown.data(), capacity * sizeof(T));
    grown.insert(grown.end(), values.begin(), values.end());
    values.swap(grown);
}

}  // namespace quor_core
