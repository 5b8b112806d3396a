/*
 * Reports the smaller of physical memory and the soft address-space limit, with words naming which
 * one applied.
 */
#include "quor_core/memory_room.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace quor_core {

MemoryRoom memory_room() {
    MemoryRoom room;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) room = {static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page), "this machine's memory"};
    struct rlimit limit {};
    // Zero bytes here stands for a memory size that could not be read, so any finite limit is then
    // taken.
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        (room.bytes == 0 || limit.rlim_cur < room.bytes))
        room = {static_cast<std::uint64_t>(limit.rlim_cur), "the process's address-space limit"};
    return room;
}

}  // namespace quor_core
