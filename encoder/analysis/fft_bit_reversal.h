// The bit-reversed order of 2^Bits indices, as a table built at compile time, for the
// Hartley-transform kernel files: each includes it inside its anonymous namespace, so a
// file compiled for another instruction set shares nothing with the others.

template <int Bits>
struct bit_reversal {
    int index[1 << Bits];
    constexpr bit_reversal() : index() {
        for (int i = 0; i < (1 << Bits); ++i) {
            int r = 0;
            for (int b = 0; b < Bits; ++b) {
                if (i & (1 << b)) r |= 1 << (Bits - 1 - b);
            }
            index[i] = r;
        }
    }
};
