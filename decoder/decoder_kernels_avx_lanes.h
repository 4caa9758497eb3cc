// Helpers of the four-lane kernels, shared by the AVX2 and AVX-512 kernel files only:
// each includes them in its anonymous namespace and compiles its own copy with its flags.
// Include inside an anonymous namespace, after immintrin.h, decoder_kernels.h and
// decoder_state.h.

// Rows r0..r3 of a 4 x 4 block to its columns.
__attribute__((always_inline)) inline void transpose4(__m256d r0, __m256d r1, __m256d r2, __m256d r3, __m256d* c)
{
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
    const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
    const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
    c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The 18 lines of four subbands (18 apart) as 18 vectors, line m of subband sb + lane.
__attribute__((always_inline)) inline void gather_four(const double* p, __m256d* x)
{
    #pragma GCC unroll 4
    for (int m = 0; m < 16; m += 4)
        transpose4(_mm256_loadu_pd(p + m), _mm256_loadu_pd(p + 18 + m), _mm256_loadu_pd(p + 36 + m),
                   _mm256_loadu_pd(p + 54 + m), x + m);
    x[16] = _mm256_set_pd(p[54 + 16], p[36 + 16], p[18 + 16], p[16]);
    x[17] = _mm256_set_pd(p[54 + 17], p[36 + 17], p[18 + 17], p[17]);
}

// The four values of a 4-double vector in reverse order.
__attribute__((always_inline)) inline __m256d reversed(__m256d v)
{
    return _mm256_permute_pd(_mm256_permute2f128_pd(v, v, 1), 5);
}

// History element of row r (0-16) in column k (0-15).
#define HIST(k, r) h[SYNTH_COLUMN_STRIDE * (k) + (r)]

// Output 31 (row 1) as the plain form sums it; the lanes have no partner for it.
inline double output_31(const double* h, int q)
{
    const double* w = synth_tables.window + 496 + q - 32 * 14;
    double sum = -w[-1] * HIST(0, 1);
    sum -= w[-2] * HIST(1, 1);
    sum -= w[-3] * HIST(2, 1);
    sum -= w[-4] * HIST(3, 1);
    sum -= w[-5] * HIST(4, 1);
    sum -= w[-6] * HIST(5, 1);
    sum -= w[-7] * HIST(6, 1);
    sum -= w[-8] * HIST(7, 1);
    sum -= w[-9] * HIST(8, 1);
    sum -= w[-10] * HIST(9, 1);
    sum -= w[-11] * HIST(10, 1);
    sum -= w[-12] * HIST(11, 1);
    sum -= w[-13] * HIST(12, 1);
    sum -= w[-14] * HIST(13, 1);
    sum -= w[-15] * HIST(14, 1);
    sum -= w[0] * HIST(15, 1);
    return sum;
}

// (p[3], x[0], x[1], x[2]): x moved up one lane, the last of p below it.
__attribute__((always_inline)) inline __m256d shifted_in(__m256d p, __m256d x)
{
    return _mm256_shuffle_pd(_mm256_permute2f128_pd(p, x, 0x21), x, 0x5);
}

// One term of four outputs: window values times history values.
__attribute__((always_inline)) inline __m256d quad_product(const double* w, const double* h)
{
    return _mm256_mul_pd(_mm256_load_pd(w), _mm256_loadu_pd(h));
}

// Outputs 29 and 30 (rows 3 and 2) and 31 (row 1) as the SSE2 path does them, then outputs
// 16-31 (s16 and the three groups of four in quads, highest first) stored four at a time on
// the same boundaries as the first half, so the rounding reads each group back from one store.
__attribute__((always_inline)) inline void store_upper_outputs(const double* h, int q, double s16,
                                                                             const __m256d quads[3], double* s)
{
    __m128d pair;
    {
        const int r = 3;
        const int base = 496 + q - 32 * 12 - 32;
        auto term = [&](int offset, int k) {
            return _mm_mul_pd(_mm_load_pd(synth_tables.window_pairs[base + offset]), _mm_load_pd(&HIST(k, r - 1)));
        };
        const __m128d negate2 = _mm_set1_pd(-0.0);
        __m128d sum = _mm_xor_pd(term(-1, 0), negate2);
        sum = _mm_sub_pd(sum, term(-2, 1));
        sum = _mm_sub_pd(sum, term(-3, 2));
        sum = _mm_sub_pd(sum, term(-4, 3));
        sum = _mm_sub_pd(sum, term(-5, 4));
        sum = _mm_sub_pd(sum, term(-6, 5));
        sum = _mm_sub_pd(sum, term(-7, 6));
        sum = _mm_sub_pd(sum, term(-8, 7));
        sum = _mm_sub_pd(sum, term(-9, 8));
        sum = _mm_sub_pd(sum, term(-10, 9));
        sum = _mm_sub_pd(sum, term(-11, 10));
        sum = _mm_sub_pd(sum, term(-12, 11));
        sum = _mm_sub_pd(sum, term(-13, 12));
        sum = _mm_sub_pd(sum, term(-14, 13));
        sum = _mm_sub_pd(sum, term(-15, 14));
        sum = _mm_sub_pd(sum, term(0, 15));
        pair = sum;  // outputs 30 and 29
    }
    const double s31 = output_31(h, q);
    const __m256d first = _mm256_set_pd(s16, 0.0, 0.0, 0.0);
    const __m256d last = _mm256_set_pd(0.0, s31, _mm_cvtsd_f64(pair), _mm_cvtsd_f64(_mm_unpackhi_pd(pair, pair)));
    _mm256_storeu_pd(s + 16, shifted_in(first, quads[0]));
    _mm256_storeu_pd(s + 20, shifted_in(quads[0], quads[1]));
    _mm256_storeu_pd(s + 24, shifted_in(quads[1], quads[2]));
    _mm256_storeu_pd(s + 28, shifted_in(quads[2], last));
}

// Output 16 (row 16): the even columns only.
inline double output_16(const double* h, int q)
{
    const double* w = synth_tables.window + 16 - q + 512;
    double sum = w[0] * HIST(0, 16);
    sum += w[2] * HIST(2, 16);
    sum += w[4] * HIST(4, 16);
    sum += w[6] * HIST(6, 16);
    sum += w[8] * HIST(8, 16);
    sum += w[10] * HIST(10, 16);
    sum += w[12] * HIST(12, 16);
    sum += w[14] * HIST(14, 16);
    return sum;
}

#undef HIST
