// Quantization of one granule for the newer variable-bitrate method (kvzq).
//
// First, for every scalefactor band (and short window), the coarsest quantizer
// step index whose noise stays within the band's allowed distortion is searched
// (long_block_sf, short_block_sf). The indices are then turned into the
// granule's global gain, scalefactor scale, pre-emphasis or subblock gains and
// scalefactors; when the bits fall outside [min_bits, max_bits] the spread of
// the indices is compressed toward the finest or the coarsest one, and finally
// the global gain alone is moved until the bits fit (VBR_noise_shaping).
//
// Step index s means the quantizer step pow20[s] = 2^((s - 210)/4) on the
// spectrum and the factor ipow20[s] on its 3/4 powers; larger is coarser.
#ifndef MUPA_VBR_SCALEFACTOR_SEARCH_H
#define MUPA_VBR_SCALEFACTOR_SEARCH_H

#include "coding_records.h"
#include "quantization/noise_shaping_loop.h"
#include "bitstream/bit_counting.h"

struct encoder_state;

// Neighbouring quarter steps: 2^(-1/4), 2^(1/4) and their -3/4 powers.
constexpr double facm1 = 0.8408964153;
constexpr double facp1 = 1.189207115;
constexpr double fac34m1 = 1.13878863476;
constexpr double fac34p1 = 0.878126080187;
// Default slope of the direct step estimate.
constexpr double DEFAULT_STEP_SLOPE = 5.799142446;
// Largest rise between neighbouring indices allowed by smoothing mode 2.
constexpr int MAX_SF_DELTA = 4;
// Bounds of the direct estimate's offset from 210, so that no allowed noise
// (zero, negative, NaN or infinite included) gives an undefined conversion.
constexpr double STEP_ESTIMATE_LIMIT = 1048576.0;

// Largest scalefactors by band: long (MPEG-1 and MPEG-2 without pre-emphasis),
// long for MPEG-2/2.5 with pre-emphasis, short.
constexpr int max_range_long[LONG_BANDS] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                         7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  0};
constexpr int max_range_long_lsf_pretab[LONG_BANDS] = {7, 7, 7, 7, 7, 7, 3, 3, 3, 3, 3,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int max_range_short[SHORT_BANDS] = {15, 15, 15, 15, 15, 15, 7, 7, 7, 7, 7, 7, 0};

// Noise criterion of a search variant: map[v] for v = 0..4 (2, 1, 0, 3, 6); any
// other variant takes the direct estimate (criterion 6).
int vbr_search_criterion(int variant);

// Element of rank k (0 = smallest) of values[0..n); reorders values. k is
// clamped into [0, n - 1]; n <= 0 gives 0.
double select_kth(double* values, int n, int k);
int select_kth_int(int* values, int n, int k);

// Noise of a band of bw lines quantized at index sf: quantile (mq = 1, the
// error of rank 13 bw / 16) or upper average (mq = 0), times bw. The per-line
// errors go to scratch[0..bw) (at most 192). -1 when the step is too fine.
double calc_sfb_noise_mq(const double* xr, const double* mag34, int bw, int sf, int mq,
                         double* scratch);
// Largest total noise of the band at sf and one quarter step either side; -1
// when the finest of them is too fine.
double calc_sfb_noise_ave(const double* xr, const double* mag34, int bw, int sf);
// Total noise of the band at sf; -1 when the step is too fine.
double calc_sfb_noise(const double* xr, const double* mag34, int bw, int sf);

// Coarsest index 1..255 whose noise stays within xmin, by a seven-round binary
// search from 128 (plain, quantile/upper-average, and three-step noise).
int find_scalefac(const double* xr, const double* mag34, double xmin, int bw);
int find_scalefac_mq(const double* xr, const double* mag34, double xmin, int bw, int mq,
                     double* scratch);
int find_scalefac_ave(const double* xr, const double* mag34, double xmin, int bw);
// Direct estimate (int)(c log10(xmin / bw) - 0.5) + 210 with c = slope when
// positive, else DEFAULT_STEP_SLOPE. Allowed noise that is not positive or not
// a number counts as the finest step; the offset is held within
// +-STEP_ESTIMATE_LIMIT.
int calc_scalefac(double xmin, int bw, double slope);

// Step indices of the long bands of gi (step_idx->l), smoothed, with their
// smallest and largest value.
void long_block_sf(encoder_state* state, const granule_coding* gi, const sfb_values* xmin,
                   const double mag34[576], const double xr[576], scalefactor_set* step_idx,
                   int* step_min, int* step_max);
// The same for every measured short band and window (step_idx->s).
void short_block_sf(encoder_state* state, const granule_coding* gi, const sfb_values* xmin,
                    const double mag34[576], const double xr[576], scalefactor_set* step_idx,
                    int* step_min, int* step_max);

// Gains and scalefactors of gi from the indices (changed in place) and their
// largest value *step_max, which receives the unclamped global gain.
void long_block_scalefacs(const encoder_state* state, granule_coding* gi,
                          scalefactor_set* step_idx, int* step_max);
void short_block_scalefacs(const encoder_state* state, granule_coding* gi,
                           scalefactor_set* step_idx, int* step_max);

// mag34_amp = mag34 amplified by gi's scalefactors (and pre-emphasis or
// subblock gains).
void long_block_xr34(const encoder_state* state, const granule_coding* gi,
                     const double mag34[576], double mag34_amp[576]);
void short_block_xr34(const encoder_state* state, const granule_coding* gi,
                      const double mag34[576], double mag34_amp[576]);

// Shaping passes of granule gr, channel ch: 0 coded, -1 scalefactors not
// codable, -2 a quantization too large to code. count: the bit counter.
int long_block_shaping(encoder_state* state, const double mag34[576], double mag34_amp[576],
                       int min_bits, int max_bits, const sfb_values* xmin, int gr, int ch,
                       bit_counter count = count_bits);
int short_block_shaping(encoder_state* state, const double mag34[576], double mag34_amp[576],
                        int min_bits, int max_bits, const sfb_values* xmin, int gr, int ch,
                        bit_counter count = count_bits);

// Quantizes granule gr, channel ch of state->l3_side with part2_3_length in
// [min_bits, max_bits] where it can. Returns 0 when the granule is coded (it
// may stay above max_bits when even global gain 255 does not bring it down,
// as long as it is codable), -1 when its scalefactors cannot be coded, -2 when
// its bits cannot be brought to a codable count.
int VBR_noise_shaping(encoder_state* state, const double mag34[576], int min_bits, int max_bits,
                      const sfb_values* xmin, int gr, int ch);
int VBR_noise_shaping_with(encoder_state* state, const double mag34[576], int min_bits,
                           int max_bits, const sfb_values* xmin, int gr, int ch,
                           bit_counter count);

#endif
