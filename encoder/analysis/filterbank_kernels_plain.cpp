// The plain forms of the filterbank and MDCT kernels, and the tables all forms share.
#include <cmath>

#include "analysis/filterbank_kernels.h"
#include "analysis/filterbank_mdct.h"
#include "synthesis_window.h"

namespace {

// Scalar loops here turn samples into 32 subband values, turn 36 successive values of one band
// into 18 frequency lines, and then rotate the lines on either side of a band border. They read
// one constant table set, built on the first request and shared with the vector forms. Those forms
// must match these results bit for bit, so the order of the additions below is part of the
// contract.
constexpr double PI = 3.14159265358979323846;
constexpr double SUBBAND_SCALE = 2.384e-6;

// Table 3-B.9 alias-reduction coefficients.
constexpr double alias_c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};

// Later loops copy from earlier ones, so each source table must be filled before its reversed or
// transposed twin.
struct table_builder {
    filterbank_tables t{};
    table_builder() {
        for (int n = 0; n < 512; ++n) {
            const double h = synthesis_window(n) / 32.0 / SUBBAND_SCALE;
            // Stepping n by 64 adds an odd multiple of pi to the cosine's argument, so blocks 1,
            // 3, 5 and 7 are negated.
            t.window[n] = ((n / 64) & 1) ? -h : h;
        }
        // n & ~63 is the start of the block: n = 70 goes to 64 + 63 - 6 = 121.
        for (int n = 0; n < 512; ++n) t.window_reversed[(n & ~63) + 63 - (n & 63)] = t.window[n];
        for (int b = 0; b < 32; ++b) {
            for (int p = 0; p < 32; ++p) t.matrix[b][p] = std::cos((2 * b + 1) * p * PI / 64.0);
        }
        for (int b = 0; b < 32; ++b)
            for (int p = 0; p < 32; ++p) t.matrix_t[p][b] = t.matrix[b][p];

        double w[3][36];
        for (int i = 0; i < 36; ++i) w[0][i] = std::sin(PI / 36.0 * (i + 0.5));
        // Row 1 rises as a long sine, stays at 1 for 18..23, falls as a short sine for 24..29 and
        // ends in zeros. Row 2 is its mirror in time.
        for (int i = 0; i < 36; ++i) {
            double v;
            if (i < 18) v = std::sin(PI / 36.0 * (i + 0.5));
            else if (i < 24) v = 1.0;
            else if (i < 30) v = std::sin(PI / 12.0 * (i - 18 + 0.5));
            else v = 0.0;
            w[1][i] = v;
        }
        for (int i = 0; i < 36; ++i) {
            double v;
            if (i < 6) v = 0.0;
            else if (i < 12) v = std::sin(PI / 12.0 * (i - 6 + 0.5));
            else if (i < 18) v = 1.0;
            else v = std::sin(PI / 36.0 * (i + 0.5));
            w[2][i] = v;
        }
        // SUBBAND_SCALE was divided out of the window and is multiplied back here, so the two
        // steps together cancel it.
        const double long_scale = SUBBAND_SCALE / (9.0 * 32768.0);
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 18; ++k) {
                for (int i = 0; i < 36; ++i) {
                    t.long_kernel[r][k][i] = long_scale * w[r][i] * std::cos(PI / 72.0 * (2 * i + 19) * (2 * k + 1));
                }
            }
        }
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 18; ++k)
                for (int i = 0; i < 36; ++i) t.long_kernel_t[r][i][k] = t.long_kernel[r][k][i];
        const double short_scale = SUBBAND_SCALE / (3.0 * 32768.0);
        for (int k = 0; k < 6; ++k) {
            for (int i = 0; i < 12; ++i) {
                t.short_kernel[k][i] = short_scale * std::sin(PI / 12.0 * (i + 0.5)) *
                                       std::cos(PI / 24.0 * (2 * i + 7) * (2 * k + 1));
            }
        }
        for (int k = 0; k < 6; ++k)
            for (int i = 0; i < 12; ++i) t.short_kernel_t[i][k] = t.short_kernel[k][i];
        for (int i = 0; i < 8; ++i) {
            // Dividing by the root makes cs^2 + ca^2 = 1, so each butterfly is a rotation.
            const double root = std::sqrt(1.0 + alias_c[i] * alias_c[i]);
            t.cs[i] = 1.0 / root;
            t.ca[i] = alias_c[i] / root;
        }
    }
};

// Reads x[-286] (tap 511) up to x[224], so that much history must lie before x.
void subband_step_plain(const sample_t* x, double out[32], bool negate_odd) {
    const filterbank_tables& t = filterbank_table();
    // X[n] = x[225 - n]; partial sums over the eight blocks of 64 taps
    // (cos((2b + 1)(n - 16) pi / 64) changes sign from block to block).
    const sample_t* newest = x + 225;
    // Tap 0 is zero, so x[225] itself is never read.
    double y[64];
    for (int i = 0; i < 64; ++i) {
        double s = 0.0;
        for (int j = i == 0 ? 64 : i; j < 512; j += 64) s += t.window[j] * newest[-j];
        y[i] = s;
    }
    // cos((2b + 1)(i - 16) pi / 64) is even in i - 16 and changes sign about
    // i - 16 = 32, which folds the 64 sums into 32.
    double v[32];
    v[0] = y[16];
    for (int p = 1; p <= 16; ++p) v[p] = y[16 + p] + y[16 - p];
    // For example, v[17] = y[33] - y[63]. y[48] is left out because its cosine, at p = 32, is zero
    // for every band.
    for (int p = 17; p < 32; ++p) v[p] = y[16 + p] - y[80 - p];
    for (int b = 0; b < 32; ++b) {
        const double* m = t.matrix[b];
        double s = 0.0;
        for (int p = 0; p < 32; ++p) s += m[p] * v[p];
        out[order[b]] = s;
    }
    // Works on positions, after the reordering, and relies on order[] putting odd bands at odd
    // positions.
    if (negate_odd)
        for (int pos = 1; pos < 32; pos += 2) out[pos] = -out[pos];
}

// The 36 inputs of a band in time order.
void gather_band(const double* older, const double* newer, int stride, double y[36]) {
    for (int s = 0; s < 18; ++s) {
        y[s] = older[stride * s];
        y[18 + s] = newer[stride * s];
    }
}

// row is a table row, not a block type: block type 3 must be passed as 2.
void mdct_long_plain(const double* older, const double* newer, int stride, int row, double xr[18]) {
    double y[36];
    gather_band(older, newer, stride, y);
    const double(*kernel)[36] = filterbank_table().long_kernel[row];
    for (int k = 0; k < 18; ++k) {
        double s = 0.0;
        for (int i = 0; i < 36; ++i) s += kernel[k][i] * y[i];
        xr[k] = s;
    }
}

void mdct_short_plain(const double* older, const double* newer, int stride, double xr[18]) {
    double y[36];
    gather_band(older, newer, stride, y);
    const filterbank_tables& t = filterbank_table();
    for (int v = 0; v < 3; ++v) {
        // The windows overlap by half, covering inputs 6..17, 12..23 and 18..29; the first and
        // last six inputs are not used.
        const double* in = y + 6 + 6 * v;
        for (int k = 0; k < 6; ++k) {
            double s = 0.0;
            for (int i = 0; i < 12; ++i) s += t.short_kernel[k][i] * in[i];
            xr[3 * k + v] = s;
        }
    }
}

// Both lines are read before either is written. For b = 1 the pairs run from 18 and 17 out to 25
// and 10; no two pairs share a line, so their order is free. b = 0 would reach before xr.
void alias_reduce_band_plain(double* xr, int b) {
    const filterbank_tables& t = filterbank_table();
    for (int i = 7; i >= 0; --i) {
        const double x = xr[18 * b + i];
        const double p = xr[18 * b - 1 - i];
        xr[18 * b - 1 - i] = x * t.ca[i] + p * t.cs[i];
        xr[18 * b + i] = x * t.cs[i] - p * t.ca[i];
    }
}

}  // namespace

const filterbank_tables& filterbank_table() {
    // A local static is initialised once, even when threads race to the first call.
    static const table_builder tables;
    return tables.t;
}

const FilterbankKernels filterbank_kernels_plain = {subband_step_plain, mdct_long_plain, mdct_short_plain,
                                                    alias_reduce_band_plain};
