#pragma once
// Stopping long work when its caller asks. A host that can be interrupted (the Python module, on
// Ctrl-C) installs one check; long loops poll it now and then, and a poll throws `Cancelled` when
// the check says the work must end. With no check installed a poll does nothing, so the libraries
// behave the same without a host.
//
//     quor_core::CancelPoll poll(1 << 16);   // asks the check once per 65,536 units of work
//     for (std::size_t i = 0; i < a.size(); ++i) {
//         poll.tick(b.size());
//         ...
//     }
//
// `Cancelled` is not a std::exception on purpose: the handlers that turn a failure into a result,
// an error record or an exit code catch std::exception and let it pass, so it reaches the caller
// through every destructor on the way (staged outputs are removed as on any failure) and is never
// reported as an error of the work itself. A handler that catches everything must rethrow it.
//
// The check is called only on the thread that polls; the work of this project runs on its caller's
// thread, and a host whose check needs that thread (Python's signal handlers do) relies on it.

#include <cstdint>

namespace quor_core {

// The work was stopped by the installed check. The host knows why (it keeps the reason itself).
struct Cancelled {
    const char* what() const noexcept { return "the work was cancelled"; }
};

// True when the work running on this thread must stop.
using CancelCheck = bool (*)();

// Installs `check` for the whole process (nullptr removes it) and returns the one it replaces.
CancelCheck set_cancel_check(CancelCheck check) noexcept;

// Throws Cancelled when the installed check asks the work to stop.
void poll_cancel();

// A poll asked once per `stride` units of work, so that the loop it sits in pays a subtraction and
// a comparison per step. The first poll comes after the first `stride` units.
class CancelPoll {
public:
    explicit CancelPoll(std::uint64_t stride = 1) noexcept : stride_(stride == 0 ? 1 : stride), left_(stride_) {}

    void tick(std::uint64_t work = 1) {
        if (work < left_) {
            left_ -= work;
            return;
        }
        left_ = stride_;
        poll_cancel();
    }

private:
    std::uint64_t stride_;
    std::uint64_t left_;
};

}  // namespace quor_core
