// Run-time choice of the AVX2 forms of the inner loops, from the library's one
// processor check.
#include "wide_vectors.h"

#include "cpu_level.h"

namespace {

bool& wide_flag() {
    static bool in_use = static_cast<int>(active_cpu_level()) >= static_cast<int>(CpuLevel::avx2);
    return in_use;
}

}  // namespace

bool wide_vectors_supported() { return MUPA_HAVE_AVX2_PATHS && cpu_level_runs(CpuLevel::avx2); }

bool wide_vectors_in_use() { return wide_flag(); }

bool use_wide_vectors(bool wanted) {
    // A request for AVX2 on a processor without it leaves the flag false.
    wide_flag() = wanted && wide_vectors_supported();
    return wide_flag();
}
