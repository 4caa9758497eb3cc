// The rounding of the synthesis sums to 16-bit samples, written once for the SSE2 and the
// AVX2 kernel files: each includes it in its anonymous namespace, after its own
// any_outside(sums) (true when one of 32 sums needs the plain form's clipping or is a NaN)
// and rounded_eight(sums) (eight sums rounded as the plain form does, packed), and compiles
// its own copy with its flags. A block that needs clipping goes through the plain form.

// One channel's 32 samples.
void synth_round_lanes(const double* sums, int16_t* pcm, int* clip)
{
    if (any_outside(sums)) {
        decoder_kernels_plain.synth_round(sums, pcm, clip);
        return;
    }
    #pragma GCC unroll 4
    for (int j = 0; j < 32; j += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pcm + j), rounded_eight(sums + j));
}

// Both channels rounded and interleaved: left samples in the low halves of the pairs.
void synth_round_two_lanes(const double* left, const double* right, unsigned char* pairs, int* clip)
{
    if (any_outside(left) || any_outside(right)) {
        decoder_kernels_plain.synth_round_two(left, right, pairs, clip);
        return;
    }
    #pragma GCC unroll 4
    for (int j = 0; j < 32; j += 8) {
        const __m128i l = rounded_eight(left + j);
        const __m128i r = rounded_eight(right + j);
        __m128i* at = reinterpret_cast<__m128i*>(pairs + 4 * j);
        _mm_storeu_si128(at, _mm_unpacklo_epi16(l, r));
        _mm_storeu_si128(at + 1, _mm_unpackhi_epi16(l, r));
    }
}

// One channel's samples into its halves of the pairs, eight at a time (four pairs, one 32-bit
// word each with the left sample in the low half, per store), the other channel's kept.
void synth_round_channel_lanes(const double* sums, int channel, unsigned char* o, int* clip)
{
    if (any_outside(sums)) {
        decoder_kernels_plain.synth_round_channel(sums, channel, o, clip);
        return;
    }
    const bool right = (channel & 1) != 0;
    const __m128i keep = _mm_set1_epi32(right ? 0x0000FFFF : static_cast<int>(0xFFFF0000u));
    const __m128i zero = _mm_setzero_si128();
    for (int j = 0; j < 32; j += 8) {
        const __m128i p = rounded_eight(sums + j);
        __m128i first = _mm_unpacklo_epi16(p, zero);
        __m128i second = _mm_unpackhi_epi16(p, zero);
        if (right) {
            first = _mm_slli_epi32(first, 16);
            second = _mm_slli_epi32(second, 16);
        }
        __m128i* at = reinterpret_cast<__m128i*>(o + 4 * j);
        _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(at), keep), first));
        _mm_storeu_si128(at + 1, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(at + 1), keep), second));
    }
}
