#pragma once
// Lists filled a chunk of frames at a time.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quor_core {

// The room a list of `size` elements, with room for `capacity`, takes for `extra` more: its
// capacity where that suffices, else at least twice it (at least `first` for a list with no room
// yet), never more than `most`. Growing at least twofold, a list filled chunk by chunk moves
// O(log n) times in all: an exact reservation per chunk would move the whole list once per chunk,
// and runs of one-frame chunks would take time quadratic in the frames.
inline std::size_t grown_room(std::size_t size, std::size_t capacity, std::size_t extra, std::size_t most,
                              std::size_t first = 0) {
    const std::size_t need = size + extra;
    if (need <= capacity) return capacity;
    const std::size_t grown = capacity == 0 ? first : 2 * capacity;
    return std::max(need, std::min(most, grown));
}

// Room for `extra` more elements past the current size, as grown_room gives it.
template <class T>
void reserve_more_of(std::vector<T>& values, std::size_t extra) {
    const std::size_t room = grown_room(values.size(), values.capacity(), extra, values.max_size());
    if (room > values.capacity()) values.reserve(room);
}

}  // namespace quor_core
