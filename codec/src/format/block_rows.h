// Per-row kernels of the block coder (format/block_coder.cpp): the nonzero flags of
// a row of coefficients (encoder), the previous row's part of each
// context weight (both sides) and the contextual coder's parts of its
// contexts from the rows above; and the context classes built from them,
// shared with the encoder's quantiser (enc/quantise.cpp), which prices its
// moves in the coder's own contexts.
//
// Namespace ref holds the plain versions; the versions in ecw proper give
// identical results with SSE2 (on x86 unless ECW_PLAIN_KERNELS: see
// dsp/simd.h), sixteen values at a time, and the plain loop for the last
// columns.
#pragma once

#include <cstdint>

#include "dsp/simd.h"

namespace ecw {

// Magnitude context classes (gt1, gt2; the first coder's zero flags too) of
// the neighbourhood weight 2(|W|+|N|) + |NW| + |NE|, magnitudes capped at 7.
constexpr int kMagClasses = 10;
constexpr uint8_t kClassOf[64] = {0, 1, 2, 3, 3, 4, 4, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7,
                                  8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9,
                                  9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// The contextual coder's zero-flag contexts: |W| and |N| on their own (0, 1,
// 2 or more each) and the rest of the neighbourhood, |NW| + |NE| + |NN|, in
// five classes (0, 1, 2-3, 4-6, 7 and more): 45. W and N apart tell the
// band's grain (rows or columns), which a sum hides. The part from the rows
// above comes from aboveParts (below).
constexpr int kZeroContexts = 45;
// The zero context of a column: w the left neighbour's context sample (its
// magnitude in the low three bits), part its aboveParts value.
inline int zeroContext(uint32_t w, uint32_t part) {
    constexpr uint8_t kNearOf[8] = {0, 15, 30, 30, 30, 30, 30, 30};  // |W| -> 15 min(|W|, 2)
    return kNearOf[w & 7] + int(part);
}

namespace ref {

// nz[x] = 1 where row[x] != 0, else 0, for x < cols.
inline void markNonzero(const int32_t *row, uint32_t cols, uint8_t *nz, uint32_t from = 0) {
    for (uint32_t x = from; x < cols; ++x) nz[x] = row[x] != 0;
}

// above[x] = 2 (prev[x] & 7) + (prev[x - 1] & 7) + (prev[x + 1] & 7) for
// x < cols: the magnitudes (low three bits of a context sample) of N, NW
// and NE. Reads prev[-1] .. prev[cols].
inline void aboveWeights(const uint8_t *prev, uint32_t cols, uint8_t *above, uint32_t from = 0) {
    for (uint32_t x = from; x < cols; ++x)
        above[x] = uint8_t(2 * (prev[x] & 7) + (prev[int(x) - 1] & 7) + (prev[x + 1] & 7));
}

// The contextual coder's part of each column's zero context from the two
// rows above, for x < cols (context samples, magnitudes in the low three
// bits; reads prev[-1] .. prev[cols] and prev2[0 .. cols - 1]):
// 5 min(|N|, 2) + the class of |NW| + |NE| + |NN| (0, 1, 2-3, 4-6, 7 and
// more).
inline void aboveParts(const uint8_t *prev, const uint8_t *prev2, uint32_t cols, uint8_t *parts, uint32_t from = 0) {
    for (uint32_t x = from; x < cols; ++x) {
        const uint32_t n = prev[x] & 7u, nw = prev[int(x) - 1] & 7u, ne = prev[x + 1] & 7u, nn = prev2[x] & 7u;
        const uint32_t r = nw + ne + nn;
        const uint32_t rest = uint32_t(r >= 1) + uint32_t(r >= 2) + uint32_t(r >= 4) + uint32_t(r >= 7);
        parts[x] = uint8_t(5 * (n < 2 ? n : 2) + rest);
    }
}

}  // namespace ref

inline void markNonzero(const int32_t *row, uint32_t cols, uint8_t *nz) {
    uint32_t x = 0;
#if ECW_SSE2
    const __m128i zero = _mm_setzero_si128(), one = _mm_set1_epi8(1);
    for (; x + 16 <= cols; x += 16) {
        // -1 where zero, packed to bytes with saturation, plus 1.
        const __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)), zero);
        const __m128i b = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x + 4)), zero);
        const __m128i c = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x + 8)), zero);
        const __m128i d = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x + 12)), zero);
        const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(nz + x), _mm_add_epi8(bytes, one));
    }
#endif
    ref::markNonzero(row, cols, nz, x);
}

inline void aboveWeights(const uint8_t *prev, uint32_t cols, uint8_t *above) {
    uint32_t x = 0;
#if ECW_SSE2
    // Byte sums stay below 29: no carries between lanes.
    const __m128i mag = _mm_set1_epi8(7);
    for (; x + 16 <= cols; x += 16) {
        const __m128i w = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + int(x) - 1)), mag);
        const __m128i n = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + x)), mag);
        const __m128i e = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + x + 1)), mag);
        const __m128i sum = _mm_add_epi8(_mm_add_epi8(n, n), _mm_add_epi8(w, e));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(above + x), sum);
    }
#endif
    ref::aboveWeights(prev, cols, above, x);
}

// aboveWeights and aboveParts of the same rows in one pass (the
// contextual coder needs both).
inline void aboveWeightsAndParts(const uint8_t *prev, const uint8_t *prev2, uint32_t cols, uint8_t *above,
                                 uint8_t *parts) {
    uint32_t x = 0;
#if ECW_SSE2
    // Byte lanes stay below 128, so the signed compares hold; a mask is -1
    // where true, and the sum of masks is the negated class.
    const __m128i mag = _mm_set1_epi8(7), one = _mm_set1_epi8(1), two = _mm_set1_epi8(2),
                  three = _mm_set1_epi8(3), six = _mm_set1_epi8(6), zero = _mm_setzero_si128();
    for (; x + 16 <= cols; x += 16) {
        const __m128i nw = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + int(x) - 1)), mag);
        const __m128i n = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + x)), mag);
        const __m128i ne = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + x + 1)), mag);
        const __m128i nn = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(prev2 + x)), mag);
        const __m128i side = _mm_add_epi8(nw, ne);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(above + x), _mm_add_epi8(_mm_add_epi8(n, n), side));
        const __m128i r = _mm_add_epi8(side, nn);
        const __m128i restNeg = _mm_add_epi8(_mm_add_epi8(_mm_cmpgt_epi8(r, zero), _mm_cmpgt_epi8(r, one)),
                                             _mm_add_epi8(_mm_cmpgt_epi8(r, three), _mm_cmpgt_epi8(r, six)));
        const __m128i m = _mm_min_epu8(n, two);
        const __m128i m4 = _mm_add_epi8(_mm_add_epi8(m, m), _mm_add_epi8(m, m));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(parts + x), _mm_sub_epi8(_mm_add_epi8(m4, m), restNeg));
    }
#endif
    ref::aboveWeights(prev, cols, above, x);
    ref::aboveParts(prev, prev2, cols, parts, x);
}

}  // namespace ecw
