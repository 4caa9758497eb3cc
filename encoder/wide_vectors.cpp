// Run-time choice of the AVX2 forms of the inner loops.
#include "wide_vectors.h"

namespace {

// Detects AVX2 and keeps one program-wide flag, set from that test on first use, which
// use_wide_vectors can later switch.
bool processor_has_avx2() {
#if MUPA_HAVE_AVX2_PATHS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

bool& wide_flag() {
    static bool in_use = processor_has_avx2();
    return in_use;
}

}  // namespace

bool wide_vectors_supported() {
    static const bool supported = processor_has_avx2();
    return supported;
}

bool wide_vectors_in_use() { return wide_flag(); }

bool use_wide_vectors(bool wanted) {
    // A request for AVX2 on a processor without it leaves the flag false.
    wide_flag() = wanted && wide_vectors_supported();
    return wide_flag();
}
