#pragma once
// The compute device a plan runs on, chosen from the user's device text ("auto", "cpu", "cuda",
// "cuda:N"). A CUDA device holds a shared handle to an open GpuContext; copies share it and the
// context closes when the last holder lets go.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quor_gpu/context.hpp"

namespace quor_engine::executor {

// What a device text asks for, before any device is opened.
struct DeviceSpec {
    enum class Kind : std::uint8_t { Auto, Cpu, Cuda };
    Kind kind = Kind::Cpu;
    std::uint64_t ordinal = 0;  // the CUDA device number (Cuda only; Auto means device 0)

    bool operator==(const DeviceSpec&) const = default;
};

// Parses a device text: trimmed of Unicode white space at both ends, letters compared without
// regard to ASCII case. Throws TrajError: Unsupported "unknown device spec '<trimmed>'" or Parse
// "invalid cuda device spec '<trimmed>'".
DeviceSpec parse_device_spec(std::string_view text);

class Device {
public:
    // The CPU.
    Device() = default;
    static Device cpu() { return Device(); }
    static Device cuda(quor_gpu::GpuContext context) { return Device(std::move(context)); }

    // Parses `text` and opens what it names. "auto" opens CUDA device 0 and falls back to the CPU
    // on any failure; "cuda" and "cuda:N" pass the opening error on (Unsupported, "cuda driver
    // error: ..." or "cuda compile error: ..."). Every call opens the device anew.
    static Device from_spec(std::string_view text);

    bool is_cpu() const noexcept { return !gpu_.has_value(); }
    bool is_cuda() const noexcept { return gpu_.has_value(); }
    // The open context of a CUDA device; nullptr on the CPU.
    const quor_gpu::GpuContext* gpu() const noexcept { return gpu_ ? &*gpu_ : nullptr; }

private:
    explicit Device(quor_gpu::GpuContext context) : gpu_(std::move(context)) {}

    std::optional<quor_gpu::GpuContext> gpu_;
};

}  // namespace quor_engine::executor
