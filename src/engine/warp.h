// The interpolation network's backward warp, one pixel at a time: the picture sampled at
// (x + flow x, y + flow y), bilinear, with positions outside held at the nearest edge. Both the
// runtime's operator and our own interpolation session sample through here.
#pragma once

// standard library
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace brisora::warp {

/// One bilinear tap position along an axis of n pixels: the sample at `at` held inside
/// 0 .. n − 1, its left (or top) neighbour and the weight of the right (or bottom) one.
/// The left neighbour stops at n − 2 so both neighbours exist; NaN counts as 0.
struct Tap {
    std::int64_t i0, i1;
    float a;
};

inline Tap tap(float at, std::int64_t n) {
    const float last = float(n - 1);
    const float s = at > 0.0f ? std::min(at, last) : 0.0f;
    std::int64_t i0 = std::int64_t(s);  // s ≥ 0: truncation is the floor
    i0 = std::min(i0, std::max<std::int64_t>(n - 2, 0));
    return {i0, std::min(i0 + 1, n - 1), s - float(i0)};
}

/// `channels` planes of h × w (`plane` floats apart) sampled at (x + fx, y + fy); channel k goes
/// to out[k * out_step].
inline void sample(const float* picture, std::size_t plane, std::int64_t channels, std::int64_t h, std::int64_t w,
                   std::int64_t x, std::int64_t y, float fx, float fy, float* out, std::size_t out_step) {
    const Tap tx = tap(float(x) + fx, w);
    const Tap ty = tap(float(y) + fy, h);
    const std::size_t p00 = std::size_t(ty.i0) * w + tx.i0, p01 = std::size_t(ty.i0) * w + tx.i1;
    const std::size_t p10 = std::size_t(ty.i1) * w + tx.i0, p11 = std::size_t(ty.i1) * w + tx.i1;
    for (std::int64_t k = 0; k < channels; ++k) {
        const float* p = picture + std::size_t(k) * plane;
        const float top = p[p00] * (1.0f - tx.a) + p[p01] * tx.a;
        const float bottom = p[p10] * (1.0f - tx.a) + p[p11] * tx.a;
        out[std::size_t(k) * out_step] = top * (1.0f - ty.a) + bottom * ty.a;
    }
}

/// Row y of a planar warp: `fx`, `fy` and `out` point at that row of their planes.
inline void row(const float* picture, std::int64_t channels, std::int64_t h, std::int64_t w, std::int64_t y,
                const float* fx, const float* fy, float* out) {
    const std::size_t plane = std::size_t(h) * std::size_t(w);
    for (std::int64_t x = 0; x < w; ++x) sample(picture, plane, channels, h, w, x, y, fx[x], fy[x], out + x, plane);
}

}  // namespace brisora::warp
