#include "mapped_window.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "binary_traj_fixtures.hpp"

namespace quor_io::detail {
namespace mapped_window_test {
namespace {

using quor_io::testing::ScratchDir;

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

// A file of `pages` pages, byte i holding i % 251, opened for reading.
struct PagedFile {
    PagedFile(const ScratchDir& dir, std::size_t pages) : path(dir / "paged.bin") {
        std::vector<unsigned char> bytes(pages * kPage);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i % 251);
        quor_io::testing::write_bytes(path, bytes);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~PagedFile() { ::close(fd); }
    void cut_to(std::size_t bytes) const { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes)), 0); }

    std::filesystem::path path;
    int fd = -1;
};

struct Touch {
    const volatile unsigned char* at;
    unsigned char value = 0;
};

void touch(void* ctx) {
    auto& t = *static_cast<Touch*>(ctx);
    t.value = *t.at;
}

GuardedRun guarded_touch(const unsigned char* begin, const unsigned char* end, std::size_t offset, unsigned char& value) {
    Touch t{begin + offset};
    const GuardedRun r = run_guarded(begin, end, touch, &t);
    value = t.value;
    return r;
}

TEST(MappedWindow, PagesCutFromTheFileAreAFaultNotACrash) {
    ScratchDir dir;
    PagedFile file(dir, 3);
    MappedWindow window(file.fd);
    EXPECT_EQ(window.view(0, 3 * kPage + 1), nullptr);  // more than the file holds
    const unsigned char* p = window.view(kPage / 2, 2 * kPage);
    ASSERT_NE(p, nullptr);
    const unsigned char* begin = p - kPage / 2;
    const unsigned char* end = begin + 3 * kPage;
    unsigned char v = 0;
    EXPECT_EQ(guarded_touch(begin, end, 2 * kPage + 5, v), GuardedRun::Done);
    EXPECT_EQ(v, (2 * kPage + 5) % 251);

    file.cut_to(kPage);
    // The thread's signal mask comes back from a fault as it was: what it blocked stays blocked, and
    // SIGBUS, blocked while the handler ran, is not left blocked.
    sigset_t blocked, before, after;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
    EXPECT_EQ(guarded_touch(begin, end, 2 * kPage + 5, v), GuardedRun::Fault);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGUSR2), 1);
    EXPECT_EQ(sigismember(&after, SIGBUS), 0);
    EXPECT_EQ(guarded_touch(begin, end, kPage + 1, v), GuardedRun::Fault);  // again: the guard is re-armed
    EXPECT_EQ(guarded_touch(begin, end, 7, v), GuardedRun::Done);
    EXPECT_EQ(v, 7);
    // The window stays where it is while the views fall in it; moved, it sees the shorter file.
    EXPECT_EQ(window.view(kPage, kPage), begin + kPage);
    window.release();
    EXPECT_EQ(window.view(kPage, kPage), nullptr);
    ASSERT_NE(window.view(0, kPage), nullptr);
}

TEST(MappedWindow, ThreadsFaultingAtOnceEachComeBackToTheirOwnRun) {
    ScratchDir dir;
    PagedFile file(dir, 4);
    MappedWindow window(file.fd);
    const unsigned char* begin = window.view(0, 4 * kPage);
    ASSERT_NE(begin, nullptr);
    file.cut_to(kPage);
    std::vector<std::thread> threads;
    std::vector<int> faults(8, 0), done(8, 0);
    for (std::size_t t = 0; t < faults.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                unsigned char v = 0;
                // Each thread guards its own page's range alone: a fault on another's page is not its own.
                const std::size_t page = 1 + (t + i) % 3;
                faults[t] += guarded_touch(begin + page * kPage, begin + (page + 1) * kPage, 3, v) == GuardedRun::Fault;
                done[t] += guarded_touch(begin, begin + kPage, t + i, v) == GuardedRun::Done && v == (t + i) % 251;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (std::size_t t = 0; t < faults.size(); ++t) {
        EXPECT_EQ(faults[t], 200) << "thread " << t;
        EXPECT_EQ(done[t], 200) << "thread " << t;
    }
}

TEST(MappedWindow, ResidentPages) {
    std::vector<unsigned char> in_place(8 * kPage, 1);
    EXPECT_TRUE(pages_resident(in_place.data() + 3, in_place.size() - 3));
    EXPECT_TRUE(pages_resident(in_place.data(), 0));
    void* fresh = ::mmap(nullptr, 8 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(fresh, MAP_FAILED);
    auto* bytes = static_cast<unsigned char*>(fresh);
    EXPECT_FALSE(pages_resident(bytes, 8 * kPage));
    bytes[0] = 1;
    EXPECT_TRUE(pages_resident(bytes, kPage));
    EXPECT_FALSE(pages_resident(bytes, 2 * kPage));
    ::munmap(fresh, 8 * kPage);
}

// Every other SIGBUS goes where it went before the guard's handler: the default action, or a handler
// installed earlier. Each case runs in a fresh process, where the guard's handler is installed by the
// case itself.
void cut_and_touch_unguarded(const ScratchDir& dir) {
    PagedFile file(dir, 2);
    MappedWindow window(file.fd);
    const unsigned char* p = window.view(0, 2 * kPage);
    unsigned char v = 0;
    if (p == nullptr || guarded_touch(p, p + 2 * kPage, 1, v) != GuardedRun::Done) std::exit(3);
    file.cut_to(0);
    static_cast<void>(*(static_cast<const volatile unsigned char*>(p) + kPage));
    std::exit(0);
}

void cut_and_touch_outside_the_guarded_range(const ScratchDir& dir) {
    PagedFile file(dir, 2);
    MappedWindow window(file.fd);
    const unsigned char* p = window.view(0, 2 * kPage);
    if (p == nullptr) std::exit(3);
    file.cut_to(0);
    unsigned char v = 0;
    guarded_touch(p, p + kPage, kPage + 1, v);  // the range covers the first page only
    std::exit(0);
}

void exit_with_42(int) { ::_exit(42); }

void nothing(void*) {}

TEST(MappedWindowDeathTest, FaultsTheGuardDoesNotOwnAreLeftAlone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScratchDir dir;
    EXPECT_EXIT(cut_and_touch_unguarded(dir), ::testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(cut_and_touch_outside_the_guarded_range(dir), ::testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(
        {
            struct sigaction before {};
            before.sa_handler = exit_with_42;
            sigemptyset(&before.sa_mask);
            ::sigaction(SIGBUS, &before, nullptr);
            cut_and_touch_unguarded(dir);
        },
        ::testing::ExitedWithCode(42), "");
    // A handler set in the guard's place afterwards: nothing runs guarded any more.
    EXPECT_EXIT(
        {
            const char range[1] = {0};
            const bool first = run_guarded(range, range + 1, nothing, nullptr) == GuardedRun::Done;
            ::signal(SIGBUS, SIG_DFL);
            std::exit(first && run_guarded(range, range + 1, nothing, nullptr) == GuardedRun::Busy ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace mapped_window_test
}  // namespace quor_io::detail
