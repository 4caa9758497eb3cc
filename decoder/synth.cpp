// Polyphase synthesis: fast 32-point cosine transform into a ring of history columns,
// then the window with the output scale folded in.
#include "synth.h"

#include <cmath>
#include <cstring>

#include "decoder_state.h"
#include "synthesis_window.h"

namespace {

// 1 / (2 cos((2k + 1) pi / d)) for d = 64, 32, 16, 8, 4.
double cos64[16], cos32[8], cos16[4], cos8[2], cos4[1];
double* const pnts[5] = {cos64, cos32, cos16, cos8, cos4};

// The window in the order the filter reads it, scaled, with the sign pattern folded in.
double decwin[512 + 32];

// Unnormalised DCT-II of N points, X[m] = sum x[k] cos(pi m (2k + 1) / (2N)), by halving:
// sums go to the even outputs, scaled differences to the odd ones.
template <int N>
struct fast_dct {
    static void run(const double* x, double* X, int stage)
    {
        const double* c = pnts[stage];
        double g[N / 2], h[N / 2], G[N / 2], H[N / 2];
        for (int k = 0; k < N / 2; k++) {
            g[k] = x[k] + x[N - 1 - k];
            h[k] = (x[k] - x[N - 1 - k]) * c[k];
        }
        fast_dct<N / 2>::run(g, G, stage + 1);
        fast_dct<N / 2>::run(h, H, stage + 1);
        for (int m = 0; m < N / 2 - 1; m++) {
            X[2 * m] = G[m];
            X[2 * m + 1] = H[m] + H[m + 1];
        }
        X[N - 2] = G[N / 2 - 1];
        X[N - 1] = H[N / 2 - 1];
    }
};

template <>
struct fast_dct<1> {
    static void run(const double* x, double* X, int) { X[0] = x[0]; }
};

}  // namespace

int16_t synth_round_clip(double sum, int* clip)
{
    if (sum > 32767.0) {
        (*clip)++;
        return 32767;
    }
    if (sum < -32768.0) {
        (*clip)++;
        return -32768;
    }
    return static_cast<int16_t>(sum > 0.0 ? sum + 0.5 : sum - 0.5);
}

void make_decode_tables(long scale)
{
    for (int i = 0; i < 5; i++) {
        const int kr = 0x10 >> i;
        const int divv = 0x40 >> i;
        for (int k = 0; k < kr; k++)
            pnts[i][k] = 1.0 / (2.0 * std::cos(M_PI * (k * 2.0 + 1.0) / divv));
    }
    std::memset(decwin, 0, sizeof decwin);
    int p = 0;
    double f = -static_cast<double>(scale);
    for (int i = 0; i < 512; i++) {
        const double c = synthesis_window(i < 256 ? i : 512 - i);
        if (p < 528) {
            decwin[p] = c * f;
            decwin[p + 16] = c * f;
        }
        if (i % 32 == 31)
            p -= 1023;
        if (i % 64 == 63)
            f = -f;
        p += 32;
    }
}

void dct64(double* out0, double* out1, const double* samples)
{
    // X[m] for m = 0..31; the synthesis needs V[16 + i] = X[16 + i] and -V[32 + r] = X[16 - r].
    double X[32];
    fast_dct<32>::run(samples, X, 0);
    for (int r = 0; r <= 16; r++)
        out0[16 * r] = X[16 - r];
    for (int r = 0; r < 16; r++)
        out1[16 * r] = X[16 + r];
}

static inline void synth_sums(decoder_state* mp, const double* band_samples, int channel, double* s)
{
    double (*buf)[272] = mp->synth_history[channel & 1];
    int pos = mp->synth_pos;
    if (channel == 0)
        pos = (pos - 1) & 15;

    const double* h;
    int q;
    if (pos & 1) {
        dct64(buf[1] + ((pos + 1) & 15), buf[0] + pos, band_samples);
        h = buf[0];
        q = pos;
    } else {
        dct64(buf[0] + pos, buf[1] + pos + 1, band_samples);
        h = buf[1];
        q = pos + 1;
    }
    if (channel == 0)
        mp->synth_pos = pos;

    const double* w = decwin + 16 - q;
    for (int j = 0; j < 16; j++, h += 16, w += 32) {
        double sum = w[0] * h[0];
        sum -= w[1] * h[1];
        sum += w[2] * h[2];
        sum -= w[3] * h[3];
        sum += w[4] * h[4];
        sum -= w[5] * h[5];
        sum += w[6] * h[6];
        sum -= w[7] * h[7];
        sum += w[8] * h[8];
        sum -= w[9] * h[9];
        sum += w[10] * h[10];
        sum -= w[11] * h[11];
        sum += w[12] * h[12];
        sum -= w[13] * h[13];
        sum += w[14] * h[14];
        sum -= w[15] * h[15];
        s[j] = sum;
    }
    {
        double sum = w[0] * h[0];
        sum += w[2] * h[2];
        sum += w[4] * h[4];
        sum += w[6] * h[6];
        sum += w[8] * h[8];
        sum += w[10] * h[10];
        sum += w[12] * h[12];
        sum += w[14] * h[14];
        s[16] = sum;
        h -= 16;
        w -= 32;
        w += 2 * q;
    }
    for (int j = 17; j < 32; j++, h -= 16, w -= 32) {
        double sum = -w[-1] * h[0];
        sum -= w[-2] * h[1];
        sum -= w[-3] * h[2];
        sum -= w[-4] * h[3];
        sum -= w[-5] * h[4];
        sum -= w[-6] * h[5];
        sum -= w[-7] * h[6];
        sum -= w[-8] * h[7];
        sum -= w[-9] * h[8];
        sum -= w[-10] * h[9];
        sum -= w[-11] * h[10];
        sum -= w[-12] * h[11];
        sum -= w[-13] * h[12];
        sum -= w[-14] * h[13];
        sum -= w[-15] * h[14];
        sum -= w[0] * h[15];
        s[j] = sum;
    }

}

void synth_1to1_sums(decoder_state* mp, const double* band_samples, int channel, double* sums)
{
    synth_sums(mp, band_samples, channel, sums);
}

int synth_1to1(decoder_state* mp, const double* band_samples, int channel, unsigned char* out, int* pnt)
{
    double sums[32];
    synth_sums(mp, band_samples, channel, sums);
    int clip = 0;
    unsigned char* o = out + *pnt + (channel & 1) * 2;
    for (int j = 0; j < 32; j++, o += 4) {
        const int16_t v = synth_round_clip(sums[j], &clip);
        std::memcpy(o, &v, 2);
    }
    *pnt += 128;
    return clip;
}

int synth_1to1_mono(decoder_state* mp, const double* band_samples, unsigned char* out, int* pnt)
{
    unsigned char tmp[128];
    int p = 0;
    const int clip = synth_1to1(mp, band_samples, 0, tmp, &p);
    unsigned char* o = out + *pnt;
    for (int j = 0; j < 32; j++)
        std::memcpy(o + 2 * j, tmp + 4 * j, 2);
    *pnt += 64;
    return clip;
}
