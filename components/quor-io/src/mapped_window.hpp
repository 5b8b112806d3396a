#pragma once
// Reading a file through a memory mapping without letting a file cut short under the mapping take
// the process down.
//
// A mapped page past the end of a file that was truncated after it was mapped raises SIGBUS when it
// is touched. run_guarded() runs a copy with such faults on the mapping's range turned into a
// return value: one process-wide SIGBUS handler, installed at the first guarded run, jumps back to
// the run when the faulting thread is inside one and the address lies in its range, and hands every
// other SIGBUS to whatever handled it before (the default action kills the process, as it would
// have without this handler).

#include <cstddef>
#include <cstdint>

namespace quor_io::detail {

enum class GuardedRun {
    Done,   // fn ran to its end
    Fault,  // fn touched a page of [begin, end) that is gone; what it had written stays written
    Busy,   // fn did not run: too many threads were inside guarded runs, or the process's SIGBUS
            // handler is no longer the guard's (set in its place since)
};

// Runs fn(ctx) with faults on [begin, end) caught. fn must not throw, and must hold no object with a
// destructor at the point where a fault can happen (it is left by a jump).
GuardedRun run_guarded(const void* begin, const void* end, void (*fn)(void*), void* ctx) noexcept;

// Whether every page of [p, p + n) of this process's memory is in place: writing there costs no page
// fault, and a fresh page, which the kernel has just zeroed through the cache, is not in place yet.
bool pages_resident(const void* p, std::size_t n) noexcept;

// A read-only mapping of a moving window of a file, at least a few tens of MiB wide.
class MappedWindow {
public:
    explicit MappedWindow(int fd) : fd_(fd) {}
    ~MappedWindow() { release(); }
    MappedWindow(const MappedWindow&) = delete;
    MappedWindow& operator=(const MappedWindow&) = delete;

    // The file's bytes [at, at + n), mapped; null when the file does not hold them (as fstat sees it
    // when the window has to move) or cannot be mapped at all, after which it is never tried again.
    const unsigned char* view(std::uint64_t at, std::uint64_t n) noexcept;

    // How many of the file's bytes from `at` on the window holds as it is mapped now (0 where it
    // does not reach `at`): a view of them maps nothing.
    std::uint64_t mapped_after(std::uint64_t at) const noexcept {
        return map_ != nullptr && at >= offset_ && at - offset_ < length_ ? length_ - (at - offset_) : 0;
    }

    // Unmaps the window; the next view maps afresh.
    void release() noexcept;

private:
    int fd_;
    unsigned char* map_ = nullptr;
    std::uint64_t offset_ = 0;  // file offset of map_[0]
    std::uint64_t length_ = 0;
    bool unmappable_ = false;
};

}  // namespace quor_io::detail
