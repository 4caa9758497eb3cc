// The fast cosine transform of the synthesis matrixing, for the kernel files: each includes
// it inside its anonymous namespace (its own copy, compiled with that file's flags) after
// defining, for its element type T, T + T, T - T and scaled(T, stage, k), the value times
// the cosine factor of that stage and k.

// Unnormalised DCT-II of N points, X[m] = sum x[k] cos(pi m (2k + 1) / (2N)), by halving:
// sums go to the even outputs, scaled differences to the odd ones. T is a double, or a
// vector holding several transforms side by side (the same steps per lane).
template <int N, typename T>
struct fast_dct {
    __attribute__((always_inline)) static inline void run(const T* x, T* X, int stage)
    {
        T g[N / 2], h[N / 2], G[N / 2], H[N / 2];
        #pragma GCC unroll 16
        for (int k = 0; k < N / 2; k++) {
            g[k] = x[k] + x[N - 1 - k];
            h[k] = scaled(x[k] - x[N - 1 - k], stage, k);
        }
        fast_dct<N / 2, T>::run(g, G, stage + 1);
        fast_dct<N / 2, T>::run(h, H, stage + 1);
        #pragma GCC unroll 16
        for (int m = 0; m < N / 2 - 1; m++) {
            X[2 * m] = G[m];
            X[2 * m + 1] = H[m] + H[m + 1];
        }
        X[N - 2] = G[N / 2 - 1];
        X[N - 1] = H[N / 2 - 1];
    }
};

template <typename T>
struct fast_dct<1, T> {
    static void run(const T* x, T* X, int) { X[0] = x[0]; }
};
