// The enhancement of one photo: the job's settings, its plan, the model stage, blend or enlargement.
#include "engine/pipeline.h"

// standard library
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

// ours
#include "foundation/logging_setup.h"

namespace brisora::pipeline {
namespace {

const logging::Logger LOG("engine.pipeline");

// A hair of floating-point error at a picture's edge is not an area outside it.
constexpr double EDGE_SLACK = 1e-6;

// One model run of a job. `name` also steers enhance(), which compares it with "denoise"; `work`
// is the stage's share of the progress, in the units of _work().
struct Stage {
    const char* name;
    models::ModelSpec spec;
    double work;
};

// dst = current + strength × (model − current), in 32-bit float. `dst` may be `model`'s buffer:
// each element reads its own two values before it is written.
void blend(const Array& current, const Array& model, float strength, Array& dst) {
    // All three arrays must hold floats in the same shape: the length comes from `current` alone
    // and nothing is checked. With values 0.2 and 0.8 and a strength of 0.5 the result is 0.5.
    const float* a = current.data<float>();
    const float* b = model.data<float>();
    float* d = dst.data<float>();
    parallel_for(int(current.height()), [&](int y0, int y1) {
        // Widened before multiplying, so large pictures do not overflow int. The bands of rows do
        // not overlap, so threads write separate elements.
        const std::size_t lo = std::size_t(y0) * current.row_values(), hi = std::size_t(y1) * current.row_values();
        for (std::size_t i = lo; i < hi; ++i) d[i] = a[i] + strength * (b[i] - a[i]);
    });
}

// One channel's run of float values into every `channels`-th place of `out` from `at`,
// converted to the output type by the conversion rule.
template <typename T> void store_strip(Array& out, const float* strip, std::size_t n, std::size_t at) {
    // With 3 channels and at = 1 the values land in places 1, 4, 7 and so on.
    const int c = out.channels();
    T* o = out.data<T>() + at;
    if constexpr (std::is_same_v<T, float>) {
        for (std::size_t i = 0; i < n; ++i) o[i * c] = strip[i];
    } else {
        // convert_values() fills one contiguous run, so the strip is converted into a temporary
        // first and then spread over the channel's places.
        std::vector<T> tmp(n);
        resample::convert_values(strip, n, tmp.data());
        for (std::size_t i = 0; i < n; ++i) o[i * c] = tmp[i];
    }
}

// The right and lower bounds are exclusive. Nothing is checked here: callers must pass a rectangle
// inside the image. Rows are copied one by one because those of the source are longer than those
// of the copy.
Array copy_region(const Array& image, int x0, int y0, int x1, int y1) {
    Array out = Array::uninit(y1 - y0, x1 - x0, image.channels(), image.dtype());
    const std::size_t row_bytes = std::size_t(x1 - x0) * image.channels() * dtype_size(image.dtype());
    const std::size_t stride = image.row_values() * dtype_size(image.dtype());
    const std::size_t offset = std::size_t(x0) * image.channels() * dtype_size(image.dtype());
    for (int y = y0; y < y1; ++y)
        std::copy_n(image.bytes() + std::size_t(y) * stride + offset, row_bytes,
                    out.bytes() + std::size_t(y - y0) * row_bytes);
    return out;
}

// Pulls in only a tiny overshoot; anything farther out is returned unchanged, so that
// resize_area() still refuses it. At the upper edge the tolerance grows with the limit: 0.004 for
// a limit of 4000.
double clamp_edge(double v, double limit) {
    if (v < 0 && v > -EDGE_SLACK) return 0;
    if (v > limit && v - limit < EDGE_SLACK * std::max(1.0, limit)) return limit;
    return v;
}

}  // namespace

// Chooses models and gathers problem keys without running anything. It goes on after a problem, so
// the caller learns of all of them at once.
Plan plan(const EnhanceSettings& s) {
    Plan p;
    const bool natural = s.natural_enlarge();
    // Only the presence of the video model is checked. Its spec is not put in the plan, so
    // enhance() gets no denoise stage from it.
    if (s.video_denoise()) {
        if (!models::for_role(models::DENOISE_VIDEO, s.quality)) p.problems.push_back("engine.problem.no_denoise_model");
    } else if (s.denoise > 0 && (natural || (s.scale == 1 && !s.sharpen))) {
        // Reached for a natural enlargement, or at scale 1 without sharpening. In the other cases
        // the upscale model does the work alone.
        p.denoise_spec = models::for_role(models::DENOISE, s.quality);
        if (!p.denoise_spec) p.problems.push_back("engine.problem.no_denoise_model");
    }
    // Scale 1 with sharpen and denoise 0.5 takes the upscale model too; enhance() then brings its
    // output back to scale 1 and blends it at 0.5.
    if (!natural && (s.scale > 1 || (s.sharpen && s.denoise > 0))) {
        p.upscale_spec = models::for_role(models::UPSCALE, s.quality);
        if (s.video && s.scale == 2) {
            // Looked up after the ordinary upscale model, so that one stays in place when the
            // half-size model is missing.
            if (auto half = models::for_role(models::UPSCALE_HALF, s.quality)) p.upscale_spec = half;
        }
        // A model that enlarges less than asked is a problem; one that enlarges more is accepted,
        // for example a 4× model for a 2× job.
        if (!p.upscale_spec) p.problems.push_back("engine.problem.no_upscale_model");
        else if (p.upscale_spec->scale < s.scale) p.problems.push_back("engine.problem.scale_unsupported");
    }
    if (s.restoring()) {
        // However many restoration models are missing, the problem is reported once.
        bool missing = false;
        if (s.scratches)
            missing |= !models::for_role(models::SCRATCHES, s.quality) || !models::for_role(models::INPAINT, s.quality);
        if (s.colorize) missing |= !models::for_role(models::COLORIZE, s.quality);
        if (missing) p.problems.push_back("engine.problem.no_restore_model");
    } else if (!s.cropped) {
        // A job that restores or is cropped has something to do even without a model stage, so
        // these checks pass it by.
        if (natural && s.denoise <= 0) p.problems.push_back("engine.problem.natural_nothing");
        else if (s.scale == 1 && s.denoise <= 0 && !s.deflicker && !s.smooth)
            p.problems.push_back("engine.problem.nothing_to_do");
    }
    return p;
}

// Joins the keys themselves, not translated texts; enhance() uses the result as its error message.
std::string problems_text(const Plan& plan) {
    std::string text;
    for (const auto& key : plan.problems) text += (text.empty() ? "" : ", ") + key;
    return text;
}

// Pixels of the tile grid times the enlarged area, so a 4× model counts 16 for each pixel. Only
// the ratio to the job's total matters.
double _work(const models::ModelSpec& spec, int width, int height) {
    return double(tiling::TiledRunner(spec).grid(width, height).pixels()) * spec.scale * spec.scale;
}

Array _convert(const Array& values, DType dtype) { return resample::convert(values, dtype); }

// `rgb` must hold 32-bit floats, since its values are read as such without a check.
Array enlarge(const Array& rgb, int scale, DType out_dtype) {
    const int h = rgb.height(), w = rgb.width(), c = rgb.channels();
    const int oh = h * scale, ow = w * scale;
    Array out = Array::uninit(oh, ow, c, out_dtype);
    for (int ch = 0; ch < c; ++ch) {
        // One contiguous float plane at a time, so the enlarged picture is never held whole in float.
        Array plane = Array::uninit(h, w, 1, DType::F32);
        const float* src = rgb.data<float>();
        float* p = plane.data<float>();
        // Gathers one channel from the interleaved pixels, so that the resampler gets a plain
        // single-channel picture.
        for (std::size_t i = 0, n = rgb.pixel_count(); i < n; ++i) p[i] = src[i * c + ch];
        const Array big = resample::lanczos_f32(plane, ow, oh);
        const float* b = big.data<float>();
        // Strips keep the temporary in store_strip() to a few rows instead of a whole enlarged
        // plane.
        for (int y0 = 0; y0 < oh; y0 += STRIP_ROWS) {
            const int y1 = std::min(oh, y0 + STRIP_ROWS);
            const std::size_t n = std::size_t(y1 - y0) * ow;
            const float* strip = b + std::size_t(y0) * ow;
            // The place of the strip's first value in the interleaved output: row 10 of a picture
            // 100 wide with 3 channels, channel 2, gives 10 × 100 × 3 + 2 = 3002.
            const std::size_t at = std::size_t(y0) * ow * c + ch;
            switch (out_dtype) {
            case DType::F32: store_strip<float>(out, strip, n, at); break;
            case DType::U8: store_strip<std::uint8_t>(out, strip, n, at); break;
            case DType::U16: store_strip<std::uint16_t>(out, strip, n, at); break;
            }
        }
    }
    return out;
}

Array enhance(const Array& image, const EnhanceSettings& settings, const std::string& engine_in, DType out_dtype,
              const Progress& progress, const CancelFlag* cancel, TileProgress* resume) {
    const Plan p = plan(settings);
    // Refused before any model is loaded or any progress reported.
    if (!p.runnable()) throw ValueError(problems_text(p));
    const int h = image.height(), w = image.width();
    std::vector<Stage> stages;
    // plan() picks the denoise model only for natural jobs or for scale 1 without sharpen, and the
    // upscale model only outside those cases, so the list holds one stage at most, and none for a
    // job that needs no model.
    if (p.denoise_spec) stages.push_back({"denoise", *p.denoise_spec, _work(*p.denoise_spec, w, h)});
    if (p.upscale_spec) stages.push_back({"upscale", *p.upscale_spec, _work(*p.upscale_spec, w, h)});
    double total = 0;
    for (const auto& s : stages) total += s.work;
    // Keeps the division in `report` defined when the sum is zero.
    if (total == 0) total = 1;

    std::string engine = engine_in;
    double before = 0.0;
    Array current = image;
    for (const auto& stage : stages) {
        const double work = stage.work, start = before;
        tiling::ProgressFn report;
        // `work` and `start` are captured by value because `before` moves on after the stage. The
        // rest is captured by reference, so the callback must not outlive this call. A single
        // stage of work 300 with 1 of 4 tiles done reports 75 / 300 = 0.25.
        if (progress) report = [&, work, start](int done, int count) { progress((start + work * done / count) / total); };
        // Comparing addresses works only because the loop takes its stages by reference; a copy
        // would never match.
        const bool last = &stage == &stages.back();
        tiling::TiledRunner runner(stage.spec, engine);
        const bool is_denoise = std::string(stage.name) == "denoise";
        // Stages that keep the picture's size are blended with their input. An upscale model at
        // scale 1 is asked for a result of the original size, since blend() needs equal shapes.
        if (is_denoise || settings.scale == 1) {
            Array result = runner.run(current, is_denoise ? stage.spec.scale : 1, DType::F32, report, cancel, resume);
            // Clamped, because a strength outside 0 to 1 would push values beyond both the input
            // and the model's result.
            const float strength = float(std::clamp(settings.denoise, 0.0, 1.0));
            // Never written over: the caller's input, and a resume record's own array.
            Array blended = resume ? Array::uninit(result.height(), result.width(), 3, DType::F32) : result;
            blend(current, result, strength, blended);
            current = std::move(blended);
        } else {
            // No blending here: the denoise strength has no effect on an enlarging stage. Only the
            // last stage writes the output type; an earlier one would stay in float so that the
            // next loses no precision.
            current = runner.run(current, settings.scale, last ? out_dtype : DType::F32, report, cancel, resume);
        }
        if (runner.engine != engine) LOG.info("%s went on on the processor", stage.spec.id.c_str());
        // The runner may have changed engines during run(); a following stage starts on the one
        // that worked.
        engine = runner.engine;
        before += work;
    }
    // enlarge() already delivers the output type, so the conversion below is then skipped.
    if (settings.natural_enlarge()) current = enlarge(current, settings.scale, out_dtype);
    // Sent for jobs without a stage as well, which would otherwise report nothing.
    if (progress) progress(1.0);
    if (current.dtype() != out_dtype) current = _convert(current, out_dtype);
    return current;
}

// The number of source pixels enhance_region() adds around its box: the largest margin among the
// default and the planned models. Problems in the plan are not raised here; enhance() does that.
int context(const EnhanceSettings& settings) {
    const Plan p = plan(settings);
    int pad = tiling::PAD;
    if (p.denoise_spec) pad = std::max(pad, tiling::pad_of(*p.denoise_spec));
    if (p.upscale_spec) pad = std::max(pad, tiling::pad_of(*p.upscale_spec));
    return pad;
}

Array resize_area(const Array& rgb, int width, int height, const resample::Area& area) {
    // Written as a negated whole so that a NaN coordinate, for which every comparison is false, is
    // refused too. An area of zero width or height passes.
    if (!(area.x0 >= 0 && area.y0 >= 0 && area.x0 <= area.x1 && area.y0 <= area.y1 && area.x1 <= rgb.width() &&
          area.y1 <= rgb.height()))
        throw ValueError("area outside the picture");
    if (width < 1 || height < 1) throw ValueError("resize to an empty size");
    // The picture goes through 8 bits before the resize, so the float result carries 8-bit steps.
    const Array eight = resample::convert(rgb, DType::U8);
    return resample::unit_from_u8(resample::lanczos_u8(eight, width, height, area));
}

Array enhance_region(const Array& image, const Box& box, const EnhanceSettings& settings, const std::string& engine,
                     const Progress& progress, const CancelFlag* cancel, TileProgress* resume,
                     const std::optional<std::pair<double, double>>& view) {
    const int height = image.height(), width = image.width();
    // Wider sums: a box near INT_MAX must not wrap around into the picture.
    if (box.x < 0 || box.y < 0 || box.w < 1 || box.h < 1 || std::int64_t(box.x) + box.w > width ||
        std::int64_t(box.y) + box.h > height)
        throw ValueError("area (" + std::to_string(box.x) + ", " + std::to_string(box.y) + ", " +
                         std::to_string(box.w) + ", " + std::to_string(box.h) + ") outside the " +
                         std::to_string(width) + " × " + std::to_string(height) + " picture");
    const int pad = context(settings);
    // Near an edge the margin is cut short, so the box does not always start `pad` pixels into the
    // region. With a pad of 24, a box at x = 100 gives x0 = 76 and an offset of 24; one at x = 10
    // gives x0 = 0 and an offset of 10.
    const int x0 = std::max(0, box.x - pad), y0 = std::max(0, box.y - pad);
    const int x1 = std::min(width, box.x + box.w + pad), y1 = std::min(height, box.y + box.h + pad);
    const Array region = copy_region(image, x0, y0, x1, y1);
    const Array result = enhance(region, settings, engine, DType::F32, progress, cancel, resume);
    const int s = settings.scale;
    // Without a view, or when it equals the job's scale, the box is cut out pixel for pixel with
    // no resampling; coordinates are shifted to the region first, then scaled.
    if (!view || (view->first == s && view->second == s))
        return copy_region(result, (box.x - x0) * s, (box.y - y0) * s, (box.x - x0 + box.w) * s,
                           (box.y - y0 + box.h) * s);
    const auto [sx, sy] = *view;
    // Both edges are rounded in the whole picture's view coordinates instead of rounding the
    // width, so neighbouring boxes share an edge without gap or overlap. At sx = 0.5, x = 3 and w
    // = 4 the edges 1.5 and 3.5 become 2 and 4.
    const double c0 = round_half_even(box.x * sx), c1 = round_half_even((box.x + box.w) * sx);
    const double r0 = round_half_even(box.y * sy), r1 = round_half_even((box.y + box.h) * sy);
    // View pixels per result pixel. Dividing by it carries the rounded edges back to the enlarged
    // picture: with s = 2 the ratio is 0.25, and the edges 2 and 4 become 8 and 16, from which x0
    // * s is then taken off.
    const double rx = sx / s, ry = sy / s;
    // A file edge can map a hair beyond the result in floating point; that is still its edge.
    resample::Area area{clamp_edge(c0 / rx - x0 * s, result.width()), clamp_edge(r0 / ry - y0 * s, result.height()),
                        clamp_edge(c1 / rx - x0 * s, result.width()), clamp_edge(r1 / ry - y0 * s, result.height())};
    // A narrow box can round to nothing: x = 4 and w = 1 at sx = 0.25 give 1 and 1, so at least
    // one pixel is asked for.
    return resize_area(result, std::max(1, int(c1 - c0)), std::max(1, int(r1 - r0)), area);
}

}  // namespace brisora::pipeline

std::size_t std::hash<brisora::pipeline::EnhanceSettings>::operator()(
    const brisora::pipeline::EnhanceSettings& s) const noexcept {
    // A field hashed here must also count in the settings' equality, or equal settings could get
    // different hashes. Leaving a field out would only cause more collisions.
    std::size_t h = std::hash<double>()(s.denoise);
    // The shifted copies of `h` make the result depend on the order of the fields; with a plain
    // xor, equal values in two fields would cancel out.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<int>()(s.scale));
    mix(std::hash<std::string>()(s.quality));
    mix(std::hash<std::string>()(s.scratch_strength));
    // Each flag has a bit of its own, so different combinations give different numbers: sharpen
    // with scratches is 1 + 4 = 5.
    mix((std::size_t(s.sharpen) << 0) | (std::size_t(s.natural) << 1) | (std::size_t(s.scratches) << 2) |
        (std::size_t(s.colorize) << 3) | (std::size_t(s.video) << 4) | (std::size_t(s.deflicker) << 5) |
        (std::size_t(s.smooth) << 6) | (std::size_t(s.cropped) << 7));
    return h;
}
