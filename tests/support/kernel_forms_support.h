// Helpers of the KernelForms tests: the levels to compare with the plain forms
// and a bitwise comparison.
#ifndef MUPA_TEST_KERNEL_FORMS_SUPPORT_H
#define MUPA_TEST_KERNEL_FORMS_SUPPORT_H

#include <cstring>
#include <vector>

#include "cpu_level.h"

namespace kernelforms {

// The levels above plain that this processor runs (each compared with plain).
inline std::vector<CpuLevel> levels_that_run() {
    std::vector<CpuLevel> levels;
    for (CpuLevel l : {CpuLevel::sse2, CpuLevel::avx2, CpuLevel::avx512})
        if (cpu_level_runs(l)) levels.push_back(l);
    return levels;
}

inline bool same_bits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace kernelforms

#endif
