// The enhancement of one photo: the job's settings, its plan, the model stage, blend or enlargement.
#pragma once

// standard library
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/models.h"
#include "engine/resample.h"
#include "engine/tiling.h"

namespace brisora::pipeline {

using models::QUALITY_FAST;
using models::QUALITY_MAX;
using models::QUALITY_STANDARD;

/// Rows converted at a time by `enlarge` into an integer output.
inline constexpr int STRIP_ROWS = 512;

using tiling::CancelFlag;
using tiling::TileProgress;
/// The fraction of the whole job done, 0 to 1.
using Progress = std::function<void(double)>;

/// The settings of one enhancement job: a plain value, compared and hashed field by field.
struct EnhanceSettings {
    double denoise = 0.5;
    int scale = 2;
    std::string quality = QUALITY_STANDARD;
    bool sharpen = false;
    bool natural = false;
    bool scratches = false;
    std::string scratch_strength = "normal";
    bool colorize = false;
    bool video = false;
    bool deflicker = false;
    bool smooth = false;
    bool cropped = false;

    bool restoring() const { return scratches || colorize; }
    bool natural_enlarge() const { return natural && scale > 1 && !video; }
    bool video_denoise() const { return video && scale == 1 && !sharpen && denoise > 0; }
    std::pair<int, int> output_size(int width, int height) const { return {width * scale, height * scale}; }

    auto key() const {
        return std::tie(denoise, scale, quality, sharpen, natural, scratches, scratch_strength, colorize, video,
                        deflicker, smooth, cropped);
    }
    bool operator==(const EnhanceSettings& o) const { return key() == o.key(); }
    bool operator<(const EnhanceSettings& o) const { return key() < o.key(); }
};

/// What a job will run and why it cannot: at most one of the two models is set.
struct Plan {
    std::optional<models::ModelSpec> denoise_spec;
    std::optional<models::ModelSpec> upscale_spec;
    std::vector<std::string> problems;
    bool runnable() const { return problems.empty(); }
};

/// The plan of a job; never throws for a missing model (it becomes a problem key).
Plan plan(const EnhanceSettings& settings);

/// The problem keys joined by ", " (the text of the error that refuses a job).
std::string problems_text(const Plan& plan);

/// The relative cost of a model over a picture: the window pixels it computes times its scale squared.
double _work(const models::ModelSpec& spec, int width, int height);

/// A float picture into `dtype` (clip, × 255 or × 65535, + 0.5 in float, cut toward zero).
Array _convert(const Array& values, DType dtype);

/// The classic Lanczos enlargement of a float picture by a whole factor, made straight into
/// an array of `out_dtype` one channel at a time (float results are not clipped).
Array enlarge(const Array& rgb, int scale, DType out_dtype = DType::F32);

/// Enhances `image` (H × W × 3 float in 0..1, never changed) for the job: an array of
/// (H·scale) × (W·scale) × 3 of `out_dtype`. Throws ValueError with the plan's problems before
/// any progress, Cancelled when `cancel` is set before a tile, the runner's errors otherwise.
/// Returns `image` itself when nothing is run and it already has the type. Runs on the
/// caller's thread; several calls may run at once.
Array enhance(const Array& image, const EnhanceSettings& settings, const std::string& engine,
              DType out_dtype = DType::F32, const Progress& progress = {}, const CancelFlag* cancel = nullptr,
              TileProgress* resume = nullptr);

/// The source pixels of real context a block needs so its enhancement equals the whole photo's.
int context(const EnhanceSettings& settings);

/// A box of whole source pixels.
struct Box {
    int x = 0, y = 0, w = 0, h = 0;
};

/// A part of a float picture resized to width × height through 8 bits, as an 8-bit export
/// writes it; every value a multiple of 1/255. Throws ValueError for an area outside the picture.
Array resize_area(const Array& rgb, int width, int height, const resample::Area& area);

/// Only `box` of the photo, enhanced with its context; with `view` (file pixels per source
/// pixel) other than (scale, scale), the block of the written file's pixels. Throws ValueError for
/// a box that is empty or not wholly inside the photo.
Array enhance_region(const Array& image, const Box& box, const EnhanceSettings& settings, const std::string& engine,
                     const Progress& progress = {}, const CancelFlag* cancel = nullptr, TileProgress* resume = nullptr,
                     const std::optional<std::pair<double, double>>& view = std::nullopt);

}  // namespace brisora::pipeline

template <> struct std::hash<brisora::pipeline::EnhanceSettings> {
    std::size_t operator()(const brisora::pipeline::EnhanceSettings& s) const noexcept;
};
