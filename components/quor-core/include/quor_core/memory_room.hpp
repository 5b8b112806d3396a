#pragma once
// The memory this process may use: the machine's, or less under an address-space limit. Readers
// and plans that size a large buffer ahead refuse what cannot be held before allocating it.

#include <cstdint>

namespace quor_core {

struct MemoryRoom {
    std::uint64_t bytes = 0;  // 0: not known
    const char* what = "";    // "this machine's memory" or "the process's address-space limit"
};

MemoryRoom memory_room();

}  // namespace quor_core
