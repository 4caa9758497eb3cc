// Plain C++ form of the sample intake's kernels.
#include "driver/intake_kernels.h"

namespace {

void int16_to_samples_plain(const int16_t* in, sample_t* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<sample_t>(in[i]);
}

// A float holds 24 significant bits, so larger magnitudes may round in the cast: 16777217 becomes
// 16777216.
void int32_to_samples_plain(const int32_t* in, sample_t* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<sample_t>(in[i]);
}

void int32_scaled_to_samples_plain(const int32_t* in, sample_t* out, int n) {
    // The product of a 32-bit integer and 2^-16 is exact in double, so the cast is the only
    // rounding: 65536 gives 1 and -2147483648 gives -32768.
    for (int i = 0; i < n; ++i) out[i] = static_cast<sample_t>(in[i] * FULL_SCALE_32_TO_16);
}

void interleaved_int16_to_samples_plain(const int16_t* pairs, sample_t* left, sample_t* right, int n) {
    for (int i = 0; i < n; ++i) {
        left[i] = static_cast<sample_t>(pairs[2 * i]);
        right[i] = static_cast<sample_t>(pairs[2 * i + 1]);
    }
}

void mix_to_mono_plain(sample_t* left, const sample_t* right, int n) {
    for (int i = 0; i < n; ++i) left[i] = static_cast<sample_t>((left[i] + right[i]) * 0.5);
}

}  // namespace

// Entries are positional and must follow the field order of IntakeKernels; the two int32
// converters share a signature, so swapping them would still compile.
const IntakeKernels intake_kernels_plain = {int16_to_samples_plain, int32_to_samples_plain,
                                            int32_scaled_to_samples_plain,
                                            interleaved_int16_to_samples_plain, mix_to_mono_plain};

const IntakeKernels& intake_kernels_at(CpuLevel level) {
    static const IntakeKernels* const forms[CPU_LEVEL_COUNT] = {
        &intake_kernels_plain, MUPA_X86_FORM(intake_kernels_sse2), nullptr, nullptr};
    return pick_kernels(forms, level);
}

const IntakeKernels& intake_kernels() {
    // The static reference is bound on the first call, so the level is looked up once and later
    // calls return the same table.
    static const IntakeKernels& kernels = intake_kernels_at(active_cpu_level());
    return kernels;
}
