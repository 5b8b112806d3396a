/*
 * Turns a device text into a parsed kind and ordinal, then into an opened device. Parsing touches
 * no hardware, so a well-formed spec can still fail when from_spec opens the GPU. An explicit cuda
 * request passes that failure on to the caller, while auto falls back to the CPU.
 */
#include "quor_engine/executor/device.hpp"

#include <charconv>
#include <climits>
#include <cstddef>
#include <string>

#include "quor_core/error.hpp"
#include "quor_core/text_scan.hpp"
#include "quor_core/ascii_text.hpp"

namespace quor_engine::executor {

namespace {

using quor_core::TrajError;
using quor_core::trim_white_space;

[[noreturn]] void unknown_spec(std::string_view trimmed) {
    throw TrajError::unsupported("unknown device spec '" + std::string(trimmed) +
                                 "'; accepted: 'auto', 'cpu', 'cuda' or 'cuda:N'");
}

[[noreturn]] void invalid_cuda_spec(std::string_view trimmed) {
    throw TrajError::parse("invalid cuda device spec '" + std::string(trimmed) + "'");
}

quor_gpu::GpuContext open_cuda(std::uint64_t ordinal) {
    // The driver numbers devices with an int; a number beyond the context's parameter range names
    // no device, so it must not wrap around onto a real one.
    const unsigned arg = ordinal > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ordinal);
    return quor_gpu::GpuContext::open(arg);
}

}  // namespace

DeviceSpec parse_device_spec(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (quor_core::iequals_ascii(trimmed, "auto")) return {DeviceSpec::Kind::Auto, 0};
    if (quor_core::iequals_ascii(trimmed, "cpu")) return {DeviceSpec::Kind::Cpu, 0};
    // Only the prefix is tested here, so "cudax" passes this line and is refused below as a bad
    // cuda spec, not as an unknown one.
    if (!quor_core::istarts_with_ascii(trimmed, "cuda")) unknown_spec(trimmed);

    const std::size_t colon = trimmed.find(':');
    if (colon == std::string_view::npos) {
        if (trimmed.size() == 4) return {DeviceSpec::Kind::Cuda, 0};
        invalid_cuda_spec(trimmed);
    }
    // The colon must directly follow the four letters: "cuda1:0" has it at 5 and is refused.
    if (colon != 4) invalid_cuda_spec(trimmed);
    std::string_view number = trimmed.substr(5);
    // One plus sign is dropped, so "cuda:+1" gives 1; "cuda:++1" fails the digit test.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty()) invalid_cuda_spec(trimmed);
    for (char c : number)
        if (c < '0' || c > '9') invalid_cuda_spec(trimmed);
    std::uint64_t ordinal = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ordinal);
    // A number too large for 64 bits ends here; one that fits but exceeds unsigned is clamped
    // later by open_cuda.
    if (ec != std::errc() || end != number.data() + number.size()) invalid_cuda_spec(trimmed);
    return {DeviceSpec::Kind::Cuda, ordinal};
}

Device Device::from_spec(std::string_view text) {
    const DeviceSpec spec = parse_device_spec(text);
    switch (spec.kind) {
        case DeviceSpec::Kind::Cpu: return Device::cpu();
        case DeviceSpec::Kind::Cuda: return Device::cuda(open_cuda(spec.ordinal));
        case DeviceSpec::Kind::Auto:
            try {
                return Device::cuda(open_cuda(0));
            } catch (...) {
                // Any failure to open the first device means "use the CPU".
                return Device::cpu();
            }
    }
    return Device::cpu();
}

}  // namespace quor_engine::executor
