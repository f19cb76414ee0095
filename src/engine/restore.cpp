// Old-photo restoration: the single-model runner, the colouring and the restoration's steps.
#include "engine/restore.h"

// standard library
#include <algorithm>
#include <cmath>
#include <mutex>

// ours
#include "engine/colour.h"
#include "engine/resample.h"
#include "foundation/logging_setup.h"

namespace brisora::restore {
namespace {

const logging::Logger LOG("engine.restore");

// One attempt on one engine: fetches the session for this model, engine and shape and asks it for
// "output" alone. A missing or empty result becomes a RuntimeError naming the model, so callers
// need not test for it.
session::Tensor run_once(const models::ModelSpec& spec, const std::string& engine,
                         const std::vector<session::NamedTensor>& feeds, session::Tile shape) {
    session::SessionPtr s = session::get_session(spec, engine, shape);
    std::vector<session::Tensor> outs = s->run(feeds, {"output"});
    if (outs.empty() || outs[0].empty()) throw RuntimeError("model '" + spec.id + "' gave no output");
    return std::move(outs[0]);
}

}  // namespace

// ---- runner -------------------------------------------------------------------------

session::Tensor _Runner::run(const models::ModelSpec& spec, const std::vector<session::NamedTensor>& feeds,
                             session::Tile shape, const CancelFlag* cancel) {
    // Held until the helper below returns, so runs that go through here take turns.
    std::lock_guard<std::mutex> guard(session::run_lock);
    // Checked under the lock, so a job stopped while it waited starts no model.
    if (cancel && cancel->load()) throw Cancelled();
    // The engine comes in as the lambda's argument, not from the member, so the helper can repeat
    // the same run on another engine.
    return session::run_with_card_fallback(
        spec.id, engine, [&](const std::string& on) { return run_once(spec, on, feeds, shape); }, LOG);
}

models::ModelSpec _spec(const char* kind) {
    // Asks for standard quality alone; a role with no model ends in an exception, so callers
    // always get a usable spec.
    std::optional<models::ModelSpec> spec = models::for_role(kind, models::QUALITY_STANDARD);
    if (!spec) throw RuntimeError(NO_RESTORE_MODEL);
    return *spec;
}

// ---- colouring ------------------------------------------------------------------------

Array _colour_guess(Array& grey, _Runner& runner, const models::ModelSpec& spec, const CancelFlag* cancel) {
    const int size = spec.tile;
    if (grey.height() != size || grey.width() != size || grey.channels() != 1 || grey.dtype() != DType::F32)
        throw ValueError("the colour model takes a square grey picture of its own size");
    // One float channel stored row by row already has the {1, 1, size, size} layout, so the pixels
    // need no reordering.
    const session::Tensor out = runner.run(
        spec, {{"input", session::Tensor::view(grey.data<float>(), {1, 1, size, size})}}, size, cancel);
    const auto& s = out.shape();
    // More than two channels are accepted, as only the first two planes are read below.
    if (s.size() != 4 || s[0] < 1 || s[1] < 2 || s[2] != size || s[3] != size)
        throw RuntimeError("model '" + spec.id + "' gave an output of the wrong shape");
    // Channels first to last: size × size × (a*, b*).
    const std::size_t plane = std::size_t(size) * std::size_t(size);
    // The output holds one whole plane after the other, while Array keeps a pixel's channels
    // together. With size 4, plane is 16, and pixel 3 reads values 3 and 19 and writes values 6
    // and 7.
    Array ab = Array::uninit(size, size, 2, DType::F32);
    float* d = ab.data<float>();
    for (std::size_t i = 0; i < plane; ++i) {
        d[2 * i] = out.data()[i];
        d[2 * i + 1] = out.data()[plane + i];
    }
    return ab;
}

std::pair<Array, Array> _ab_planes(const Array& ab, int height, int width) {
    // bilinear takes height before width, unlike the Lanczos functions and resize.
    const Array full = resample::bilinear(ab, height, width);
    Array a = Array::uninit(height, width, 1, DType::F32), b = Array::uninit(height, width, 1, DType::F32);
    const float* f = full.data<float>();
    float* pa = a.data<float>();
    float* pb = b.data<float>();
    parallel_for(height, [&](int y0, int y1) {
        // Widening y0 and y1 before multiplying keeps the pixel index out of int range limits on
        // large pictures.
        for (std::size_t i = std::size_t(y0) * width; i < std::size_t(y1) * width; ++i) {
            pa[i] = f[2 * i];
            pb[i] = f[2 * i + 1];
        }
    });
    return {a, b};
}

Array colorize(const Array& rgb, _Runner& runner, const CancelFlag* cancel) {
    const models::ModelSpec spec = _spec(models::COLORIZE);
    // Lightness stays at full size and goes into the result directly; only the colour passes
    // through the model's small square, so its coarseness does not blur the detail.
    const Array L = colour::lightness(rgb);
    // The picture is squeezed to a square whatever its proportions, and _ab_planes stretches the
    // colour back by the same factors.
    Array small = resample::bilinear(colour::grey_of(L), spec.tile, spec.tile);
    const auto [a, b] = _ab_planes(_colour_guess(small, runner, spec, cancel), rgb.height(), rgb.width());
    return colour::from_lab(L, a, b);
}

// ---- the restoration -------------------------------------------------------------------

double threshold_for(const std::string& strength) {
    // An unknown strength is not an error: it falls through to SCRATCH_THRESHOLD.
    for (const auto& [name, value] : THRESHOLDS)
        if (strength == name) return value;
    return SCRATCH_THRESHOLD;
}

bool needed(const pipeline::EnhanceSettings& settings) { return settings.scratches || settings.colorize; }

std::pair<Array, std::string> restore(const Array& rgb, const pipeline::EnhanceSettings& settings,
                                      const std::string& engine, const Progress& progress,
                                      const CancelFlag* cancel, const StageFn& stage) {
    if (rgb.dtype() != DType::F32 || rgb.channels() != 3)
        throw ValueError("restoration of a picture that is not H x W x 3 float");
    // One runner serves the scratch steps and the colouring, and its engine member is what the
    // caller gets back at the end.
    _Runner runner(engine);
    Array current = rgb;
    double done = 0.0;
    // Scratches go first, so the colouring sees the filled picture.
    if (settings.scratches) {
        if (stage) stage(STEP_SCRATCHES);
        const Array probability = scratch_probability(current, runner, cancel);
        done += _DETECT;
        if (progress) progress(done);
        // The mask is made at the picture's size, while the last argument is the shorter side of
        // the probability map, which has a size of its own.
        const Array mask = scratch_mask(probability, current.height(), current.width(),
                                        threshold_for(settings.scratch_strength),
                                        std::min(probability.height(), probability.width()));
        Progress step;
        // Maps the fill's own 0..1 onto its share of the whole: f = 0.5 reports _DETECT plus half
        // of _FILL. done is copied because it changes later; progress is held by reference, so
        // step must not outlive this call.
        if (progress) step = [&progress, base = done](double f) { progress(base + _FILL * f); };
        current = fill(current, mask, runner, step, cancel);
        done += _FILL;
    }
    if (settings.colorize) {
        if (stage) stage(STEP_COLOUR);
        current = colorize(current, runner, cancel);
    }
    // Reported even when both steps are off, in which case the input picture comes back unchanged.
    if (progress) progress(1.0);
    return {current, runner.engine};
}

}  // namespace brisora::restore
