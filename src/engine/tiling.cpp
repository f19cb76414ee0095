// The tiled model runner: mirrored windows cut straight from the picture, one inference each, cores stored in place.
#include "engine/tiling.h"

// standard library
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// ours
#include "engine/memory.h"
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

/// The window as 1 × 3 × th × tw planes (R, G, B), cut through the index tables.
void cut_window(const Array& image, const std::vector<int>& rows, const std::vector<int>& cols, float* planes) {
    const int th = int(rows.size()), tw = int(cols.size());
    const std::size_t plane = std::size_t(th) * tw;
    for (int y = 0; y < th; ++y) {
        const float* src = image.row<float>(rows[y]);
        float* r = planes + std::size_t(y) * tw;
        float* g = r + plane;
        float* b = g + plane;
        for (int x = 0; x < tw; ++x) {
            const float* px = src + 3 * std::size_t(cols[x]);
            r[x] = px[0];
            g[x] = px[1];
            b[x] = px[2];
        }
    }
}

/// Stores the core of a planar result (side_h × side_w per channel, core from `off`) into `out`.
template <typename T>
void store_planar(const float* planes, int side_h, int side_w, int off, int rows_n, int cols_n, Array& out, int oy,
                  int ox) {
    const std::size_t plane = std::size_t(side_h) * side_w;
    for (int y = 0; y < rows_n; ++y) {
        const float* r = planes + std::size_t(off + y) * side_w + off;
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

void store_core(const float* planes, const Array* resized, int side_h, int side_w, int off, int rows_n, int cols_n,
                Array& out, int oy, int ox) {
    switch (out.dtype()) {
        case DType::U8:
            if (resized) return store_interleaved<std::uint8_t>(*resized, off, rows_n, cols_n, out, oy, ox);
            return store_planar<std::uint8_t>(planes, side_h, side_w, off, rows_n, cols_n, out, oy, ox);
        case DType::U16:
            if (resized) return store_interleaved<std::uint16_t>(*resized, off, rows_n, cols_n, out, oy, ox);
            return store_planar<std::uint16_t>(planes, side_h, side_w, off, rows_n, cols_n, out, oy, ox);
        case DType::F32:
            if (resized) return store_interleaved<float>(*resized, off, rows_n, cols_n, out, oy, ox);
            return store_planar<float>(planes, side_h, side_w, off, rows_n, cols_n, out, oy, ox);
    }
}

/// The planar result as H × W × 3 (the size of `rgb`), clipped (the step before a resize).
void from_nchw(const float* planes, Array& rgb) {
    const std::size_t plane = rgb.pixel_count();
    float* dst = rgb.data<float>();
    for (std::size_t i = 0; i < plane; ++i) {
        dst[3 * i] = clip01(planes[i]);
        dst[3 * i + 1] = clip01(planes[plane + i]);
        dst[3 * i + 2] = clip01(planes[2 * plane + i]);
    }
}

/// The session size of a grid's windows: the catalogue's edge itself when they are its square.
session::Tile session_tile(const models::ModelSpec& spec, const TileGrid& g) {
    if (g.tile_h == spec.tile && g.tile_w == spec.tile) return {};
    return session::Tile(g.tile_h, g.tile_w);
}

/// One run of the session; the output must be 1 × 3 × (tile_h · scale) × (tile_w · scale).
session::Tensor run_model(const models::ModelSpec& spec, const std::string& engine, float* input, const TileGrid& g,
                          session::Footprint footprint) {
    session::SessionPtr s = session::get_session(spec, engine, session_tile(spec, g), footprint);
    std::vector<session::Tensor> outs =
        s->run({{"input", session::Tensor::view(input, {1, 3, g.tile_h, g.tile_w})}}, {"output"});
    const std::int64_t side_h = std::int64_t(g.tile_h) * spec.scale, side_w = std::int64_t(g.tile_w) * spec.scale;
    if (outs.empty() || outs[0].shape() != std::vector<std::int64_t>{1, 3, side_h, side_w}) {
        std::string got;
        if (!outs.empty())
            for (auto d : outs[0].shape()) got += (got.empty() ? "" : "x") + std::to_string(d);
        throw RuntimeError("model '" + spec.id + "' gave an output of " + got + " instead of 1x3x" +
                           std::to_string(side_h) + "x" + std::to_string(side_w));
    }
    return std::move(outs[0]);
}

/// One window through the model, with the card-failure rule; run_lock is held by the caller.
session::Tensor infer(const models::ModelSpec& spec, std::string& engine, float* input, const TileGrid& g,
                      session::Footprint footprint) {
    return session::run_with_card_fallback(
        spec.id, engine, [&](const std::string& on) { return run_model(spec, on, input, g, footprint); }, LOG);
}

int split(int n, int core) { return (n + core - 1) / core; }

}  // namespace

// ---- public entry points ------------------------------------------------------

int pad_of(const models::ModelSpec& spec) { return std::max(PAD, spec.pad); }

TileGrid plan_grid(const models::ModelSpec& spec, const std::string& engine, int width, int height,
                   std::int64_t max_pixels) {
    const int p = pad_of(spec);
    if (engine == session::ENGINE_GPU || spec.fixed_shape) {
        // The card compiles its graph once for the catalogue's tile; a fixed-shape file takes no other.
        const int core = spec.tile - 2 * p;
        return {spec.tile, spec.tile, core, core, split(height, core), split(width, core)};
    }
    max_pixels = std::max<std::int64_t>(max_pixels, std::int64_t(4 * p) * (4 * p));
    // Each column count gives its widest core, and the budget then the tallest; equal cores keep
    // the mirrored filler of a last narrow tile small.
    TileGrid best;
    for (int cols = 1; cols <= width; ++cols) {
        const int core_w = split(width, cols);
        if (split(width, core_w) != cols) continue;  // the same cut as fewer columns
        const int tile_w = core_w + 2 * p;
        const std::int64_t tallest = max_pixels / tile_w - 2 * p;
        if (tallest < 1) continue;
        const int core_h = split(height, split(height, int(std::min<std::int64_t>(tallest, height))));
        const TileGrid g{core_h + 2 * p, tile_w, core_h, core_w, split(height, core_h), cols};
        if (best.count() == 0 || g.pixels() < best.pixels() || (g.pixels() == best.pixels() && g.count() < best.count()))
            best = g;
    }
    return best;
}

std::size_t TileProgress::nbytes() {
    std::lock_guard<std::mutex> guard(lock);
    return out.empty() ? 0 : out.byte_size();
}

TiledRunner::TiledRunner(models::ModelSpec spec_, std::string engine_, std::int64_t budget_bytes)
    : spec(std::move(spec_)), engine(std::move(engine_)), _pad(pad_of(spec)),
      _budget_bytes(budget_bytes) {
    if (spec.tile - 2 * _pad <= 0)
        throw ValueError("model '" + spec.id + "' cannot be tiled: its tile edge " + std::to_string(spec.tile) +
                         " leaves no core around a context of " + std::to_string(_pad));
    if (spec.scale < 1) throw ValueError("model '" + spec.id + "' has no valid scale");
}

TileGrid TiledRunner::grid(int width, int height) const {
    const std::int64_t budget = _budget_bytes > 0 ? _budget_bytes : memory::tile_budget_bytes(spec, width, height);
    return plan_grid(spec, session::normalise_engine(engine), width, height, memory::tile_pixels(spec, budget));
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
    // The run's block kept between windows goes back when the picture is done, or given up.
    const OnExit give_back([] { session::give_back_kept_blocks(); });

    const int h = image.height(), w = image.width();
    const TileGrid g = grid(w, h);
    const int p = _pad, total = g.count();

    Array out;
    std::shared_ptr<TileSet> done_set;
    if (resume) {
        const TileKey key{spec.id, s, h, w, out_dtype};
        std::lock_guard<std::mutex> guard(resume->lock);
        if (!resume->key || *resume->key != key) {
            resume->key = key;
            resume->out = Array::uninit(h * s, w * s, 3, out_dtype);
            resume->done = std::make_shared<TileSet>();
        } else if (resume->grid != g) {
            // Cores cut another way (the engine changed) do not partition the picture with these.
            resume->done = std::make_shared<TileSet>();
        }
        resume->grid = g;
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
    // Asked for the processor's footprint: a run that moves there from the card frees as it would have.
    const session::Footprint footprint = memory::session_footprint(spec, session::ENGINE_CPU, w, h);
    LOG.info("%s over %dx%d at %dx: tile %dx%d, context %d, %d tiles (%d made), on %s%s", spec.id.c_str(), w, h, s,
             g.tile_w, g.tile_h, p, total, done, engine.c_str(),
             footprint == session::Footprint::LEAN && engine == session::ENGINE_CPU ? ", lean" : "");

    // Scratch reused by every tile: the window's planes, its index tables and the resized result.
    std::vector<float> input(std::size_t(3) * g.tile_h * g.tile_w);
    std::vector<int> rows(g.tile_h), cols(g.tile_w);
    const int side_h = g.tile_h * ms, side_w = g.tile_w * ms;
    Array rgb, resized;
    if (s != ms) rgb = Array::uninit(side_h, side_w, 3, DType::F32);

    for (int y0 = 0; y0 < h; y0 += g.core_h) {
        for (int x0 = 0; x0 < w; x0 += g.core_w) {
            if (done_set) {
                std::lock_guard<std::mutex> guard(resume->lock);
                if (done_set->count({y0, x0})) continue;
            }
            if (cancel && cancel->load()) throw Cancelled();
            const int ch = std::min(g.core_h, h - y0), cw = std::min(g.core_w, w - x0);
            window_axis(rows, y0, ch, p, g.tile_h, h);
            window_axis(cols, x0, cw, p, g.tile_w, w);
            cut_window(image, rows, cols, input.data());

            session::Tensor result;
            {
                std::lock_guard<std::mutex> run(session::run_lock);
                if (cancel && cancel->load()) throw Cancelled();
                result = infer(spec, engine, input.data(), g, footprint);
            }

            const Array* scaled = nullptr;
            if (s != ms) {
                from_nchw(result.data(), rgb);
                resized = resample::lanczos_f32(rgb, g.tile_w * s, g.tile_h * s, std::nullopt, true);
                scaled = &resized;
            }
            if (done_set) {
                std::lock_guard<std::mutex> guard(resume->lock);
                store_core(result.data(), scaled, side_h, side_w, p * s, ch * s, cw * s, out, y0 * s, x0 * s);
                done_set->insert({y0, x0});
            } else {
                store_core(result.data(), scaled, side_h, side_w, p * s, ch * s, cw * s, out, y0 * s, x0 * s);
            }
            ++done;
            if (progress) progress(done, total);
        }
    }
    return out;
}

}  // namespace brisora::tiling
