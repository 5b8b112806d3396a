#pragma once
// What the processor running the program offers, for kernels built for more than one instruction
// set and chosen when they first run.

namespace quor_core {

// True where the processor runs AVX2 instructions (asked once); false on other architectures.
bool have_avx2() noexcept;

}  // namespace quor_core
