// Video job settings and sizes, and the work that turns a window of frames into one output frame.
#include "engine/video.h"

// standard library
#include <algorithm>

// ours
#include "engine/resample.h"
#include "engine/session.h"

namespace brisora::video {

// ---- settings and sizes ------------------------------------------------------------

EnhanceSettings settings_for(const EnhanceSettings& settings) {
    EnhanceSettings s = settings;
    s.video = true;
    s.quality = QUALITY;
    s.scratches = false;
    s.natural = false;
    return s;
}

// Both sides shrink by one factor, so the shape is kept, and the factor never exceeds 1. A 1920 ×
// 1080 video at scale 4 wants 7680 × 4320, gets factor 0.5 and comes out at 3840 × 2160; a
// portrait picture has the two limits swapped.
std::pair<int, int> output_size(int width, int height, int scale) {
    const double w = double(width) * scale, h = double(height) * scale;
    const auto [big, small] = MAX_OUTPUT;
    const double lw = w >= h ? big : small, lh = w >= h ? small : big;
    const double factor = std::min({1.0, lw / w, lh / h});
    // Rounds down, so a fitted side cannot pass its limit again: 853 becomes 852.
    auto even = [](double v) { return std::max(2, (int(v) / 2) * 2); };
    return {even(w * factor), even(h * factor)};
}

int radius(const EnhanceSettings& settings) { return settings.deflicker ? STEADY_RADIUS : 2; }

// Shared by _models_used and enhance_frame, so the models listed follow the same condition as the
// work done.
bool _enlarges(const EnhanceSettings& settings) {
    return settings.scale > 1 || (settings.sharpen && settings.denoise > 0);
}

std::vector<std::string> _models_used(const EnhanceSettings& settings) {
    std::vector<std::string> ids;
    if (settings.video_denoise()) ids.push_back(models::role_model_id(models::DENOISE_VIDEO, QUALITY));
    if (settings.colorize) ids.push_back(models::role_model_id(models::COLORIZE, QUALITY));
    if (_enlarges(settings)) {
        const pipeline::Plan plan = pipeline::plan(settings);
        if (plan.upscale_spec) ids.push_back(plan.upscale_spec->id);
    }
    if (settings.smooth) ids.push_back(models::role_model_id(models::INTERPOLATE, QUALITY));
    return ids;
}

// Asked again at each call, so a card failure during one frame sends later calls to the processor.
std::string _engine(const std::string& engine) { return session::gpu_broken() ? session::ENGINE_CPU : engine; }

// ---- one frame -----------------------------------------------------------------------

namespace {

Array unit_middle(const Window& window) { return resample::unit_from_u8(window[window.size() / 2]); }

void apply_gain(Array& frame, double gain) {
    const float g = float(gain);
    float* d = frame.data<float>();
    parallel_for(frame.height(), [&](int y0, int y1) {
        const std::size_t lo = std::size_t(y0) * frame.row_values(), hi = std::size_t(y1) * frame.row_values();
        // The clamp holds bright pixels at 1 (0.9 × 1.25 = 1.125) and brings in values that noise
        // removal left outside 0..1.
        for (std::size_t i = lo; i < hi; ++i) d[i] = std::clamp(d[i] * g, 0.0f, 1.0f);
    });
}

}  // namespace

Array prepare(const Window& window, const EnhanceSettings& settings, const std::string& engine, Denoiser* denoiser,
              Colourer* colourer, const CancelFlag* cancel, const StageFn& stage) {
    if (window.empty() || window.size() % 2 == 0) throw ValueError("a window of frames must hold an odd number");
    // One runner for whatever this call has to make itself.
    std::optional<_Runner> own_runner;
    // Built on first use, so a call given the helpers it needs creates no runner. It is declared
    // outside the blocks below because a Denoiser or Colourer made there keeps a reference to it.
    auto runner = [&]() -> _Runner& {
        if (!own_runner) own_runner.emplace(_engine(engine));
        return *own_runner;
    };
    const std::size_t c = window.size() / 2;

    Array frame;
    if (settings.video_denoise()) {
        if (stage) stage(STEP_DENOISE);
        if (c < 2) throw ValueError("noise removal needs a window of at least five frames");
        // With steadying the window holds 15 frames, so c = 7 and frames 5 to 9 are taken.
        const Window five(window.begin() + std::ptrdiff_t(c - 2), window.begin() + std::ptrdiff_t(c + 3));
        std::optional<Denoiser> own;
        if (!denoiser) denoiser = &own.emplace(runner());
        frame = denoiser->run(five, settings.denoise, cancel);
    } else {
        frame = unit_middle(window);
    }
    // The gain is measured on the untouched 8-bit window and applied before colouring, so the
    // colour model gets the steadied frame.
    if (settings.deflicker) apply_gain(frame, steady_gain(window));
    if (settings.colorize) {
        if (stage) stage(STEP_COLOUR);
        std::optional<Colourer> own;
        // Carrying is off because this Colourer lives for one frame and has no later one to pass
        // colour to.
        if (!colourer) colourer = &own.emplace(runner(), false);
        frame = colourer->run(frame, cancel);
    }
    return frame;
}

Frame enhance_frame(const Array& rgb, const EnhanceSettings& settings, const std::string& engine,
                    std::pair<int, int> out_size, const CancelFlag* cancel) {
    Array frame = rgb;
    // Kept in float so that rounding to 8 bits happens once, after any resize.
    if (_enlarges(settings)) frame = pipeline::enhance(frame, settings, _engine(engine), DType::F32, {}, cancel);
    const int w = frame.width(), h = frame.height();
    // Sizes can differ even at scale 1, as when an odd side was made even; the box spans the whole
    // frame, so nothing is cropped.
    if (std::make_pair(w, h) != out_size)
        frame = pipeline::resize_area(frame, out_size.first, out_size.second, {0.0, 0.0, double(w), double(h)});
    return resample::convert(frame, DType::U8);
}

}  // namespace brisora::video
