// Video noise removal: FastDVDnet cleans the middle of five frames, whole or in tiles of one shape.
#include "engine/video.h"

// standard library
#include <algorithm>
#include <cmath>
#include <limits>

// ours
#include "engine/session.h"

namespace brisora::video {
namespace {

constexpr int FRAMES = 5;
constexpr int PLANES = 3 * FRAMES;

int up4(long long v) { return int((v + 3) / 4 * 4); }
long long ceil_div(long long a, long long b) { return (a + b - 1) / b; }

// Half-sample symmetric mirroring (… c b a | a b c …) with period 2n, so a border wider than the
// frame keeps reflecting instead of reading outside it.
int reflect(long long i, int n) {
    const long long period = 2LL * n;
    long long m = i % period;
    if (m < 0) m += period;
    return int(m < n ? m : period - 1 - m);
}

}  // namespace

double noise_level(double strength) {
    // NaN strength tells the model no noise rather than an undefined level.
    if (!(strength > 0.0)) return 0.0;
    return std::min(strength, 1.0) * _NOISE_FULL;
}

Grid denoise_grid(int height, int width) {
    const int uh = up4(height), uw = up4(width);
    if (std::int64_t(uh) * uw <= DENOISE_BUDGET) return {1, 1, uh, uw};
    auto tile = [&](int rows, int cols) {
        return Grid{rows, cols, up4(ceil_div(height, rows) + 2 * DENOISE_PAD),
                    up4(ceil_div(width, cols) + 2 * DENOISE_PAD)};
    };
    std::optional<Grid> best;
    long long best_cost = std::numeric_limits<long long>::max();
    for (int rows = 1; rows <= 8; ++rows)
        for (int cols = 1; cols <= 8; ++cols) {
            const Grid g = tile(rows, cols);
            if (std::int64_t(g.th) * g.tw > DENOISE_BUDGET) continue;
            const long long cost = (long long)rows * cols * g.th * g.tw;
            if (cost < best_cost) {
                best_cost = cost;
                best = g;
            }
        }
    return best ? *best : tile(8, 8);
}

Denoiser::Denoiser(_Runner& runner) : runner(runner) {
    std::optional<models::ModelSpec> found = models::for_role(models::DENOISE_VIDEO, QUALITY);
    if (!found) throw ValueError(NO_DENOISE_MODEL);
    spec = *found;
}

session::Tensor Denoiser::_tile(float* stack, int th, int tw, double strength, const CancelFlag* cancel) {
    const std::size_t plane = std::size_t(th) * std::size_t(tw);
    if (_noise.size() != plane || (plane && _noise[0] != float(noise_level(strength))))
        _noise.assign(plane, float(noise_level(strength)));
    const std::vector<session::NamedTensor> feeds = {
        {"input", session::Tensor::view(stack, {1, PLANES, th, tw})},
        {"noise", session::Tensor::view(_noise.data(), {1, 1, th, tw})},
    };
    session::Tensor out = runner.run(spec, feeds, session::Tile(th, tw), cancel);
    const auto& s = out.shape();
    if (s.size() != 4 || s[0] < 1 || s[1] != 3 || s[2] != th || s[3] != tw)
        throw RuntimeError("model '" + spec.id + "' gave an output of the wrong shape");
    return out;
}

Array Denoiser::run(const Window& window, double strength, const CancelFlag* cancel) {
    if (window.size() != FRAMES) throw ValueError("noise removal takes exactly five frames");
    const int h = window[0].height(), w = window[0].width();
    for (const Frame& f : window)
        if (f.dtype() != DType::U8 || f.channels() != 3 || f.height() != h || f.width() != w || f.empty())
            throw ValueError("noise removal takes five 8-bit RGB frames of one size");
    if (cancel && cancel->load()) throw Cancelled();

    const Grid g = denoise_grid(h, w);
    const bool whole = g.rows == 1 && g.cols == 1;
    // The whole frame runs as it is, padded only at the bottom and right up to a multiple of 4.
    const int pad = whole ? 0 : DENOISE_PAD;
    const int ch = g.th - 2 * pad, cw = g.tw - 2 * pad;
    const std::size_t plane = std::size_t(g.th) * std::size_t(g.tw);
    _tile_buf.resize(plane * PLANES);
    float* stack = _tile_buf.data();
    std::vector<int> xs(std::size_t(g.tw), 0);

    Array result = Array::uninit(h, w, 3, DType::F32);
    for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c) {
            const int y = r * ch, x = c * cw;
            // The tile's 15 planes straight from the 8-bit frames, / 255, its border mirrored
            // picture at the frame's edges and neighbouring picture inside: the same values a
            // padded copy of the whole stack would give, without holding one.
            for (int tx = 0; tx < g.tw; ++tx) xs[std::size_t(tx)] = 3 * reflect(x + tx - pad, w);
            parallel_for(g.th, [&](int y0, int y1) {
                for (int ty = y0; ty < y1; ++ty) {
                    const int sy = reflect(y + ty - pad, h);
                    for (int k = 0; k < FRAMES; ++k) {
                        const std::uint8_t* src = window[std::size_t(k)].row<std::uint8_t>(sy);
                        float* pr = stack + std::size_t(3 * k) * plane + std::size_t(ty) * g.tw;
                        float* pg = pr + plane;
                        float* pb = pg + plane;
                        for (int tx = 0; tx < g.tw; ++tx) {
                            const std::uint8_t* p = src + xs[std::size_t(tx)];
                            pr[tx] = float(p[0]) / 255.0f;
                            pg[tx] = float(p[1]) / 255.0f;
                            pb[tx] = float(p[2]) / 255.0f;
                        }
                    }
                }
            });
            const session::Tensor out = _tile(stack, g.th, g.tw, strength, cancel);
            // The core goes into the frame as it is: no blending, no clipping.
            const float* o = out.data();
            const int rows = std::min(ch, h - y), cols = std::min(cw, w - x);
            if (rows <= 0 || cols <= 0) continue;
            parallel_for(rows, [&](int a0, int a1) {
                for (int ty = a0; ty < a1; ++ty) {
                    float* dst = result.row<float>(y + ty) + std::size_t(x) * 3;
                    const std::size_t at = std::size_t(pad + ty) * g.tw + pad;
                    for (int tx = 0; tx < cols; ++tx) {
                        dst[3 * tx] = o[at + tx];
                        dst[3 * tx + 1] = o[plane + at + tx];
                        dst[3 * tx + 2] = o[2 * plane + at + tx];
                    }
                }
            });
        }
    return result;
}

}  // namespace brisora::video
