// Run-time choice of the wider (AVX2) forms of the encoder's inner loops. They
// give the same results as the SSE2 forms, which stay in use on processors
// without AVX2 and can be forced (tests compare both paths).
#ifndef MUPA_WIDE_VECTORS_H
#define MUPA_WIDE_VECTORS_H

#if (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__) && defined(__GNUC__)
#define MUPA_HAVE_AVX2_PATHS 1
#define MUPA_AVX2_FUNCTION __attribute__((target("avx2")))
#else
#define MUPA_HAVE_AVX2_PATHS 0
#endif

// True when the processor runs AVX2 code (and this build has the AVX2 forms).
bool wide_vectors_supported();

// True while the AVX2 forms are in use: from the start wherever supported.
bool wide_vectors_in_use();

// Uses the AVX2 forms (when supported) or the SSE2 forms from now on; returns
// whether the AVX2 forms are now in use. Not for use while encoding.
bool use_wide_vectors(bool wanted);

#endif
