// One check of the processor and of MUPA_CPU for the whole library.
#include "cpu_level.h"

#include <cstdlib>
#include <cstring>

namespace {

CpuLevel detect_processor_level() {
#if MUPA_X86_KERNELS
    // Fills the data the checks below read, in case a static constructor gets here before the
    // runtime has done so.
    __builtin_cpu_init();
    // Highest first, since the first match wins.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2")) return CpuLevel::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx")) return CpuLevel::avx2;
    if (__builtin_cpu_supports("sse2")) return CpuLevel::sse2;
#endif
    return CpuLevel::plain;
}

}  // namespace

CpuLevel cpu_level_from_setting(const char* asked, CpuLevel found) {
    if (asked == nullptr) return found;
    for (int i = 0; i < CPU_LEVEL_COUNT; ++i) {
        const CpuLevel level = static_cast<CpuLevel>(i);
        // With found at avx2, "sse2" gives sse2 and "avx512" gives avx2; the match is exact, so
        // "AVX2" changes nothing.
        if (std::strcmp(asked, cpu_level_name(level)) == 0)
            return static_cast<int>(level) <= static_cast<int>(found) ? level : found;
    }
    return found;
}

CpuLevel processor_cpu_level() {
    // Initialised on the first call, even when several threads arrive together.
    static const CpuLevel level = detect_processor_level();
    return level;
}

CpuLevel active_cpu_level() {
    static const CpuLevel level = cpu_level_from_setting(std::getenv("MUPA_CPU"), processor_cpu_level());
    return level;
}

// cpu_level_from_setting compares against these strings, so renaming one changes the accepted
// MUPA_CPU values.
const char* cpu_level_name(CpuLevel level) {
    switch (level) {
        case CpuLevel::plain: return "plain";
        case CpuLevel::sse2: return "sse2";
        case CpuLevel::avx2: return "avx2";
        case CpuLevel::avx512: return "avx512";
    }
    return "plain";
}
