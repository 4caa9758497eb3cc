// Quantizer tables, per-band threshold of hearing and noise measurement.
#include "quantization/quantizer.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encoder_state.h"
#include "mupa.h"
#include "analysis/psymodel_init.h"
#include "bitstream/bit_counting.h"

double pow43[POW43_TABLE_SIZE];
double adj43asm[POW43_TABLE_SIZE];
double pow20[GAIN_TABLE_SIZE];
double ipow20[GAIN_TABLE_SIZE];
double iipow20[GAIN_TABLE_SIZE];
double* iipow20_;
float log_table[LOG_TABLE_SIZE + 1];

const unsigned char (&slen1_tab)[16] = scalefac_slen1;
const unsigned char (&slen2_tab)[16] = scalefac_slen2;
const int32_t (&nr_of_sfb_block)[6][3][4] = scalefac_partitions;
const int32_t (&pretab)[LONG_BANDS] = scalefac_pretab;

namespace {

// The band ATH never falls below this energy, whatever ATHlower asks for: the
// VBR ATH adjustment takes its logarithm.
constexpr double ATH_ENERGY_FLOOR = 1e-37;
// Nor does it exceed the start value of the band minimum.
constexpr double ATH_ENERGY_CEILING = 1e99;

constexpr double LOG10_2 = 0.30102999566398114;

// 2^23 - 0.0946: the ISO rounding offset folded into the float-magic addend.
constexpr double ROUNDING_OFFSET_ISO = 8388607.9054;

// Product of a scaled magnitude and the step multiplier, kept inside the tables'
// range even for values the caller should have refused (NaN included).
inline double clamp_product(double v) {
    assert(v >= 0.0 && v <= MAX_QUANTIZED_VALUE + 0.5);
    v = v > 0.0 ? v : 0.0;
    return v < MAX_QUANTIZED_VALUE ? v : static_cast<double>(MAX_QUANTIZED_VALUE);
}

// fast_log2's body, inlined into the noise measurement.
inline float table_log2(float x) {
    const uint32_t bits = static_cast<uint32_t>(float_bits(x));
    const int e = static_cast<int>((bits & 0x7F800000u) >> 23) - 127;
    const unsigned k = (bits >> 14) & 0x1FFu;  // top nine mantissa bits
    const float p = static_cast<float>(bits & 0x3FFFu) / 16384.0f;  // next fourteen
    return static_cast<float>(e) + (1.0f - p) * log_table[k] + p * log_table[k + 1];
}

// log10 of a noise ratio through fast_log2; ratios at or below 1e-20 count as 1e-20.
inline double ratio_log10(double r) {
    float f = r > 1e-20 ? (r < FLT_MAX ? static_cast<float>(r) : FLT_MAX) : 1e-20f;
    return table_log2(f) * LOG10_2;
}

// Quantizer step of gain g: table for 0..329, computed directly otherwise.
inline double gain_step(int g) {
    if (static_cast<unsigned>(g) < static_cast<unsigned>(GAIN_TABLE_SIZE)) return pow20[g];
    return std::pow(2.0, (g - 210) * 0.25);
}

inline bool adjusts_ath(const mupa_settings* settings) {
    return settings->VBR == vbr_zq || settings->VBR == vbr_kvzq;
}

inline double adjusted_ath(const mupa_settings* settings, const ath_state* ath, double band_ath) {
    if (adjusts_ath(settings)) return athAdjust(ath->adjust_factor, band_ath, ath->ath_floor);
    return ath->adjust_factor * band_ath;
}

// Experimental model: extra factor on every allowed distortion at the two best
// qualities of constant and average bitrate.
inline bool yb_quiet_mode(const mupa_settings* settings) {
    return (settings->VBR == vbr_off || settings->VBR == vbr_abr) && settings->quality <= 1;
}

// Single-precision energy of n lines starting at xr.
inline float band_energy(const double* xr, int n) {
    float en0 = 0.0f;
    for (int l = 0; l < n; ++l) en0 = static_cast<float>(en0 + xr[l] * xr[l]);
    return en0;
}

// Noise of n lines against dequantized values at the given step.
inline double band_noise(const double* xr, const int* ix, int n, double step) {
    double noise = 0.0;
    for (int l = 0; l < n; ++l) {
        assert(ix[l] >= 0 && ix[l] <= MAX_QUANTIZED_VALUE + 1);
        unsigned q = static_cast<unsigned>(ix[l]);
        q = q < static_cast<unsigned>(POW43_TABLE_SIZE) ? q : static_cast<unsigned>(POW43_TABLE_SIZE - 1);
        double temp = std::fabs(xr[l]) - pow43[q] * step;
        noise += temp * temp;
    }
    return noise;
}

}  // namespace

void init_log_table() {
    static std::once_flag built;
    std::call_once(built, [] {
        for (int k = 0; k <= LOG_TABLE_SIZE; ++k)
            log_table[k] = static_cast<float>(std::log(1.0 + k / 512.0) / std::log(2.0));
    });
}

float fast_log2(float x) { return table_log2(x); }

double ATHmdct(const mupa_settings* settings, double f) {
    const encoder_state* state = settings->internal_state;
    double ath = ATHformula(f, settings);
    ath -= state->yb_psy.enabled ? 100.0 : 114.0;
    ath -= settings->ATHlower;
    return std::pow(10.0, ath / 10.0);
}

void compute_ath(mupa_settings* settings, double l[LONG_BANDS], double s[SHORT_BANDS]) {
    encoder_state* state = settings->internal_state;
    const double rate = settings->out_samplerate;

    for (int sfb = 0; sfb < LONG_BANDS; ++sfb) {
        double amin = ATH_ENERGY_CEILING;
        for (int i = state->band_bounds.l[sfb]; i < state->band_bounds.l[sfb + 1]; ++i) {
            double ath = ATHmdct(settings, i * rate / 1152.0);
            if (ath < amin) amin = ath;
        }
        l[sfb] = amin > ATH_ENERGY_FLOOR ? amin : ATH_ENERGY_FLOOR;
    }
    for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) {
        double amin = ATH_ENERGY_CEILING;
        for (int i = state->band_bounds.s[sfb]; i < state->band_bounds.s[sfb + 1]; ++i) {
            double ath = ATHmdct(settings, i * rate / 384.0);
            if (ath < amin) amin = ath;
        }
        s[sfb] = amin > ATH_ENERGY_FLOOR ? amin : ATH_ENERGY_FLOOR;
    }

    if (settings->noATH) {
        for (int sfb = 0; sfb < LONG_BANDS; ++sfb) l[sfb] = 1e-37;
        for (int sfb = 0; sfb < SHORT_BANDS; ++sfb) s[sfb] = 1e-37;
    }

    // Below -0.3 Hz the curve reads 3410 Hz, its lowest point.
    double lowest = ATHmdct(settings, -1.0);
    if (!(lowest > ATH_ENERGY_FLOOR)) lowest = ATH_ENERGY_FLOOR;
    if (lowest > ATH_ENERGY_CEILING) lowest = ATH_ENERGY_CEILING;
    state->ath->ath_floor = 10.0 * std::log10(lowest);
}

double athAdjust(double a, double x, double athFloor) {
    const double o = 90.30873362;
    const double p = 94.82444863;
    double u = 10.0 * std::log10(x);
    double v = a * a;
    double w = 0.0;
    u -= athFloor;
    if (v > 1e-20) w = 1.0 + 10.0 * std::log10(v) / o;
    if (w < 0.0) w = 0.0;
    // Summed from the left: the floor first, then the two offsets, one at a time.
    double db = u * w + athFloor;
    db += o;
    db -= p;
    return std::pow(10.0, 0.1 * db);
}

namespace {

// The power tables depend on nothing but their index: built once per process,
// then only read, by every encoder instance in every thread.
void build_power_tables() {
    pow43[0] = 0.0;
    for (int i = 1; i < POW43_TABLE_SIZE; ++i) pow43[i] = std::pow(static_cast<double>(i), 4.0 / 3.0);

    adj43asm[0] = 0.0;
    for (int i = 1; i < POW43_TABLE_SIZE; ++i)
        adj43asm[i] = (i - 0.5) - std::pow(0.5 * (pow43[i - 1] + pow43[i]), 0.75);

    iipow20_ = &iipow20[210];
    for (int g = 0; g < GAIN_TABLE_SIZE; ++g) {
        iipow20[g] = std::pow(2.0, (g - 210) * 0.1875);
        ipow20[g] = std::pow(2.0, (g - 210) * -0.1875);
        pow20[g] = std::pow(2.0, (g - 210) * 0.25);
    }
}

std::once_flag power_tables_built;

}  // namespace

void iteration_init(mupa_settings* settings) {
    encoder_state* state = settings->internal_state;
    if (state->quantizer_tables_built) return;
    state->quantizer_tables_built = 1;

    state->l3_side.main_data_begin = 0;
    compute_ath(settings, state->ath->band_ath_l, state->ath->band_ath_s);

    std::call_once(power_tables_built, build_power_tables);

    huffman_init(state);
}

int calc_xmin(const mupa_settings* settings, const masking_ratio* ratio, const granule_coding* gi,
              sfb_values* xmin) {
    const encoder_state* state = settings->internal_state;
    const ath_state* ath = state->ath;
    const bool yb = state->yb_psy.enabled != 0;
    const bool yb_quiet = yb && yb_quiet_mode(settings);
    const double masking = state->masking_factor;
    const double* xr = gi->xr;
    int ath_over = 0;
    int j = 0;

    assert(gi->noise_lmax >= 0 && gi->noise_lmax <= LONG_BANDS);
    assert(gi->noise_smax <= SHORT_BANDS);
    for (int sfb = 0; sfb < gi->noise_lmax; ++sfb) {
        const double athv = adjusted_ath(settings, ath, ath->band_ath_l[sfb]);
        const int width = state->band_bounds.l[sfb + 1] - state->band_bounds.l[sfb];
        float en0 = band_energy(xr + j, width);
        j += width;
        if (!yb) en0 /= width;

        double x;
        if (settings->ATHonly) {
            x = athv;
        } else {
            const double e = ratio->energy.l[sfb];
            x = e > 0.0 ? en0 * ratio->threshold.l[sfb] * masking / e : e;
            if (x < athv) x = athv;
        }

        if (!yb) {
            xmin->l[sfb] = x * width;
        } else {
            float gain = sfb <= 6 ? state->yb_psy.bass_gain
                       : sfb <= 13 ? state->yb_psy.alto_gain
                       : sfb <= 20 ? state->yb_psy.treble_gain
                                   : state->yb_psy.sfb21_gain;
            x *= gain;
            if (yb_quiet) x *= 0.001;
            xmin->l[sfb] = x;
        }
        if (en0 > athv) ++ath_over;
    }

    assert(gi->short_band_start >= 0);
    for (int sfb = gi->short_band_start; sfb < gi->noise_smax; ++sfb) {
        const double athv = adjusted_ath(settings, ath, ath->band_ath_s[sfb]);
        const int width = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
        for (int b = 0; b < 3; ++b) {
            float en0 = band_energy(xr + j, width);
            j += width;
            en0 /= width;

            double x;
            if (settings->ATHonly || settings->ATHshort) {
                x = athv;
            } else {
                const double e = ratio->energy.s[sfb][b];
                x = e > 0.0 ? en0 * ratio->threshold.s[sfb][b] * masking / e : e;
                if (x < athv) x = athv;
            }

            x *= width;
            if (yb) {
                float gain = sfb <= 5 ? state->yb_psy.bass_gain
                           : sfb <= 10 ? state->yb_psy.alto_gain
                                       : state->yb_psy.treble_gain;
                x *= gain;
                if (yb_quiet) x *= 0.001;
            }
            xmin->s[sfb][b] = x;
            if (en0 > athv) ++ath_over;
        }

        if (settings->useTemporal) {
            const double decay = state->partitions.temporal_decay;
            for (int b = 1; b < 3; ++b) {
                double t = (1.0 - decay) * xmin->s[sfb][b] + decay * xmin->s[sfb][b - 1];
                if (t > xmin->s[sfb][b]) xmin->s[sfb][b] = t;
            }
        }
    }
    assert(j <= 576);
    return ath_over;
}

int calc_noise(const encoder_state* state, const int ix[576], const granule_coding* gi,
               const sfb_values* xmin, const scalefactor_set* sf, sfb_values* distort,
               noise_result* res) {
    return calc_noise_with(state, ix, gi, xmin, sf, distort, res, true);
}

int calc_noise_with(const encoder_state* state, const int ix[576], const granule_coding* gi,
                    const sfb_values* xmin, const scalefactor_set* sf, sfb_values* distort,
                    noise_result* res, bool with_penalty) {
    const double* xr = gi->xr;
    const int shift = gi->scalefac_scale + 1;
    int over = 0;
    double over_db = 0.0;
    double tot_db = 0.0;
    double max_ratio = 1e-20;
    double penalty = 1e-37;
    int j = 0;

    // Adds one band's noise ratio to the sums, in band order.
    auto account = [&](double r) {
        if (r > max_ratio) max_ratio = r;
        if (with_penalty) penalty += std::log(0.368 + 0.632 * r * r * r);
        double d = ratio_log10(r);
        tot_db += d;
        if (d > 0.0) {
            ++over;
            over_db += d;
        }
    };

    // Lines where both the spectrum and the quantized value are 0 add exactly
    // nothing to a noise sum: the zero top of the spectrum is not visited.
    int used = 576;
    while (used > 0 && (ix[used - 1] | ix[used - 2] | ix[used - 3] | ix[used - 4]) == 0 &&
           xr[used - 1] == 0.0 && xr[used - 2] == 0.0 && xr[used - 3] == 0.0 && xr[used - 4] == 0.0)
        used -= 4;
    auto lines_of = [used](int start, int width) {
        return used - start >= width ? width : (used > start ? used - start : 0);
    };

    assert(gi->noise_lmax >= 0 && gi->noise_lmax <= LONG_BANDS);
    for (int sfb = 0; sfb < gi->noise_lmax; ++sfb) {
        const int amp = (sf->l[sfb] + (gi->preflag ? pretab[sfb] : 0)) * (1 << shift);
        const double step = gain_step(gi->global_gain - amp);
        const int width = state->band_bounds.l[sfb + 1] - state->band_bounds.l[sfb];
        const double noise = band_noise(xr + j, ix + j, lines_of(j, width), step);
        j += width;
        const double r = noise / xmin->l[sfb];
        distort->l[sfb] = r;
        account(r);
    }

    assert(gi->short_band_start >= 0 && gi->noise_smax <= SHORT_BANDS);
    for (int sfb = gi->short_band_start; sfb < gi->noise_smax; ++sfb) {
        const int width = state->band_bounds.s[sfb + 1] - state->band_bounds.s[sfb];
        for (int b = 0; b < 3; ++b) {
            const int amp = sf->s[sfb][b] * (1 << shift) + 8 * gi->subblock_gain[b];
            const double step = gain_step(gi->global_gain - amp);
            const double noise = band_noise(xr + j, ix + j, lines_of(j, width), step);
            j += width;
            const double r = noise / xmin->s[sfb][b];
            distort->s[sfb][b] = r;
            account(r);
        }
    }
    assert(j <= 576);

    res->bands_over = over;
    res->noise_over_sum = 10.0 * over_db;
    res->noise_sum = 10.0 * tot_db;
    res->noise_max = 10.0 * ratio_log10(max_ratio);
    res->penalty_sum = with_penalty ? static_cast<float>(penalty) : 0.0f;
    return over;
}

#if defined(__SSE2__)
// Four lines at a time in SSE2: the same operations as the scalar form, in the
// same order and precision (max/min give exactly the clamp's results, NaN
// included; the float conversion rounds to nearest as the cast does), without
// its unpredictable branches.
namespace {

inline __m128i round_magic4(__m128d lo, __m128d hi) {
    const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
    return _mm_sub_epi32(_mm_castps_si128(f), _mm_set1_epi32(ROUNDING_OFFSET_BITS));
}

inline __m128d clamp_product2(__m128d v) {
    return _mm_min_pd(_mm_max_pd(v, _mm_setzero_pd()), _mm_set1_pd(static_cast<double>(MAX_QUANTIZED_VALUE)));
}

#ifndef NDEBUG
void check_products(const double* mag34, double istep, int n) {
    for (int i = 0; i < n; ++i) clamp_product(mag34[i] * istep);
}
#else
inline void check_products(const double*, double, int) {}
#endif

}  // namespace

void quantize_xrpow_lines(const double* mag34, int* ix, double istep, int lines) {
    assert(lines >= 0 && lines <= 576 && lines % 4 == 0);
    check_products(mag34, istep, lines);
    const __m128d step = _mm_set1_pd(istep);
    const __m128d magic = _mm_set1_pd(ROUNDING_OFFSET);
    alignas(16) int32_t n[4];
    for (int i = 0; i < lines; i += 4) {
        const __m128d x01 = clamp_product2(_mm_mul_pd(_mm_loadu_pd(mag34 + i), step));
        const __m128d x23 = clamp_product2(_mm_mul_pd(_mm_loadu_pd(mag34 + i + 2), step));
        const __m128d m01 = _mm_add_pd(x01, magic);
        const __m128d m23 = _mm_add_pd(x23, magic);
        // First the nearest integer n, then the nearest integer of x + adj43asm[n].
        _mm_store_si128(reinterpret_cast<__m128i*>(n), round_magic4(m01, m23));
        const __m128d a01 = _mm_set_pd(adj43asm[n[1]], adj43asm[n[0]]);
        const __m128d a23 = _mm_set_pd(adj43asm[n[3]], adj43asm[n[2]]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i),
                         round_magic4(_mm_add_pd(m01, a01), _mm_add_pd(m23, a23)));
    }
}

void quantize_xrpow_ISO_lines(const double* mag34, int* ix, double istep, int lines) {
    assert(lines >= 0 && lines <= 576 && lines % 4 == 0);
    check_products(mag34, istep, lines);
    const __m128d step = _mm_set1_pd(istep);
    const __m128d magic = _mm_set1_pd(ROUNDING_OFFSET_ISO);
    for (int i = 0; i < lines; i += 4) {
        const __m128d x01 = clamp_product2(_mm_mul_pd(_mm_loadu_pd(mag34 + i), step));
        const __m128d x23 = clamp_product2(_mm_mul_pd(_mm_loadu_pd(mag34 + i + 2), step));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(ix + i),
                         round_magic4(_mm_add_pd(x01, magic), _mm_add_pd(x23, magic)));
    }
}

#else

void quantize_xrpow_lines(const double* mag34, int* ix, double istep, int lines) {
    assert(lines >= 0 && lines <= 576 && lines % 4 == 0);
    for (int i = 0; i < lines; ++i) ix[i] = quantize_value(clamp_product(mag34[i] * istep));
}

void quantize_xrpow_ISO_lines(const double* mag34, int* ix, double istep, int lines) {
    assert(lines >= 0 && lines <= 576 && lines % 4 == 0);
    for (int i = 0; i < lines; i += 4) {
        ix[i] = round_magic(clamp_product(mag34[i] * istep) + ROUNDING_OFFSET_ISO);
        ix[i + 1] = round_magic(clamp_product(mag34[i + 1] * istep) + ROUNDING_OFFSET_ISO);
        ix[i + 2] = round_magic(clamp_product(mag34[i + 2] * istep) + ROUNDING_OFFSET_ISO);
        ix[i + 3] = round_magic(clamp_product(mag34[i + 3] * istep) + ROUNDING_OFFSET_ISO);
    }
}

#endif

void quantize_xrpow(const double* mag34, int* ix, double istep) {
    quantize_xrpow_lines(mag34, ix, istep, 576);
}

void quantize_xrpow_ISO(const double* mag34, int* ix, double istep) {
    quantize_xrpow_ISO_lines(mag34, ix, istep, 576);
}
