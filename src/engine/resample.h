// The one separable resampler every caller shares (Lanczos-3, Keys bicubic) and the small
// resampling helpers built beside it: bilinear without antialiasing, 2×2 box reduction, mask
// widening and the float-to-integer conversion of pictures.
#pragma once

// standard library
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// ours
#include "engine/core.h"

namespace brisora::resample {

/// A part of a picture in source pixels, pixel i covering [i, i + 1); edges may fall between
/// pixels. Valid when 0 ≤ x0 ≤ x1 ≤ width and 0 ≤ y0 ≤ y1 ≤ height.
struct Area {
    double x0, y0, x1, y1;
};

// ---- Lanczos-3 and Keys bicubic -------------------------------------------
//
// One rule for every size change: separable, the horizontal pass first, then the vertical.
// Along an axis of n samples brought to m over the part [a, b): step r = (b − a) / m,
// f = max(r, 1); output i is centred at c = a + (i + 0.5) r and reads the input samples j from
// trunc(c − support·f + 0.5) (at least 0) up to, not including, trunc(c + support·f + 0.5) (at
// most n), weighted by K((j − c + 0.5) / f), the weights divided by their sum when it is not 0,
// the sum accumulated in double precision. Lanczos-3: K(x) = sinc(x) sinc(x / 3) on [−3, 3),
// support 3. Keys cubic convolution with a = −0.5: support 2. So a shrink widens the kernel by
// the reduction factor and samples beyond the edges are never used.
// Over the whole picture, an axis whose size does not change is not resampled.
//
// All functions below are pure: the input is never changed, the result is a new array, and
// they may run on any number of threads at once. Large pictures are split over the shared
// worker pool (parallel_for). A bad area or an empty size throws ValueError.

/// Lanczos-3 of a float picture (any channel count). Each pass accumulates in double and stores
/// 32-bit float (the intermediate too); with `clip01` every result is then clipped to 0..1.
Array lanczos_f32(const Array& src, int width, int height, const std::optional<Area>& area = std::nullopt,
                  bool clip01 = false);

/// Lanczos-3 of an 8-bit picture (any channel count): each pass rounds its results to the
/// nearest level (halves up) and clamps them to 0..255, so the second pass reads the first
/// pass's 8-bit output. Bit for bit the double-precision rule above; this is the resize of every
/// 8-bit picture and of a fractional area through 8 bits, so both agree exactly.
Array lanczos_u8(const Array& src, int width, int height, const std::optional<Area>& area = std::nullopt);

/// Keys bicubic (a = −0.5) of an 8-bit picture, rounded and clamped like lanczos_u8; the
/// resample of the scratch detector's input.
Array bicubic_u8(const Array& src, int width, int height);

/// Brings a picture to width × height the way results are written: the same array when it
/// already has that size; 8-bit through lanczos_u8; 16-bit through float Lanczos on the raw
/// values (no scaling), each result + 0.5 clipped to 0..65535 and truncated; float through
/// lanczos_f32 clipped to 0..1.
Array resize(const Array& values, int width, int height);

// ---- output types -----------------------------------------------------------

/// A float picture into `dtype`: each value clipped to 0..1, then for U8 × 255 + 0.5 and for
/// U16 × 65535 + 0.5 (in 32-bit float), cut toward zero; for F32 the clipped values.
/// `values` must be F32; the result is a new array of the same shape.
Array convert(const Array& values, DType dtype);
/// The same rule over a run of values, into memory the caller owns (strips of a larger output).
void convert_values(const float* src, std::size_t n, std::uint8_t* dst);
void convert_values(const float* src, std::size_t n, std::uint16_t* dst);

/// 8-bit values to float 0..1 (each divided by 255).
Array unit_from_u8(const Array& values);

// ---- bilinear without antialiasing --------------------------------------------

/// How one axis of n_in samples is read at n_out positions: output i takes i0[i] with weight
/// 1 − lam[i] and i1[i] with weight lam[i], the source position being (i + 0.5) n_in / n_out
/// − 0.5 clamped below at 0 (half-pixel centres; computed in double, lam stored as float).
struct BilinearAxis {
    std::vector<std::int64_t> i0, i1;
    std::vector<float> lam;
};
BilinearAxis bilinear_axis(int n_in, int n_out);

/// Bilinear resampling with half-pixel centres and no antialiasing: every output value comes
/// from at most 2 × 2 input values whatever the reduction (a prefilter here would change what
/// the scratch detector sees). Vertical pass first, then horizontal, in 32-bit float. Takes
/// any element type (values cast, not scaled) and any channel count; gives F32.
Array bilinear(const Array& a, int height, int width);

// ---- masks and reductions ------------------------------------------------------

/// A mask (U8, one channel, nonzero = set) widened by `radius` in every direction: a pixel is
/// set when any pixel of the (2 radius + 1)² square around it is; beyond the edges counts as
/// unset. Result values are 0 or 1. A radius ≤ 0 gives `mask` itself (same buffer).
Array dilate(const Array& mask, int radius);

/// Averages blocks of fx × fy pixels (a partial block at the right or bottom edge averages the
/// pixels it has): ceil(w / fx) × ceil(h / fy). Integer pictures round the mean to the nearest
/// whole value, halves to even; float pictures keep the mean.
Array box_reduce(const Array& src, int fx, int fy);
/// The 2 × 2 box reduction of display levels: box_reduce(src, 2, 2).
Array box2(const Array& src);

/// Area-weighted reduction of an 8-bit picture (any channel count) to width × height, neither
/// above the source's: each output pixel is the mean of the source pixels its area covers, each
/// weighted by the part of it inside, rounded to the nearest level. Output rows are split over
/// the worker pool; each thread holds one source-wide float row. The same array at the same size.
Array area_u8(const Array& src, int width, int height);

}  // namespace brisora::resample
