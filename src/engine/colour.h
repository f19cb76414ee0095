// sRGB transfer curves and CIE L*a*b* (D65) with one set of constants, shared by the old-photo
// restoration and the video enhancement.
#pragma once

// standard library
#include <array>
#include <cstddef>

// ours
#include "engine/core.h"

namespace brisora::colour {

using Matrix3 = std::array<std::array<float, 3>, 3>;

namespace detail {
// The inverse in double of a float matrix, rounded to float: done by the compiler, so the
// constant exists before any other module's start-up code can read it.
constexpr Matrix3 inverse(const Matrix3& m) {
    double a[3][3] = {};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) a[r][c] = double(m[std::size_t(r)][std::size_t(c)]);
    const double c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
    const double c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
    const double c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    const double det = a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02;
    const double inv[3][3] = {
        {c00 / det, (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det, (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det},
        {c01 / det, (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det, (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det},
        {c02 / det, (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det, (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det},
    };
    Matrix3 out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out[std::size_t(r)][std::size_t(c)] = float(inv[r][c]);
    return out;
}
}  // namespace detail

/// Reference white X, Y, Z of D65.
inline constexpr std::array<float, 3> _WHITE = {0.95047f, 1.0f, 1.08883f};
/// Linear sRGB to CIE XYZ (D65): rows X, Y, Z; columns linear R, G, B.
inline constexpr Matrix3 _RGB_TO_XYZ = {{
    {0.412453f, 0.35758f, 0.180423f},
    {0.212671f, 0.71516f, 0.072169f},
    {0.019334f, 0.119193f, 0.950227f},
}};
/// CIE XYZ to linear sRGB: the inverse of _RGB_TO_XYZ in double precision, stored as float.
inline constexpr Matrix3 _XYZ_TO_RGB = detail::inverse(_RGB_TO_XYZ);

// ---- one value (for lookup tables and per-pixel loops) ------------------------
// All in 32-bit float, pure, callable from any thread.

/// sRGB-encoded to linear: v / 12.92 up to 0.04045 (that value included), else
/// ((v + 0.055) / 1.055)^2.4. No clipping: negatives take the linear branch.
float _to_linear(float v);
/// Linear to sRGB-encoded, clipped to 0..1 first: 12.92 v up to 0.0031308, else
/// 1.055 v^(1/2.4) − 0.055. Always within 0..1.
float _to_srgb(float v);
/// The L*a*b* companding: cube root above 0.008856, else 7.787 t + 16/116.
float _f(float t);
/// Its inverse: t³ above 0.206893, else (t − 16/116) / 7.787.
float _f_inv(float t);

// ---- runs of values, into memory the caller owns (in and out may be the same) ---------

void _to_linear(const float* in, float* out, std::size_t n);
void _to_srgb(const float* in, float* out, std::size_t n);
void _f(const float* in, float* out, std::size_t n);
void _f_inv(const float* in, float* out, std::size_t n);

// ---- arrays ---------------------------------------------------------------------------
// Each takes F32 arrays (ValueError otherwise) and returns a new F32 array; large arrays are
// split over the worker threads.

/// Value by value, any shape.
Array _to_linear(const Array& values);
Array _to_srgb(const Array& values);
Array _f(const Array& values);
Array _f_inv(const Array& values);

/// CIE L* of a picture (H × W × 3, sRGB): 116 _f(Y) − 16 with Y the luminance row of
/// _RGB_TO_XYZ over the linear values. H × W × 1; not clipped (0..100 for inputs in 0..1).
Array lightness(const Array& rgb);

/// The sRGB value (0..1) of the neutral grey of each lightness: _to_srgb(_f_inv((L + 16) / 116)).
/// Same shape as L (one channel, not three).
Array grey_of(const Array& L);

/// A picture (H × W × 3, sRGB 0..1) from three H × W maps L*, a*, b*: XYZ against _WHITE,
/// _XYZ_TO_RGB, then _to_srgb, so colours outside the gamut clip channel by channel.
Array from_lab(const Array& L, const Array& a, const Array& b);

}  // namespace brisora::colour
