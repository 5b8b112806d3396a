/*
 * Tests that CancelPoll asks the installed check once per stride of work, and that a stop unwinds
 * the work as quor_core::Cancelled. The tests share two counters: InstalledCheck resets `checks`
 * but not `stop_after`, so a test that uses counting_check sets the latter itself.
 */
#include "quor_core/cancel.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace cancel_test {

namespace {

int checks = 0;
int stop_after = 0;

// Asks for a stop from call number stop_after onwards.
bool counting_check() { return ++checks >= stop_after; }

// Installs `check` for one test and puts the previous one back.
struct InstalledCheck {
    explicit InstalledCheck(quor_core::CancelCheck check) : previous(quor_core::set_cancel_check(check)) {
        checks = 0;
    }
    ~InstalledCheck() { quor_core::set_cancel_check(previous); }
    quor_core::CancelCheck previous;
};

TEST(Cancel, WithoutACheckPollingDoesNothing) {
    InstalledCheck none(nullptr);
    quor_core::CancelPoll poll(1);
    for (int i = 0; i < 1000; ++i) poll.tick(7);
    EXPECT_NO_THROW(quor_core::poll_cancel());
}

TEST(Cancel, TheCheckIsAskedOncePerStrideOfWork) {
    // Far more than the calls made here, so the check counts without stopping anything.
    stop_after = 1 << 30;
    InstalledCheck counting(&counting_check);
    quor_core::CancelPoll poll(100);
    for (int i = 0; i < 1000; ++i) poll.tick();  // 1,000 units: ten polls
    EXPECT_EQ(checks, 10);
    poll.tick(250);  // a step larger than the stride polls once
    EXPECT_EQ(checks, 11);
}

TEST(Cancel, AStopPassesHandlersOfStdExceptionAndUnwinds) {
    stop_after = 3;
    InstalledCheck counting(&counting_check);
    quor_core::CancelPoll poll(10);
    int steps = 0;
    bool unwound = false;
    const auto work = [&] {
        // Its destructor shows that the stack was really unwound.
        struct Guard {
            bool& flag;
            ~Guard() { flag = true; }
        } guard{unwound};
        try {
            for (;; ++steps) poll.tick();
        } catch (const std::exception&) {
            ADD_FAILURE() << "a stop is no error of the work";
        }
    };
    EXPECT_THROW(work(), quor_core::Cancelled);
    // Polls fall on ticks 10, 20 and 30. The last one throws before ++steps runs, which leaves 29.
    EXPECT_EQ(steps, 29);  // the third poll, after 30 units
    EXPECT_TRUE(unwound);
}

}  // namespace

}  // namespace cancel_test
