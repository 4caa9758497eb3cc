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
