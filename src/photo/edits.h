// Crop-and-rotate geometry: quarter turns, a straightening tilt and one crop, applied in one resampling.
#pragma once

// standard library
#include <array>
#include <compare>
#include <cstddef>
#include <optional>
#include <utility>

// ours
#include "engine/core.h"

namespace brisora::edits {

/// The kept rectangle as fractions of the tilted frame: (x, y) its top-left corner,
/// x and w of the frame's width, y and h of its height.
struct Crop {
    double x = 0.0, y = 0.0, w = 1.0, h = 1.0;
};

/// Quarter turns, straightening angle and crop of a photo: an immutable value.
/// Equal when the fields are equal as stored (no normalisation); -0.0 equals 0.0 and, so that
/// a record stays usable as a key, a NaN equals a NaN and orders after every number.
class Edit {
public:
    /// No edit, equal to NONE.
    Edit() : Edit(0) {}
    /// `quarter`: clockwise quarter turns; `angle`: degrees, positive turns clockwise on screen.
    explicit Edit(int quarter, double angle = 0.0, std::optional<Crop> crop = std::nullopt)
        : _quarter(quarter), _angle(angle), _crop(crop) {}

    int quarter() const { return _quarter; }
    double angle() const { return _angle; }
    const std::optional<Crop>& crop() const { return _crop; }

    /// A new record with every value in range: quarter 0..3, angle a whole number of hundredths
    /// within ±MAX_ANGLE, the crop clamped into the frame (none when it keeps the whole frame).
    /// A NaN angle becomes 0 and a crop holding a NaN becomes none.
    Edit normalized() const;
    /// True when the normalised record turns, tilts and crops nothing.
    bool is_identity() const;

    std::weak_ordering operator<=>(const Edit& other) const;
    bool operator==(const Edit& other) const { return (*this <=> other) == 0; }

    /// Hash consistent with ==.
    std::size_t hash() const;

private:
    int _quarter;
    double _angle;
    std::optional<Crop> _crop;
};

/// No edit: the value stored for an item without framing.
inline const Edit NONE{};
/// Largest straightening angle either way, in degrees.
inline constexpr double MAX_ANGLE = 45.0;
/// Pixels taken off each side of a tilted frame, in pixels of the picture being framed.
inline constexpr double _TILT_MARGIN = 2.0;

/// (width, height) after the record's quarter turns (not normalised: any odd quarter swaps).
std::pair<int, int> turned_size(int width, int height, const Edit& edit);

/// (fw, fh): the tilted frame in pixels of the picture, never below 1.0; uses the record as given.
std::pair<double, double> frame_size(int width, int height, const Edit& edit);

/// (out_w, out_h): whole pixels of what `apply` returns for a width × height source, each at least 1.
std::pair<int, int> output_size(int width, int height, const Edit& edit);

/// The picture (F32 with any channels, or U8 RGB) turned, tilted and cropped. Without a tilt the
/// crop is an exact pixel cut in the picture's own type; a tilt resamples once (bicubic) and gives
/// U8 for a U8 picture (U16 for U16), else F32 clipped to 0..1. An identity edit returns `array` itself (same
/// buffer); otherwise the result is new and `array` is not changed. `threads` 0 uses every core.
/// Safe to call from any thread at once. Throws ValueError for an empty picture that needs work.
Array apply(const Array& array, const Edit& edit, int threads = 0);

/// `apply` with the record's quarter and angle and no crop: the whole tilted frame.
Array frame_image(const Array& array, const Edit& edit, int threads = 0);

// ---- internals, exposed for the tests ----------------------------------------------

/// Crop rectangle in tilted space: top-left corner (ox, oy) and size (cw, ch).
struct CropOrigin {
    double ox, oy, cw, ch;
};

/// The crop rectangle for a width × height source; uses the record as given.
CropOrigin _crop_origin(int width, int height, const Edit& edit);

/// The six coefficients mapping an output pixel centre (X, Y) to the turned picture:
/// xs = a0·X + a1·Y + a2, ys = a3·X + a4·Y + a5.
std::array<double, 6> _affine(int width, int height, const Edit& edit, int out_w, int out_h);

/// The picture after `quarter` clockwise quarter turns (0: the picture itself), densely packed.
Array _turn(const Array& array, int quarter, int threads = 0);

/// True holds every later tilt to its plain per-channel path; false (the default) lets 8-bit
/// pictures of three or four channels take the vector path where the processor has one. Both
/// give the same values.
void _set_plain_tilt(bool plain);

}  // namespace brisora::edits

template <> struct std::hash<brisora::edits::Edit> {
    std::size_t operator()(const brisora::edits::Edit& edit) const noexcept { return edit.hash(); }
};
