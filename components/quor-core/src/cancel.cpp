// The process-wide cancellation check.

#include "quor_core/cancel.hpp"

#include <atomic>

namespace quor_core {

namespace {

std::atomic<CancelCheck> installed_check{nullptr};

}  // namespace

// Returns the replaced check, so callers can restore it; null disables polling.
CancelCheck set_cancel_check(CancelCheck check) noexcept { return installed_check.exchange(check); }

void poll_cancel() {
    // One load, so a concurrent swap cannot null the pointer between test and call.
    const CancelCheck check = installed_check.load(std::memory_order_relaxed);
    if (check != nullptr && check()) throw Cancelled{};
}

}  // namespace quor_core
