// The instruction-set level the library's kernels run at. The processor is
// checked once; MUPA_CPU=plain, sse2, avx2 or avx512 in the environment lowers
// the level (for tests, benchmarks, or a user who suspects a form). A level the
// processor lacks, or an unknown value, leaves the automatic choice.
//
// Each stage keeps its kernels in a table (a struct of function pointers), one
// table per level in a file of its own compiled with that level's flags, and
// asks pick_kernels once for the table of the level in use.
#ifndef MUPA_CPU_LEVEL_H
#define MUPA_CPU_LEVEL_H

enum class CpuLevel : int { plain = 0, sse2 = 1, avx2 = 2, avx512 = 3 };
constexpr int CPU_LEVEL_COUNT = 4;

// The highest level this processor runs (checked once).
CpuLevel processor_cpu_level();

// The level in use: the processor's, lowered by MUPA_CPU (read once).
CpuLevel active_cpu_level();

// The level a MUPA_CPU value asks for on a processor whose level is `found`
// (null, unknown values and levels above `found` give `found`).
CpuLevel cpu_level_from_setting(const char* asked, CpuLevel found);

// "plain", "sse2", "avx2", "avx512".
const char* cpu_level_name(CpuLevel level);

// True when this processor runs code of that level.
inline bool cpu_level_runs(CpuLevel level) {
    return static_cast<int>(level) <= static_cast<int>(processor_cpu_level());
}

// Pointer to a level's table where this build has it (the x86 forms exist only
// on x86 builds), null elsewhere; for the forms arrays given to pick_kernels.
#if MUPA_X86_KERNELS
#define MUPA_X86_FORM(table) (&(table))
#else
#define MUPA_X86_FORM(table) (static_cast<decltype(&(table))>(nullptr))
#endif

// The table of the highest level at or below `level` that the build has and the
// processor runs; forms[0], the plain form, always exists.
template <class Table>
const Table& pick_kernels(const Table* const (&forms)[CPU_LEVEL_COUNT], CpuLevel level) {
    int i = static_cast<int>(level);
    if (i > static_cast<int>(processor_cpu_level())) i = static_cast<int>(processor_cpu_level());
    while (i > 0 && forms[i] == nullptr) --i;
    return *forms[i];
}

// The table for the level in use.
template <class Table>
const Table& pick_kernels(const Table* const (&forms)[CPU_LEVEL_COUNT]) {
    return pick_kernels(forms, active_cpu_level());
}

#endif
