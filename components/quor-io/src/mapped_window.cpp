#include "mapped_window.hpp"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>

namespace quor_io::detail {

namespace {

// The window's least width: a remap every few tens of MiB costs nothing against the copy, and the
// mapping never holds more than this much of a long trajectory in the process's address space.
constexpr std::uint64_t kWindowBytes = std::uint64_t{32} << 20;

// One thread inside a guarded run: its handle (0 for a free slot) and the range whose faults jump
// back. Each slot's range and jump are written and read by its owning thread only; the handler of
// any other thread reads no more than the handle.
struct Guard {
    std::atomic<std::uintptr_t> thread{0};
    const char* begin = nullptr;
    const char* end = nullptr;
    sigjmp_buf* jump = nullptr;
};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

constexpr std::size_t kGuards = 64;
Guard g_guards[kGuards];
struct sigaction g_previous {};  // the SIGBUS action before ours (zero: the default)

// The calling thread's handle, read from its own thread block without a system call (each guarded
// frame read asks for it): unique among the process's live threads, and the same in the handler as
// in the run it interrupts.
std::uintptr_t this_thread() noexcept { return static_cast<std::uintptr_t>(::pthread_self()); }

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const std::uintptr_t self = this_thread();
    const char* addr = static_cast<const char*>(info->si_addr);
    for (Guard& g : g_guards) {
        if (g.thread.load(std::memory_order_relaxed) == self && addr >= g.begin && addr < g.end) siglongjmp(*g.jump, 1);
    }
    // Not a guarded read: what was there before.
    if (g_previous.sa_flags & SA_SIGINFO) {
        if (g_previous.sa_sigaction != nullptr) {
            g_previous.sa_sigaction(sig, info, context);
            return;
        }
    } else if (g_previous.sa_handler == SIG_IGN) {
        // A SIGBUS that was sent rather than raised by a fault stays ignored; a fault cannot be.
        if (info->si_code <= 0) return;
    } else if (g_previous.sa_handler != SIG_DFL) {
        g_previous.sa_handler(sig);
        return;
    }
    // The default action: put it back and let the signal land again once this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

bool install_handler() noexcept {
    struct sigaction ours {};
    ours.sa_sigaction = on_sigbus;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    struct sigaction before {};
    if (::sigaction(SIGBUS, nullptr, &before) != 0) return false;
    g_previous = before;
    return ::sigaction(SIGBUS, &ours, nullptr) == 0;
}

std::uint64_t page_size() noexcept {
    static const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace

GuardedRun run_guarded(const void* begin, const void* end, void (*fn)(void*), void* ctx) noexcept {
    static const bool installed = install_handler();
    if (!installed) return GuardedRun::Busy;
    // A handler set in our place since would see the faults first: then nothing runs guarded.
    struct sigaction now {};
    if (::sigaction(SIGBUS, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) == 0 || now.sa_sigaction != on_sigbus)
        return GuardedRun::Busy;
    const std::uintptr_t self = this_thread();
    Guard* guard = nullptr;
    for (Guard& g : g_guards) {
        std::uintptr_t free = 0;
        if (g.thread.load(std::memory_order_relaxed) == 0 && g.thread.compare_exchange_strong(free, self)) {
            guard = &g;
            break;
        }
    }
    if (guard == nullptr) return GuardedRun::Busy;
    sigjmp_buf jump;
    guard->begin = static_cast<const char*>(begin);
    guard->end = static_cast<const char*>(end);
    guard->jump = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // The jump keeps the signal mask as the handler left it, SIGBUS blocked, and a fault only reaches
    // the handler while SIGBUS is not blocked (the kernel kills a thread that faults with it
    // blocked): unblocking it after the jump gives back the mask the run began with, and saves a
    // system call on every run that does not fault.
    if (sigsetjmp(jump, 0) != 0) {
        guard->jump = nullptr;
        guard->thread.store(0, std::memory_order_release);
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        ::pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        return GuardedRun::Fault;
    }
    fn(ctx);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    guard->jump = nullptr;
    guard->thread.store(0, std::memory_order_release);
    return GuardedRun::Done;
}

bool pages_resident(const void* p, std::size_t n) noexcept {
    if (n == 0) return true;
    const std::uintptr_t page = page_size();
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + n;
    unsigned char state[2048];  // 8 MiB of pages a call
    while (at < end) {
        const std::size_t pages = std::min<std::uintptr_t>(sizeof state, (end - at + page - 1) / page);
        if (::mincore(reinterpret_cast<void*>(at), pages * page, state) != 0) return false;
        for (std::size_t i = 0; i < pages; ++i)
            if ((state[i] & 1) == 0) return false;
        at += pages * page;
    }
    return true;
}

const unsigned char* MappedWindow::view(std::uint64_t at, std::uint64_t n) noexcept {
    if (map_ != nullptr && at >= offset_ && n <= length_ && at - offset_ <= length_ - n) return map_ + (at - offset_);
    if (unmappable_ || n == 0) return nullptr;
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return nullptr;
    if (!S_ISREG(st.st_mode)) {
        unmappable_ = true;
        return nullptr;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (at > size || n > size - at) return nullptr;
    release();
    const std::uint64_t offset = at / page_size() * page_size();
    const std::uint64_t length = std::min(std::max(kWindowBytes, at + n - offset), size - offset);
    if (length > std::numeric_limits<std::size_t>::max()) return nullptr;
    void* p = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        unmappable_ = true;
        return nullptr;
    }
    map_ = static_cast<unsigned char*>(p);
    offset_ = offset;
    length_ = length;
    return map_ + (at - offset_);
}

void MappedWindow::release() noexcept {
    if (map_ != nullptr) ::munmap(map_, static_cast<std::size_t>(length_));
    map_ = nullptr;
    offset_ = length_ = 0;
}

}  // namespace quor_io::detail
