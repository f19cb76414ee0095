// sRGB transfer curves and CIE L*a*b* (D65), value by value in 32-bit float.
#include "engine/colour.h"

// standard library
#include <algorithm>
#include <cmath>
#include <string>

namespace brisora::colour {
namespace {

// 16/116.
constexpr double F_OFFSET = 0.13793103448275862;

// Runs a value-wise body over whole rows of arrays of `values_per_row`, split over the workers.
template <typename F> void over_rows(int rows, std::size_t values_per_row, F&& body) {
    // Aims at about 32768 values a chunk, counted in whole rows. With 12000 values per row that is
    // 2 rows; with 100 it is 327. The inner max keeps a zero-width array from dividing by zero,
    // and the lower bound of 1 covers rows longer than the target.
    const int grain = int(std::clamp<std::size_t>((std::size_t(1) << 15) / std::max<std::size_t>(values_per_row, 1), 1, 4096));
    parallel_for(rows, [&](int r0, int r1) { body(std::size_t(r0) * values_per_row, std::size_t(r1 - r0) * values_per_row); },
                 0, grain);
}

// Each value is read before the same index is written, which is what lets in and out be the same
// memory.
template <float (*Fn)(float)> void apply_run(const float* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = Fn(in[i]);
}

template <float (*Fn)(float)> Array apply_array(const Array& values) {
    // Throws for anything but F32 before the output is allocated, so no worker ever sees a wrong
    // type.
    const float* in = values.data<float>();
    Array out = Array::uninit(values.height(), values.width(), values.channels(), DType::F32);
    float* o = out.data<float>();
    // Chunks are separate row ranges, so workers write to different parts of the output and need
    // no lock.
    over_rows(values.height(), values.row_values(), [&](std::size_t first, std::size_t n) {
        apply_run<Fn>(in + first, o + first, n);
    });
    return out;
}

void check_map(const Array& m, const char* name, int height, int width) {
    if (m.dtype() != DType::F32 || m.channels() != 1 || m.height() != height || m.width() != width)
        throw ValueError(std::string("from_lab: ") + name + " must be a " + std::to_string(height) + "x" +
                         std::to_string(width) + " float map");
}

}  // namespace

// ---- one value ----------------------------------------------------------------

// Each curve is computed in double and rounded once to float (1.055 − 0.055 in float would leave
// white a hair below 1); the branch thresholds are compared as floats, as the values are.

float _to_linear(float v) {
    const double x = v;
    // Negatives stay on this branch, so pow never gets a negative base. NaN fails the comparison
    // and comes out of pow still NaN.
    if (v <= 0.04045f) return float(x / 12.92);
    return float(std::pow((x + 0.055) / 1.055, 2.4));
}

float _to_srgb(float v) {
    // Written so that NaN ends as 0 like any value below the range.
    double x = v > 0.0f ? v : 0.0f;
    // Infinity ends as 1 here. For a value inside the range, 0.5 gives 1.055 × 0.7492 − 0.055,
    // about 0.735.
    x = x < 1.0 ? x : 1.0;
    if (x <= double(0.0031308f)) return float(12.92 * x);
    return float(1.055 * std::pow(x, 0.4166666666666667) - 0.055);
}

float _f(float t) {
    const double x = t;
    // The two pieces meet near 0.2069 at the threshold. Zero gives 16/116, which lightness turns
    // into L* 0.
    if (t > 0.008856f) return float(std::cbrt(x));
    return float(7.787 * x + F_OFFSET);
}

float _f_inv(float t) {
    const double x = t;
    // The threshold is what _f gives at 0.008856, so each piece undoes its counterpart. Inputs
    // below 16/116 come out negative and are left so; _to_srgb clips them later.
    if (t > 0.206893f) return float(x * x * x);
    return float((x - F_OFFSET) / 7.787);
}

// ---- runs -------------------------------------------------------------------------

void _to_linear(const float* in, float* out, std::size_t n) { apply_run<_to_linear>(in, out, n); }
void _to_srgb(const float* in, float* out, std::size_t n) { apply_run<_to_srgb>(in, out, n); }
void _f(const float* in, float* out, std::size_t n) { apply_run<_f>(in, out, n); }
void _f_inv(const float* in, float* out, std::size_t n) { apply_run<_f_inv>(in, out, n); }

// ---- arrays ---------------------------------------------------------------------------

Array _to_linear(const Array& values) { return apply_array<_to_linear>(values); }
Array _to_srgb(const Array& values) { return apply_array<_to_srgb>(values); }
Array _f(const Array& values) { return apply_array<_f>(values); }
Array _f_inv(const Array& values) { return apply_array<_f_inv>(values); }

Array lightness(const Array& rgb) {
    // The loop below steps three floats per pixel, so another channel count would read the wrong
    // values or run past the buffer.
    if (rgb.channels() != 3) throw ValueError("lightness of a picture without three channels");
    const float* in = rgb.data<float>();
    Array out = Array::uninit(rgb.height(), rgb.width(), 1, DType::F32);
    float* o = out.data<float>();
    const auto& y_row = _RGB_TO_XYZ[1];
    // The row length passed is the width, not row_values, so first and n count pixels: the input
    // index is i * 3 while the output index is plain i.
    over_rows(rgb.height(), std::size_t(rgb.width()), [&](std::size_t first, std::size_t n) {
        for (std::size_t i = first; i < first + n; ++i) {
            const float* p = in + i * 3;
            const double y = double(y_row[0]) * _to_linear(p[0]) + double(y_row[1]) * _to_linear(p[1]) +
                             double(y_row[2]) * _to_linear(p[2]);
            // The luminance weights add up to 1, so white gives 116 − 16 = 100 and black gives 0.
            o[i] = 116.0f * _f(float(y)) - 16.0f;
        }
    });
    return out;
}

Array grey_of(const Array& L) {
    const float* in = L.data<float>();
    Array out = Array::uninit(L.height(), L.width(), L.channels(), DType::F32);
    float* o = out.data<float>();
    over_rows(L.height(), L.row_values(), [&](std::size_t first, std::size_t n) {
        // L 50 gives 66 / 116 = 0.569, cubed 0.184 linear, then about 0.466 encoded.
        for (std::size_t i = first; i < first + n; ++i) o[i] = _to_srgb(_f_inv((in[i] + 16.0f) / 116.0f));
    });
    return out;
}

Array from_lab(const Array& L, const Array& a, const Array& b) {
    const int h = L.height(), w = L.width();
    // L supplies the expected size, so for L this can fail only on type or channel count. The
    // other two maps must match it because one index runs through all three.
    check_map(L, "L", h, w);
    check_map(a, "a", h, w);
    check_map(b, "b", h, w);
    const float *pl = L.data<float>(), *pa = a.data<float>(), *pb = b.data<float>();
    Array out = Array::uninit(h, w, 3, DType::F32);
    float* o = out.data<float>();
    const Matrix3& m = _XYZ_TO_RGB;
    over_rows(h, std::size_t(w), [&](std::size_t first, std::size_t n) {
        for (std::size_t i = first; i < first + n; ++i) {
            // L fixes fy, and a and b shift X and Z away from it. With both at 0 all three share
            // fy, so XYZ is the white point scaled and the result is neutral. L 100 with a 50
            // gives fy 1 and 1.1 for X.
            const float fy = (pl[i] + 16.0f) / 116.0f;
            const float xyz[3] = {_WHITE[0] * _f_inv(fy + pa[i] / 500.0f), _WHITE[1] * _f_inv(fy),
                                  _WHITE[2] * _f_inv(fy - pb[i] / 200.0f)};
            for (int c = 0; c < 3; ++c) {
                const auto& row = m[std::size_t(c)];
                const double lin = double(row[0]) * xyz[0] + double(row[1]) * xyz[1] + double(row[2]) * xyz[2];
                o[i * 3 + std::size_t(c)] = _to_srgb(float(lin));
            }
        }
    });
    return out;
}

}  // namespace brisora::colour
