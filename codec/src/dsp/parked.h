// The encoder's parked form of a lossy block's coefficients (enc/parking.h):
// quantised at one step and mapped to unsigned integers (2q for q >= 0,
// -2q - 1 below: small magnitudes of either sign stay small), then coded in
// groups of kParkedGroup values as bit planes: a group whose values all fit
// in b bits is b 16-bit words, the highest bit first, bit i of a word being
// that bit of value i. Pass 2 takes the integers back as coefficients (each
// at a point of its interval) and quantises them at the step it codes the
// block at.
//
// Namespace ref holds the plain versions; the versions in ecw proper give
// identical results (the same operations on every value) in SSE2 (see
// dsp/simd.h), a group or four values at a time.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/simd.h"

namespace ecw {

constexpr uint32_t kParkedGroup = 16;

namespace ref {

// Coefficients to parked integers: q = floor(|v| inv + rounding) with the
// sign of v (|v| inv stays below 2^30), mapped to unsigned.
inline void toParked(const float *v, float inv, float rounding, uint32_t *u, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        const uint32_t q = uint32_t(int32_t(std::fabs(v[x]) * inv + rounding));
        u[x] = (q << 1) - (v[x] < 0.0f && q != 0 ? 1u : 0u);
    }
}

// Parked integers back to coefficients: sign (|q| + offset) * step, zero as
// zero.
inline void fromParked(const uint32_t *u, float step, float offset, float *v, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        const int32_t a = int32_t((u[x] >> 1) + (u[x] & 1u));
        const float c = a == 0 ? 0.0f : (float(a) + offset) * step;
        v[x] = (u[x] & 1u) ? -c : c;
    }
}

// One group's planes: returns its width b (0 to 32) and writes 2b bytes.
inline uint32_t packGroup(const uint32_t *u, uint8_t *out) {
    uint32_t any = 0;
    for (uint32_t i = 0; i < kParkedGroup; ++i) any |= u[i];
    const uint32_t b = uint32_t(std::bit_width(any));
    for (uint32_t j = b; j-- > 0;) {
        uint32_t w = 0;
        for (uint32_t i = 0; i < kParkedGroup; ++i) w |= ((u[i] >> j) & 1u) << i;
        out[0] = uint8_t(w);
        out[1] = uint8_t(w >> 8);
        out += 2;
    }
    return b;
}

// The group of width b (at most 32) back from its 2b bytes.
inline void unpackGroup(const uint8_t *in, uint32_t b, uint32_t *u) {
    for (uint32_t i = 0; i < kParkedGroup; ++i) u[i] = 0;
    for (uint32_t j = b; j-- > 0;) {
        const uint32_t w = uint32_t(in[0]) | uint32_t(in[1]) << 8;
        in += 2;
        for (uint32_t i = 0; i < kParkedGroup; ++i) u[i] |= ((w >> i) & 1u) << j;
    }
}

}  // namespace ref

// As ref::toParked: truncation is the conversion's, the sign's test a
// compare below zero (false for -0 and NaN, as in the plain loop).
inline void toParked(const float *v, float inv, float rounding, uint32_t *u, uint32_t n) {
    uint32_t x = 0;
#if ECW_SSE2
    const __m128 iv = _mm_set1_ps(inv), rv = _mm_set1_ps(rounding), sign = _mm_set1_ps(-0.0f),
                 zf = _mm_setzero_ps();
    for (; x + 4 <= n; x += 4) {
        const __m128 c = _mm_loadu_ps(v + x);
        const __m128i q = _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(_mm_andnot_ps(sign, c), iv), rv));
        const __m128i neg = _mm_andnot_si128(_mm_cmpeq_epi32(q, _mm_setzero_si128()),
                                             _mm_castps_si128(_mm_cmplt_ps(c, zf)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + x), _mm_add_epi32(_mm_slli_epi32(q, 1), neg));
    }
#endif
    if (x < n) ref::toParked(v + x, inv, rounding, u + x, n - x);
}

// As ref::fromParked: the sign moved onto the value with one xor (a
// float's negation), a zero value's lane masked.
inline void fromParked(const uint32_t *u, float step, float offset, float *v, uint32_t n) {
    uint32_t x = 0;
#if ECW_SSE2
    const __m128 sv = _mm_set1_ps(step), ov = _mm_set1_ps(offset);
    const __m128i one = _mm_set1_epi32(1), zero = _mm_setzero_si128();
    for (; x + 4 <= n; x += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x));
        const __m128i s = _mm_and_si128(w, one);
        const __m128i a = _mm_add_epi32(_mm_srli_epi32(w, 1), s);
        const __m128 c = _mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(a), ov), sv);
        const __m128 kept = _mm_andnot_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, zero)), c);
        _mm_storeu_ps(v + x, _mm_xor_ps(kept, _mm_castsi128_ps(_mm_slli_epi32(s, 31))));
    }
#endif
    if (x < n) ref::fromParked(u + x, step, offset, v + x, n - x);
}

// As ref::packGroup: each plane is the sign bits of the values shifted up
// (movemask), four values a vector.
inline uint32_t packGroup(const uint32_t *u, uint8_t *out) {
#if ECW_SSE2
    auto load = [u](uint32_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + at)); };
    __m128i v0 = load(0), v1 = load(4), v2 = load(8), v3 = load(12);
    __m128i any = _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3));
    any = _mm_or_si128(any, _mm_shuffle_epi32(any, 0x4E));
    any = _mm_or_si128(any, _mm_shuffle_epi32(any, 0xB1));
    const uint32_t b = uint32_t(std::bit_width(uint32_t(_mm_cvtsi128_si32(any))));
    if (b == 0) return 0;
    if (b <= 8) {
        // The values as bytes (exact: below 256), the plane's bit moved to
        // each byte's top (a shift of the 16-bit lanes by up to 7 keeps every
        // byte's top bit its own) and gathered by movemask.
        __m128i x = _mm_packus_epi16(_mm_packs_epi32(v0, v1), _mm_packs_epi32(v2, v3));
        x = _mm_sll_epi16(x, _mm_cvtsi32_si128(int(8 - b)));
        for (uint32_t j = 0; j < b; ++j) {
            const uint32_t w = uint32_t(_mm_movemask_epi8(x));
            out[0] = uint8_t(w);
            out[1] = uint8_t(w >> 8);
            out += 2;
            x = _mm_slli_epi16(x, 1);
        }
        return b;
    }
    const __m128i up = _mm_cvtsi32_si128(int(32 - b));
    v0 = _mm_sll_epi32(v0, up);
    v1 = _mm_sll_epi32(v1, up);
    v2 = _mm_sll_epi32(v2, up);
    v3 = _mm_sll_epi32(v3, up);
    for (uint32_t j = 0; j < b; ++j) {
        const uint32_t w = uint32_t(_mm_movemask_ps(_mm_castsi128_ps(v0))) |
                           uint32_t(_mm_movemask_ps(_mm_castsi128_ps(v1))) << 4 |
                           uint32_t(_mm_movemask_ps(_mm_castsi128_ps(v2))) << 8 |
                           uint32_t(_mm_movemask_ps(_mm_castsi128_ps(v3))) << 12;
        out[0] = uint8_t(w);
        out[1] = uint8_t(w >> 8);
        out += 2;
        v0 = _mm_slli_epi32(v0, 1);
        v1 = _mm_slli_epi32(v1, 1);
        v2 = _mm_slli_epi32(v2, 1);
        v3 = _mm_slli_epi32(v3, 1);
    }
    return b;
#else
    return ref::packGroup(u, out);
#endif
}

// As ref::unpackGroup: each plane's word spread over the lanes by their bit
// (bytes for widths up to 8: lane 2k takes bit k of the low byte, value k,
// lane 2k + 1 bit k of the high byte, value 8 + k).
inline void unpackGroup(const uint8_t *in, uint32_t b, uint32_t *u) {
#if ECW_SSE2
    if (b <= 8) {
        const __m128i mask = _mm_setr_epi8(1, 1, 2, 2, 4, 4, 8, 8, 16, 16, 32, 32, 64, 64, char(128), char(128));
        const __m128i one8 = _mm_set1_epi8(1), zero = _mm_setzero_si128();
        __m128i acc = zero;
        for (uint32_t j = 0; j < b; ++j) {
            const __m128i w = _mm_set1_epi16(short(uint32_t(in[0]) | uint32_t(in[1]) << 8));
            in += 2;
            const __m128i bit = _mm_and_si128(_mm_cmpeq_epi8(_mm_and_si128(w, mask), mask), one8);
            acc = _mm_or_si128(_mm_add_epi8(acc, acc), bit);
        }
        const __m128i low = _mm_and_si128(acc, _mm_set1_epi16(0xFF)), high = _mm_srli_epi16(acc, 8);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u), _mm_unpacklo_epi16(low, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + 4), _mm_unpackhi_epi16(low, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + 8), _mm_unpacklo_epi16(high, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(u + 12), _mm_unpackhi_epi16(high, zero));
        return;
    }
    const __m128i m0 = _mm_setr_epi32(1, 2, 4, 8), m1 = _mm_setr_epi32(16, 32, 64, 128),
                  m2 = _mm_setr_epi32(256, 512, 1024, 2048), m3 = _mm_setr_epi32(4096, 8192, 16384, 32768);
    __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
    auto bit = [](__m128i w, __m128i m) { return _mm_srli_epi32(_mm_cmpeq_epi32(_mm_and_si128(w, m), m), 31); };
    for (uint32_t j = 0; j < b; ++j) {
        const __m128i w = _mm_set1_epi32(int(uint32_t(in[0]) | uint32_t(in[1]) << 8));
        in += 2;
        a0 = _mm_or_si128(_mm_slli_epi32(a0, 1), bit(w, m0));
        a1 = _mm_or_si128(_mm_slli_epi32(a1, 1), bit(w, m1));
        a2 = _mm_or_si128(_mm_slli_epi32(a2, 1), bit(w, m2));
        a3 = _mm_or_si128(_mm_slli_epi32(a3, 1), bit(w, m3));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(u), a0);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(u + 4), a1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(u + 8), a2);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(u + 12), a3);
#else
    ref::unpackGroup(in, b, u);
#endif
}

}  // namespace ecw
