#pragma once
// Lists filled a chunk of frames at a time.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quor_core {

// Room for `extra` more elements past the current size. Where the capacity must grow it grows at
// least twofold, so that a list filled chunk by chunk moves O(log n) times in all: an exact
// reservation per chunk would move the whole list once per chunk, and runs of one-frame chunks
// would take time quadratic in the frames.
template <class T>
void reserve_more_of(std::vector<T>& values, std::size_t extra) {
    const std::size_t need = values.size() + extra;
    if (need <= values.capacity()) return;
    values.reserve(std::max(need, std::min(values.max_size(), 2 * values.capacity())));
}

}  // namespace quor_core
