/*
 * Asks the CPU about AVX2 once and caches the answer; other builds report false.
 */
#include "quor_core/cpu_features.hpp"

namespace quor_core {

bool have_avx2() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
#else
    return false;
#endif
}

}  // namespace quor_core
