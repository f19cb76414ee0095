// The one separable resampler every caller shares: Lanczos-3 (float and 8-bit), with fractional areas.
#pragma once

// standard library
#include <optional>

// ours
#include "engine/core.h"

namespace brisora::resample {

/// A part of a picture in source pixels; edges may fall between pixels (x0 < x1, y0 < y1).
struct Area {
    double x0, y0, x1, y1;
};

/// Lanczos-3 of a float picture (any channel count), rows first, double accumulation.
/// `area` defaults to the whole picture. With `clip01` every result is clipped to 0..1.
/// An axis whose size does not change (over the whole picture) is not resampled.
/// Returns a new F32 array; the input is not changed.
Array lanczos_f32(const Array& src, int width, int height, const std::optional<Area>& area = std::nullopt,
                  bool clip01 = false);

/// Lanczos-3 of an 8-bit picture: each pass rounds to the nearest level and clamps to 0..255,
/// so the second pass reads the first pass's 8-bit output. Returns a new U8 array.
Array lanczos_u8(const Array& src, int width, int height, const std::optional<Area>& area = std::nullopt);

}  // namespace brisora::resample
