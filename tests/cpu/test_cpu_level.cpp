// The MUPA_CPU setting and the choice of a kernel table.
#include <gtest/gtest.h>

#include "cpu_level.h"

namespace {

TEST(CpuLevel, SettingLowersTheLevelButNeverRaisesIt) {
    struct Case { const char* asked; CpuLevel found; CpuLevel expected; };
    // The found level is passed in rather than detected, so these cases give the same result on
    // every machine. Matching is exact: "AVX2" and "sse2 " with its trailing space count as
    // unknown and leave the found level as it is.
    const Case cases[] = {
        {nullptr, CpuLevel::avx2, CpuLevel::avx2},
        {"plain", CpuLevel::avx2, CpuLevel::plain},
        {"sse2", CpuLevel::avx512, CpuLevel::sse2},
        {"avx2", CpuLevel::avx512, CpuLevel::avx2},
        {"avx512", CpuLevel::avx512, CpuLevel::avx512},
        {"avx2", CpuLevel::sse2, CpuLevel::sse2},       // the processor lacks it
        {"avx512", CpuLevel::plain, CpuLevel::plain},
        {"AVX2", CpuLevel::avx2, CpuLevel::avx2},       // unknown values: automatic
        {"", CpuLevel::sse2, CpuLevel::sse2},
        {"sse2 ", CpuLevel::avx2, CpuLevel::avx2},
        {"fast", CpuLevel::avx2, CpuLevel::avx2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cpu_level_from_setting(c.asked, c.found), c.expected) << (c.asked ? c.asked : "(unset)");
}

TEST(CpuLevel, ActiveLevelRunsOnThisProcessor) {
    EXPECT_TRUE(cpu_level_runs(active_cpu_level()));
    EXPECT_TRUE(cpu_level_runs(CpuLevel::plain));
}

// The id stands in for real kernels, so a test can tell which table was picked without running any
// vector code.
struct Table { int id; };
const Table plain_table{0}, sse2_table{1}, avx2_table{2};

TEST(CpuLevel, PickTakesTheHighestFormAtOrBelowTheLevel) {
    // Slots are indexed by level, and nullptr marks a level without a form of its own.
    const Table* const all[CPU_LEVEL_COUNT] = {&plain_table, &sse2_table, &avx2_table, nullptr};
    // With the sse2 slot empty, a request for sse2 must fall back to id 0, not move up to the avx2
    // table.
    const Table* const gap[CPU_LEVEL_COUNT] = {&plain_table, nullptr, &avx2_table, nullptr};
    EXPECT_EQ(pick_kernels(all, CpuLevel::plain).id, 0);
    if (cpu_level_runs(CpuLevel::sse2)) {
        EXPECT_EQ(pick_kernels(all, CpuLevel::sse2).id, 1);
        EXPECT_EQ(pick_kernels(gap, CpuLevel::sse2).id, 0);
    }
    // The avx512 request needs only avx2 here, since its empty slot leads down to id 2.
    if (cpu_level_runs(CpuLevel::avx2)) {
        EXPECT_EQ(pick_kernels(all, CpuLevel::avx2).id, 2);
        EXPECT_EQ(pick_kernels(all, CpuLevel::avx512).id, 2);  // no avx512 form
    }
}

}  // namespace
