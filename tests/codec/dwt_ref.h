// The plain reference of the row transforms: lifting on the interleaved
// row, one sample at a time, for either wavelet (dsp/dwt97.h, dsp/dwt53.h). The
// transforms of dsp/dwt.h are tested against these (codec_dwt_test): the 5/3
// bit for bit, the 9/7 bit for bit in SSE arithmetic.
#pragma once

#include <cstdint>

#include "dsp/dwt.h"

namespace ecw {
namespace ref {

// Horizontal transforms: plain lifting on the interleaved row, one sample at
// a time.
//
// Forward: on return the row holds ceil(n/2) low samples followed by
// floor(n/2) high samples. `tmp` must hold n samples.
template <class K>
void forwardRow(typename K::T *x, uint32_t n, typename K::T *tmp) {
    using T = typename K::T;
    if (n < 2) return;
    for (int j = 0; j < K::kSteps; ++j) {
        const uint32_t p = uint32_t(K::parity(true, j));
        for (uint32_t i = p; i < n; i += 2) {
            const T a = x[i == 0 ? 1 : i - 1];
            const T b = x[i + 1 < n ? i + 1 : n - 2];
            x[i] = K::stepOne(true, j, x[i], a, b);
        }
    }
    const uint32_t nl = (n + 1) / 2;
    for (uint32_t i = 0; i < nl; ++i) tmp[i] = x[2 * i];
    for (uint32_t i = 0; i < n / 2; ++i) tmp[nl + i] = x[2 * i + 1];
    if constexpr (K::kScaled) {
        const T ls = K::lowScale(true), hs = K::highScale(true);
        for (uint32_t i = 0; i < nl; ++i) x[i] = tmp[i] * ls;
        for (uint32_t i = nl; i < n; ++i) x[i] = tmp[i] * hs;
    } else {
        for (uint32_t i = 0; i < n; ++i) x[i] = tmp[i];
    }
}

// Inverse of forwardRow.
template <class K>
void inverseRow(typename K::T *x, uint32_t n, typename K::T *tmp) {
    using T = typename K::T;
    if (n < 2) return;
    const uint32_t nl = (n + 1) / 2;
    if constexpr (K::kScaled) {
        const T ls = K::lowScale(false), hs = K::highScale(false);
        for (uint32_t i = 0; i < nl; ++i) tmp[2 * i] = x[i] * ls;
        for (uint32_t i = 0; i < n / 2; ++i) tmp[2 * i + 1] = x[nl + i] * hs;
    } else {
        for (uint32_t i = 0; i < nl; ++i) tmp[2 * i] = x[i];
        for (uint32_t i = 0; i < n / 2; ++i) tmp[2 * i + 1] = x[nl + i];
    }
    for (int j = 0; j < K::kSteps; ++j) {
        const uint32_t p = uint32_t(K::parity(false, j));
        for (uint32_t i = p; i < n; i += 2) {
            const T a = tmp[i == 0 ? 1 : i - 1];
            const T b = tmp[i + 1 < n ? i + 1 : n - 2];
            tmp[i] = K::stepOne(false, j, tmp[i], a, b);
        }
    }
    for (uint32_t i = 0; i < n; ++i) x[i] = tmp[i];
}

}  // namespace ref
}  // namespace ecw
