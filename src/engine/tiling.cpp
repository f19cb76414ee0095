// The tiled model runner: mirrored windows cut straight from the picture, one inference each, cores stored in place.
#include "engine/tiling.h"

// standard library
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// ours
#include "engine/resample.h"
#include "engine/session.h"
#include "foundation/logging_setup.h"

namespace brisora::tiling {
namespace {

const logging::Logger LOG("engine.tiling");

using TileSet = std::set<std::pair<int, int>>;

// ---- small pure helpers ----------------------------------------------------

/// Position `i` of a run of `n` samples under the mirror rule: the edge sample repeated once,
/// the extension periodic with period 2n (… c b a | a b c | c b a a b c …).
inline int mirror(int i, int n) {
    const int period = 2 * n;
    int m = i % period;
    if (m < 0) m += period;
    return m < n ? m : period - 1 - m;
}

/// Source indices along one axis of a window: the core [o, o + c) grown by the context p,
/// then extended to the tile edge t by mirroring the window itself; n is the picture's length.
void window_axis(std::vector<int>& index, int o, int c, int p, int t, int n) {
    const int len = c + 2 * p;
    for (int i = 0; i < t; ++i) index[i] = mirror(o - p + mirror(i, len), n);
}

/// Clipped to 0..1; not-a-number becomes 0, so every stored value is defined.
inline float clip01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

template <typename T> inline T to_out(float v);
template <> inline std::uint8_t to_out<std::uint8_t>(float v) { return std::uint8_t(v * 255.0f + 0.5f); }
template <> inline std::uint16_t to_out<std::uint16_t>(float v) { return std::uint16_t(v * 65535.0f + 0.5f); }
template <> inline float to_out<float>(float v) { return v; }

// ---- the per-tile work -----------------------------------------------------------

/// The window as 1 × 3 × t × t planes (R, G, B), cut through the index tables.
void cut_window(const Array& image, const std::vector<int>& rows, const std::vector<int>& cols, float* planes,
                int t) {
    const std::size_t plane = std::size_t(t) * t;
    for (int y = 0; y < t; ++y) {
        const float* src = image.row<float>(rows[y]);
        float* r = planes + std::size_t(y) * t;
        float* g = r + plane;
        float* b = g + plane;
        for (int x = 0; x < t; ++x) {
            const float* px = src + 3 * std::size_t(cols[x]);
            r[x] = px[0];
            g[x] = px[1];
            b[x] = px[2];
        }
    }
}

/// Stores the core of a planar result (side × side per channel, core from `off`) into `out`.
template <typename T>
void store_planar(const float* planes, int side, int off, int rows_n, int cols_n, Array& out, int oy, int ox) {
    const std::size_t plane = std::size_t(side) * side;
    for (int y = 0; y < rows_n; ++y) {
        const float* r = planes + std::size_t(off + y) * side + off;
        const float* g = r + plane;
        const float* b = g + plane;
        T* dst = out.row<T>(oy + y) + 3 * std::size_t(ox);
        for (int x = 0; x < cols_n; ++x) {
            dst[3 * x] = to_out<T>(clip01(r[x]));
            dst[3 * x + 1] = to_out<T>(clip01(g[x]));
            dst[3 * x + 2] = to_out<T>(clip01(b[x]));
        }
    }
}

/// Stores the core of an interleaved float result (core from `off`) into `out`.
template <typename T>
void store_interleaved(const Array& tile, int off, int rows_n, int cols_n, Array& out, int oy, int ox) {
    for (int y = 0; y < rows_n; ++y) {
        const float* src = tile.row<float>(off + y) + 3 * std::size_t(off);
        T* dst = out.row<T>(oy + y) + 3 * std::size_t(ox);
        for (int x = 0; x < 3 * cols_n; ++x) dst[x] = to_out<T>(clip01(src[x]));
    }
}

void store_core(const float* planes, const Array* resized, int side, int off, int rows_n, int cols_n, Array& out,
                int oy, int ox) {
    switch (out.dtype()) {
        case DType::U8:
            if (resized) return store_interleaved<std::uint8_t>(*resized, off, rows_n, cols_n, out, oy, ox);
            return store_planar<std::uint8_t>(planes, side, off, rows_n, cols_n, out, oy, ox);
        case DType::U16:
            if (resized) return store_interleaved<std::uint16_t>(*resized, off, rows_n, cols_n, out, oy, ox);
            return store_planar<std::uint16_t>(planes, side, off, rows_n, cols_n, out, oy, ox);
        case DType::F32:
            if (resized) return store_interleaved<float>(*resized, off, rows_n, cols_n, out, oy, ox);
            return store_planar<float>(planes, side, off, rows_n, cols_n, out, oy, ox);
    }
}

/// The planar result as H × W × 3, clipped (the step before a resize).
void from_nchw(const float* planes, int side, Array& rgb) {
    const std::size_t plane = std::size_t(side) * side;
    float* dst = rgb.data<float>();
    for (std::size_t i = 0; i < plane; ++i) {
        dst[3 * i] = clip01(planes[i]);
        dst[3 * i + 1] = clip01(planes[plane + i]);
        dst[3 * i + 2] = clip01(planes[2 * plane + i]);
    }
}

/// One run of the session; the output must be 1 × 3 × side × side.
session::Tensor run_model(const models::ModelSpec& spec, const std::string& engine, float* input, int t) {
    session::SessionPtr s = session::get_session(spec, engine);
    std::vector<session::Tensor> outs = s->run({{"input", session::Tensor::view(input, {1, 3, t, t})}}, {"output"});
    const std::int64_t side = std::int64_t(t) * spec.scale;
    if (outs.empty() || outs[0].shape() != std::vector<std::int64_t>{1, 3, side, side}) {
        std::string got;
        if (!outs.empty())
            for (auto d : outs[0].shape()) got += (got.empty() ? "" : "x") + std::to_string(d);
        throw RuntimeError("model '" + spec.id + "' gave an output of " + got + " instead of 1x3x" +
                           std::to_string(side) + "x" + std::to_string(side));
    }
    return std::move(outs[0]);
}

/// One window through the model, with the card-failure rule; run_lock is held by the caller.
session::Tensor infer(const models::ModelSpec& spec, std::string& engine, float* input, int t) {
    return session::run_with_card_fallback(
        spec.id, engine, [&](const std::string& on) { return run_model(spec, on, input, t); }, LOG);
}

}  // namespace

// ---- public entry points ------------------------------------------------------

int pad_of(const models::ModelSpec& spec) { return std::max(PAD, spec.pad); }

std::size_t TileProgress::nbytes() {
    std::lock_guard<std::mutex> guard(lock);
    return out.empty() ? 0 : out.byte_size();
}

TiledRunner::TiledRunner(models::ModelSpec spec_, std::string engine_)
    : spec(std::move(spec_)), engine(std::move(engine_)), _pad(pad_of(spec)), _core(spec.tile - 2 * _pad) {
    if (_core <= 0)
        throw ValueError("model '" + spec.id + "' cannot be tiled: its tile edge " + std::to_string(spec.tile) +
                         " leaves no core around a context of " + std::to_string(_pad));
    if (spec.scale < 1) throw ValueError("model '" + spec.id + "' has no valid scale");
}

int TiledRunner::tile_count(int width, int height) const {
    return ((width + _core - 1) / _core) * ((height + _core - 1) / _core);
}

Array TiledRunner::run(const Array& image, int out_scale, DType out_dtype, const ProgressFn& progress,
                       const CancelFlag* cancel, TileProgress* resume) {
    const int ms = spec.scale;
    const int s = out_scale == 0 ? ms : out_scale;
    if (s > ms) throw ValueError(spec.id + " cannot produce " + std::to_string(s) + "x");
    if (s < 0) throw ValueError("output scale " + std::to_string(s) + " is not positive");
    if (image.empty() || image.channels() != 3 || image.dtype() != DType::F32)
        throw ValueError("the picture to run " + spec.id + " over must be height x width x 3 float");
    if (std::int64_t(image.height()) * s > INT32_MAX || std::int64_t(image.width()) * s > INT32_MAX)
        throw ValueError("the result of " + spec.id + " would be too large");
    if (engine != session::ENGINE_GPU) engine = session::ENGINE_CPU;

    const int h = image.height(), w = image.width();
    const int t = spec.tile, p = _pad, core = _core;
    const int total = tile_count(w, h);

    Array out;
    std::shared_ptr<TileSet> done_set;
    if (resume) {
        const TileKey key{spec.id, s, h, w, out_dtype};
        std::lock_guard<std::mutex> guard(resume->lock);
        if (!resume->key || *resume->key != key) {
            resume->key = key;
            resume->out = Array::uninit(h * s, w * s, 3, out_dtype);
            resume->done = std::make_shared<TileSet>();
        }
        out = resume->out;
        done_set = resume->done;
        resume->total = total;
    } else {
        out = Array::uninit(h * s, w * s, 3, out_dtype);
    }

    int done = 0;
    if (done_set) {
        std::lock_guard<std::mutex> guard(resume->lock);
        done = int(done_set->size());
    }
    if (done > 0 && progress) progress(done, total);
    LOG.info("%s over %dx%d at %dx: tile %d, context %d, %d tiles (%d made), on %s", spec.id.c_str(), w, h, s, t, p,
             total, done, engine.c_str());

    // Scratch reused by every tile: the window's planes, its index tables and the resized result.
    std::vector<float> input(std::size_t(3) * t * t);
    std::vector<int> rows(t), cols(t);
    const int side = t * ms;
    Array rgb, resized;
    if (s != ms) rgb = Array::uninit(side, side, 3, DType::F32);

    for (int y0 = 0; y0 < h; y0 += core) {
        for (int x0 = 0; x0 < w; x0 += core) {
            if (done_set) {
                std::lock_guard<std::mutex> guard(resume->lock);
                if (done_set->count({y0, x0})) continue;
            }
            if (cancel && cancel->load()) throw Cancelled();
            const int ch = std::min(core, h - y0), cw = std::min(core, w - x0);
            window_axis(rows, y0, ch, p, t, h);
            window_axis(cols, x0, cw, p, t, w);
            cut_window(image, rows, cols, input.data(), t);

            session::Tensor result;
            {
                std::lock_guard<std::mutex> run(session::run_lock);
                if (cancel && cancel->load()) throw Cancelled();
                result = infer(spec, engine, input.data(), t);
            }

            const Array* scaled = nullptr;
            if (s != ms) {
                from_nchw(result.data(), side, rgb);
                resized = resample::lanczos_f32(rgb, t * s, t * s, std::nullopt, true);
                scaled = &resized;
            }
            if (done_set) {
                std::lock_guard<std::mutex> guard(resume->lock);
                store_core(result.data(), scaled, side, p * s, ch * s, cw * s, out, y0 * s, x0 * s);
                done_set->insert({y0, x0});
            } else {
                store_core(result.data(), scaled, side, p * s, ch * s, cw * s, out, y0 * s, x0 * s);
            }
            ++done;
            if (progress) progress(done, total);
        }
    }
    return out;
}

}  // namespace brisora::tiling
