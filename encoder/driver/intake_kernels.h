// The sample intake's kernels: the caller's samples converted into the
// encoder's input buffer, and the down-mix of two channels. One table per
// instruction-set level, each in a file of its own; every form gives the same
// values as the plain one.
#ifndef MUPA_INTAKE_KERNELS_H
#define MUPA_INTAKE_KERNELS_H

#include <cstdint>

#include "cpu_level.h"
#include "mupa.h"

// Full-scale 32-bit samples into the 16-bit range: x 2^-16 in double, then
// rounded to a sample.
constexpr double FULL_SCALE_32_TO_16 = 1.52587890625e-05;

struct IntakeKernels {
    // out[i] = in[i] for n samples (exact for 16-bit values; 32-bit values
    // rounded to the nearest sample).
    void (*int16_to_samples)(const int16_t* in, sample_t* out, int n);
    void (*int32_to_samples)(const int32_t* in, sample_t* out, int n);
    // out[i] = in[i] x FULL_SCALE_32_TO_16 in double, rounded to a sample.
    void (*int32_scaled_to_samples)(const int32_t* in, sample_t* out, int n);
    // n interleaved pairs of 16-bit samples split into left and right.
    void (*interleaved_int16_to_samples)(const int16_t* pairs, sample_t* left, sample_t* right, int n);
    // left[i] = (left[i] + right[i]) x 0.5: the float sum halved in double.
    void (*mix_to_mono)(sample_t* left, const sample_t* right, int n);
};

// The kernels of the level in use, and of a given level (for the tests).
const IntakeKernels& intake_kernels();
const IntakeKernels& intake_kernels_at(CpuLevel level);

// Each level's table (the x86 one exists on x86 builds only).
extern const IntakeKernels intake_kernels_plain;
extern const IntakeKernels intake_kernels_sse2;

#endif
