#pragma once
// The carried kernel source compiled as host C++ on the CPU harness (test code only). Kernel test
// files include this header rather than the source itself, so that files compiled together in one
// unit share one copy of the source.
#include "kernel_harness.hpp"
#include QUOR_GPU_KERNEL_SOURCE_CU
