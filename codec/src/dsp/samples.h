// Per-line sample conversions of the codec: the encoder's 8-bit input
// samples to centred transform input (with the forward colour transforms),
// the decoder's dequantisation of block values, and its float planes to
// 8-bit BGR output. (The encoder's parked form of its coefficients is in
// dsp/parked.h.)
//
// Namespace ref holds the plain per-sample versions; the versions in ecw
// proper give identical results (bit for bit: the same operations on every
// sample) four samples at a time in SSE2 (on x86 unless ECW_PLAIN_KERNELS:
// see dsp/simd.h); the compiler does not vectorise the clamps itself, since
// without -ffast-math it keeps their compares as branches.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dsp/simd.h"

namespace ecw {

namespace ref {

// An input sample as the encoder takes it: rounded to an integer, clamped to
// 0..255, NaN taken as 0, then centred on 0.
inline float centredSample(float v) {
    if (!(v >= 0.0f)) v = 0.0f;
    if (v > 255.0f) v = 255.0f;
    return std::floor(v + 0.5f) - 128.0f;
}

// Irreversible colour transform (YCbCr) of one line of 8-bit R, G, B.
inline void forwardIct(const float *r, const float *g, const float *b, float *y, float *cb, float *cr, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        const float rr = centredSample(r[x]), gg = centredSample(g[x]), bb = centredSample(b[x]);
        y[x] = 0.299f * rr + 0.587f * gg + 0.114f * bb;
        cb[x] = -0.168736f * rr - 0.331264f * gg + 0.5f * bb;
        cr[x] = 0.5f * rr - 0.418688f * gg - 0.081312f * bb;
    }
}

// Reversible colour transform of one line of 8-bit R, G, B.
inline void forwardRct(const float *r, const float *g, const float *b, int32_t *y, int32_t *cb, int32_t *cr,
                       uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        const int32_t rr = int32_t(centredSample(r[x])), gg = int32_t(centredSample(g[x])),
                      bb = int32_t(centredSample(b[x]));
        y[x] = (rr + 2 * gg + bb) >> 2;
        cb[x] = bb - gg;
        cr[x] = rr - gg;
    }
}

// One band without colour transform.
template <class T>
inline void centredSamples(const float *in, T *out, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) out[x] = T(centredSample(in[x]));
}

// Dequantised coefficients: (|v| + recon) * step with the sign of v, 0 for
// 0; then times `scale` (the inverse transform's input scaling).
inline void dequantise(const int32_t *q, float *out, uint32_t n, float recon, float step, float scale) {
    for (uint32_t x = 0; x < n; ++x) {
        const int32_t v = q[x];
        const float c = v == 0 ? 0.0f : (v > 0 ? (float(v) + recon) * step : (float(v) - recon) * step);
        out[x] = c * scale;
    }
}

// An output sample: rounded and clamped to 0..255, NaN taken as 0.
inline uint8_t to8(float x) {
    if (!(x > 0.0f)) return 0;
    if (x >= 255.0f) return 255;
    return uint8_t(x + 0.5f);
}

inline void toBGR8(const float *r, const float *g, const float *b, uint8_t *bgr, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        bgr[3 * i] = to8(b[i]);
        bgr[3 * i + 1] = to8(g[i]);
        bgr[3 * i + 2] = to8(r[i]);
    }
}

}  // namespace ref

namespace detail {
// ref::centredSample as an integer: for 0 <= v + 0.5 < 2^31 the truncating
// conversion is the floor.
inline int32_t centredInt(float v) {
    if (!(v >= 0.0f)) v = 0.0f;
    if (v > 255.0f) v = 255.0f;
    return int32_t(v + 0.5f) - 128;
}
#if ECW_SSE2
// The same on four samples: max(v, 0) takes NaN to 0 (maxps returns its
// second operand when either is NaN) and -0 to +0, which rounds the same.
inline __m128i centred4(const float *p) {
    const __m128 v = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(p), _mm_setzero_ps()), _mm_set1_ps(255.0f));
    return _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(v, _mm_set1_ps(0.5f))), _mm_set1_epi32(128));
}
#endif
}  // namespace detail

// The optimised versions of the encoder's input conversions: the same
// operations per sample, four samples at a time.
namespace detail {
// The colour transforms' components one at a time (C: 0 Y, 1 Cb, 2 Cr), the
// same expressions in the plain and the vector loops.
template <int C>
inline float ict(float rr, float gg, float bb) {
    if constexpr (C == 0) return 0.299f * rr + 0.587f * gg + 0.114f * bb;
    if constexpr (C == 1) return -0.168736f * rr - 0.331264f * gg + 0.5f * bb;
    if constexpr (C == 2) return 0.5f * rr - 0.418688f * gg - 0.081312f * bb;
}
template <int C>
inline int32_t rct(int32_t rr, int32_t gg, int32_t bb) {
    if constexpr (C == 0) return (rr + 2 * gg + bb) >> 2;
    if constexpr (C == 1) return bb - gg;
    if constexpr (C == 2) return rr - gg;
}
#if ECW_SSE2
template <int C>
inline __m128 ict4(__m128 rr, __m128 gg, __m128 bb) {
    auto k = [](float c) { return _mm_set1_ps(c); };
    if constexpr (C == 0)
        return _mm_add_ps(_mm_add_ps(_mm_mul_ps(k(0.299f), rr), _mm_mul_ps(k(0.587f), gg)), _mm_mul_ps(k(0.114f), bb));
    if constexpr (C == 1)
        return _mm_add_ps(_mm_sub_ps(_mm_mul_ps(k(-0.168736f), rr), _mm_mul_ps(k(0.331264f), gg)),
                          _mm_mul_ps(k(0.5f), bb));
    if constexpr (C == 2)
        return _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(k(0.5f), rr), _mm_mul_ps(k(0.418688f), gg)),
                          _mm_mul_ps(k(0.081312f), bb));
}
template <int C>
inline __m128i rct4(__m128i rr, __m128i gg, __m128i bb) {
    if constexpr (C == 0) return _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(rr, _mm_add_epi32(gg, gg)), bb), 2);
    if constexpr (C == 1) return _mm_sub_epi32(bb, gg);
    if constexpr (C == 2) return _mm_sub_epi32(rr, gg);
}
#endif
}  // namespace detail

inline void forwardIct(const float *r, const float *g, const float *b, float *y, float *cb, float *cr, uint32_t n) {
    uint32_t x = 0;
#if ECW_SSE2
    for (; x + 4 <= n; x += 4) {
        const __m128 rr = _mm_cvtepi32_ps(detail::centred4(r + x)), gg = _mm_cvtepi32_ps(detail::centred4(g + x)),
                     bb = _mm_cvtepi32_ps(detail::centred4(b + x));
        _mm_storeu_ps(y + x, detail::ict4<0>(rr, gg, bb));
        _mm_storeu_ps(cb + x, detail::ict4<1>(rr, gg, bb));
        _mm_storeu_ps(cr + x, detail::ict4<2>(rr, gg, bb));
    }
#endif
    for (; x < n; ++x) {
        const float rr = float(detail::centredInt(r[x])), gg = float(detail::centredInt(g[x])),
                    bb = float(detail::centredInt(b[x]));
        y[x] = detail::ict<0>(rr, gg, bb);
        cb[x] = detail::ict<1>(rr, gg, bb);
        cr[x] = detail::ict<2>(rr, gg, bb);
    }
}

inline void forwardRct(const float *r, const float *g, const float *b, int32_t *y, int32_t *cb, int32_t *cr,
                       uint32_t n) {
    uint32_t x = 0;
#if ECW_SSE2
    for (; x + 4 <= n; x += 4) {
        const __m128i rr = detail::centred4(r + x), gg = detail::centred4(g + x), bb = detail::centred4(b + x);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + x), detail::rct4<0>(rr, gg, bb));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(cb + x), detail::rct4<1>(rr, gg, bb));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(cr + x), detail::rct4<2>(rr, gg, bb));
    }
#endif
    for (; x < n; ++x) {
        const int32_t rr = detail::centredInt(r[x]), gg = detail::centredInt(g[x]), bb = detail::centredInt(b[x]);
        y[x] = detail::rct<0>(rr, gg, bb);
        cb[x] = detail::rct<1>(rr, gg, bb);
        cr[x] = detail::rct<2>(rr, gg, bb);
    }
}

inline void centredSamples(const float *in, float *out, uint32_t n) {
    uint32_t x = 0;
#if ECW_SSE2
    for (; x + 4 <= n; x += 4) _mm_storeu_ps(out + x, _mm_cvtepi32_ps(detail::centred4(in + x)));
#endif
    for (; x < n; ++x) out[x] = float(detail::centredInt(in[x]));
}
inline void centredSamples(const float *in, int32_t *out, uint32_t n) {
    uint32_t x = 0;
#if ECW_SSE2
    for (; x + 4 <= n; x += 4) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), detail::centred4(in + x));
#endif
    for (; x < n; ++x) out[x] = detail::centredInt(in[x]);
}

// As ref::dequantise. f - recon is f + (-recon), and -recon flips recon's
// sign bit, so the sign of f can be moved onto recon with one xor.
inline void dequantise(const int32_t *q, float *out, uint32_t n, float recon, float step, float scale) {
    uint32_t x = 0;
#if ECW_SSE2
    const __m128 rv = _mm_set1_ps(recon), sv = _mm_set1_ps(step), kv = _mm_set1_ps(scale),
                 sign = _mm_set1_ps(-0.0f);
    auto load = [q](uint32_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + at)); };
    auto four = [&](__m128i v, uint32_t at) {
        const __m128 f = _mm_cvtepi32_ps(v);
        const __m128 c = _mm_mul_ps(_mm_add_ps(f, _mm_xor_ps(rv, _mm_and_ps(f, sign))), sv);
        const __m128 zero = _mm_castsi128_ps(_mm_cmpeq_epi32(v, _mm_setzero_si128()));
        _mm_storeu_ps(out + at, _mm_andnot_ps(zero, _mm_mul_ps(c, kv)));
    };
    // Sixteen at a time, zeros (most of a fine band at high ratios) stored
    // as they are.
    for (; x + 16 <= n; x += 16) {
        const __m128i v0 = load(x), v1 = load(x + 4), v2 = load(x + 8), v3 = load(x + 12);
        const __m128i any = _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xFFFF) {
            for (uint32_t k = 0; k < 16; k += 4) _mm_storeu_ps(out + x + k, _mm_setzero_ps());
            continue;
        }
        four(v0, x);
        four(v1, x + 4);
        four(v2, x + 8);
        four(v3, x + 12);
    }
    for (; x + 4 <= n; x += 4) four(load(x), x);
#endif
    for (; x < n; ++x) {
        const int32_t v = q[x];
        const float c = v == 0 ? 0.0f : (v > 0 ? (float(v) + recon) * step : (float(v) - recon) * step);
        out[x] = c * scale;
    }
}

// n zeros (+0.0f) from out on: a block that decodes to nothing. A loop of
// stores rather than memset, which for a few kilobytes is no faster.
inline void zeroSamples(float *out, uint32_t n) {
    uint32_t x = 0;
#if ECW_SSE2
    for (; x + 4 <= n; x += 4) _mm_storeu_ps(out + x, _mm_setzero_ps());
#endif
    for (; x < n; ++x) out[x] = 0.0f;
}

// Inverse colour transforms, one output plane (band 0 R, 1 G, 2 B) in
// sample units (0..255 before clamping). Plain loops the compiler
// vectorises; the three-plane versions below do all planes in one pass and
// are held to these.
inline void inverseIct(uint32_t band, const float *y, const float *cb, const float *cr, float *o, uint32_t n) {
    switch (band) {
    case 0:
        for (uint32_t x = 0; x < n; ++x) o[x] = y[x] + 1.402f * cr[x] + 128.0f;
        break;
    case 1:
        for (uint32_t x = 0; x < n; ++x) o[x] = y[x] - 0.344136f * cb[x] - 0.714136f * cr[x] + 128.0f;
        break;
    default:
        for (uint32_t x = 0; x < n; ++x) o[x] = y[x] + 1.772f * cb[x] + 128.0f;
        break;
    }
}
inline void inverseRct(uint32_t band, const int32_t *y, const int32_t *cb, const int32_t *cr, float *o, uint32_t n) {
    // G = Y - ((Cb + Cr) >> 2), R = Cr + G, B = Cb + G.
    const int32_t *add = band == 0 ? cr : (band == 2 ? cb : nullptr);
    if (add) {
        for (uint32_t x = 0; x < n; ++x) o[x] = float(add[x] + (y[x] - ((cb[x] + cr[x]) >> 2)) + 128);
    } else {
        for (uint32_t x = 0; x < n; ++x) o[x] = float(y[x] - ((cb[x] + cr[x]) >> 2) + 128);
    }
}
inline void inverseIct3(const float *__restrict y, const float *__restrict cb, const float *__restrict cr,
                        float *__restrict r, float *__restrict g, float *__restrict b, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        r[x] = y[x] + 1.402f * cr[x] + 128.0f;
        g[x] = y[x] - 0.344136f * cb[x] - 0.714136f * cr[x] + 128.0f;
        b[x] = y[x] + 1.772f * cb[x] + 128.0f;
    }
}
inline void inverseRct3(const int32_t *__restrict y, const int32_t *__restrict cb, const int32_t *__restrict cr,
                        float *__restrict r, float *__restrict g, float *__restrict b, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        const int32_t gg = y[x] - ((cb[x] + cr[x]) >> 2);
        r[x] = float(cr[x] + gg + 128);
        g[x] = float(gg + 128);
        b[x] = float(cb[x] + gg + 128);
    }
}

namespace ref {
// A decoded line straight to 8-bit B, G, R: the colour transform
// (inverseIct3, inverseRct3), then toBGR8.
inline void ictToBGR8(const float *y, const float *cb, const float *cr, uint8_t *bgr, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        float r, g, b;
        inverseIct3(y + x, cb + x, cr + x, &r, &g, &b, 1);
        toBGR8(&r, &g, &b, bgr + 3 * x, 1);
    }
}
inline void rctToBGR8(const int32_t *y, const int32_t *cb, const int32_t *cr, uint8_t *bgr, uint32_t n) {
    for (uint32_t x = 0; x < n; ++x) {
        float r, g, b;
        inverseRct3(y + x, cb + x, cr + x, &r, &g, &b, 1);
        toBGR8(&r, &g, &b, bgr + 3 * x, 1);
    }
}
}  // namespace ref

#if ECW_SSE2
namespace detail {
// ref::to8 up to the final saturation: min(255, x) keeps NaN (minps returns
// its second operand when either is NaN), then + 0.5 and truncation. What
// ref::to8 takes to 0 (NaN, x <= 0) comes out 0 or negative (NaN and values
// past the integer range as INT_MIN), and storeBGR8x8's saturating packs
// make that 0.
inline __m128i round8(__m128 x) {
    return _mm_cvttps_epi32(_mm_add_ps(_mm_min_ps(_mm_set1_ps(255.0f), x), _mm_set1_ps(0.5f)));
}
// Eight pixels, B, G and R as 32-bit integers (pixels 0-3 in b0, g0, r0,
// 4-7 in b1, g1, r1), saturated to 0..255 and written as 24 bytes B, G, R.
inline void storeBGR8x8(__m128i b0, __m128i b1, __m128i g0, __m128i g1, __m128i r0, __m128i r1, uint8_t *dst) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bg = _mm_packus_epi16(_mm_packs_epi32(b0, b1), _mm_packs_epi32(g0, g1));  // b0..b7 g0..g7
    const __m128i rr = _mm_packus_epi16(_mm_packs_epi32(r0, r1), zero);                     // r0..r7 0..
    const __m128i bgi = _mm_unpacklo_epi8(bg, _mm_srli_si128(bg, 8));                      // b0 g0 b1 g1 ..
    const __m128i rz = _mm_unpacklo_epi8(rr, zero);                                        // r0 0 r1 0 ..
    // Pixels 0x00RRGGBB; in each 64-bit half the upper pixel moves down 8
    // bits, leaving 6 bytes a half: pixels 0-1, 2-3 in q0, 4-5, 6-7 in q1.
    const __m128i low32 = _mm_set_epi32(0, -1, 0, -1);
    auto pairs = [&](__m128i px) {
        return _mm_or_si128(_mm_and_si128(px, low32), _mm_srli_epi64(_mm_andnot_si128(low32, px), 8));
    };
    const __m128i q0 = pairs(_mm_unpacklo_epi16(bgi, rz)), q1 = pairs(_mm_unpackhi_epi16(bgi, rz));
    // Bytes 0-15: q0's two halves and the first 4 bytes of q1's low half;
    // bytes 16-23: the rest of q1's low half and its high half.
    const __m128i first = _mm_or_si128(_mm_or_si128(_mm_move_epi64(q0), _mm_slli_si128(_mm_srli_si128(q0, 8), 6)),
                                       _mm_slli_si128(q1, 12));
    const __m128i second = _mm_or_si128(_mm_and_si128(_mm_srli_si128(q1, 4), _mm_set_epi32(0, 0, 0, 0xFFFF)),
                                        _mm_srli_si128(q1, 6));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), first);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + 16), second);
}
// Whole groups of eight pixels of a row of n: rgb(at, r, g, b) gives pixels
// at .. at + 3 as 32-bit R, G, B; returns the pixels written (n rounded down
// to a multiple of 8), the rest being the caller's plain tail.
template <class Rgb4>
inline uint32_t toBGR8x8(Rgb4 rgb, uint8_t *bgr, uint32_t n) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i r0, g0, b0, r1, g1, b1;
        rgb(i, r0, g0, b0);
        rgb(i + 4, r1, g1, b1);
        storeBGR8x8(b0, b1, g0, g1, r0, r1, bgr + 3 * i);
    }
    return i;
}
}  // namespace detail
#endif

// Three float planes to interleaved 8-bit B, G, R, as ref::toBGR8.
inline void toBGR8(const float *r, const float *g, const float *b, uint8_t *bgr, uint32_t n) {
    uint32_t i = 0;
#if ECW_SSE2
    using detail::round8;
    for (; i + 8 <= n; i += 8)
        detail::storeBGR8x8(round8(_mm_loadu_ps(b + i)), round8(_mm_loadu_ps(b + i + 4)), round8(_mm_loadu_ps(g + i)),
                            round8(_mm_loadu_ps(g + i + 4)), round8(_mm_loadu_ps(r + i)),
                            round8(_mm_loadu_ps(r + i + 4)), bgr + 3 * i);
#endif
    for (; i < n; ++i) {
        bgr[3 * i] = ref::to8(b[i]);
        bgr[3 * i + 1] = ref::to8(g[i]);
        bgr[3 * i + 2] = ref::to8(r[i]);
    }
}

// As ref::ictToBGR8 and ref::rctToBGR8 in one pass, without the float
// planes between the two steps: the same operations on every sample.
inline void ictToBGR8(const float *y, const float *cb, const float *cr, uint8_t *bgr, uint32_t n) {
    uint32_t i = 0;
#if ECW_SSE2
    const __m128 kr = _mm_set1_ps(1.402f), kgb = _mm_set1_ps(0.344136f), kgr = _mm_set1_ps(0.714136f),
                 kb = _mm_set1_ps(1.772f), mid = _mm_set1_ps(128.0f);
    // R = Y + 1.402 Cr + 128, G = Y - 0.344136 Cb - 0.714136 Cr + 128,
    // B = Y + 1.772 Cb + 128, evaluated left to right as inverseIct3.
    auto rgb = [&](uint32_t at, __m128i &r, __m128i &g, __m128i &b) {
        const __m128 yy = _mm_loadu_ps(y + at), u = _mm_loadu_ps(cb + at), v = _mm_loadu_ps(cr + at);
        r = detail::round8(_mm_add_ps(_mm_add_ps(yy, _mm_mul_ps(kr, v)), mid));
        g = detail::round8(_mm_add_ps(_mm_sub_ps(_mm_sub_ps(yy, _mm_mul_ps(kgb, u)), _mm_mul_ps(kgr, v)), mid));
        b = detail::round8(_mm_add_ps(_mm_add_ps(yy, _mm_mul_ps(kb, u)), mid));
    };
    i = detail::toBGR8x8(rgb, bgr, n);
#endif
    ref::ictToBGR8(y + i, cb + i, cr + i, bgr + 3 * i, n - i);
}

// The integer transform's samples are whole numbers: ref::to8 of one is the
// number clamped to 0..255, which the saturating packs do.
inline void rctToBGR8(const int32_t *y, const int32_t *cb, const int32_t *cr, uint8_t *bgr, uint32_t n) {
    uint32_t i = 0;
#if ECW_SSE2
    const __m128i mid = _mm_set1_epi32(128);
    auto rgb = [&](uint32_t at, __m128i &r, __m128i &g, __m128i &b) {
        auto load = [](const int32_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
        const __m128i yy = load(y + at), u = load(cb + at), v = load(cr + at);
        const __m128i gg = _mm_sub_epi32(yy, _mm_srai_epi32(_mm_add_epi32(u, v), 2));
        r = _mm_add_epi32(_mm_add_epi32(v, gg), mid);
        g = _mm_add_epi32(gg, mid);
        b = _mm_add_epi32(_mm_add_epi32(u, gg), mid);
    };
    i = detail::toBGR8x8(rgb, bgr, n);
#endif
    ref::rctToBGR8(y + i, cb + i, cr + i, bgr + 3 * i, n - i);
}

}  // namespace ecw
