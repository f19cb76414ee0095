// Scratch filling: LaMa over the windows of the photo whose core holds a mark.
#include "engine/restore.h"

// standard library
#include <algorithm>
#include <cmath>
#include <vector>

// ours
#include "foundation/logging_setup.h"

namespace brisora::restore {
namespace {

const logging::Logger LOG("engine.restore");

/// The photo sample at padded position p of an axis of n samples: mirrored at the edges with
/// the edge sample repeated, alternating direction when the padding is wider than the photo.
int mirror(int p, int n) {
    const int period = 2 * n;
    int q = p % period;
    if (q < 0) q += period;
    return q < n ? q : period - 1 - q;
}

/// Clipped to 0..1; a NaN from the processor becomes 0 rather than reaching the photo.
float clip01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

struct Cell {
    int y, x;
};

/// The cells, in reading order, whose core holds at least one mark.
std::vector<Cell> marked_cells(const Array& mask, int core) {
    const int h = mask.height(), w = mask.width();
    const int rows = (h + core - 1) / core, cols = (w + core - 1) / core;
    std::vector<char> hit(std::size_t(rows) * std::size_t(cols), 0);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* m = mask.row<std::uint8_t>(y);
        char* row_hit = hit.data() + std::size_t(y / core) * std::size_t(cols);
        for (int x = 0; x < w; ++x)
            if (m[x]) row_hit[x / core] = 1;
    }
    std::vector<Cell> cells;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            if (hit[std::size_t(r) * std::size_t(cols) + std::size_t(c)]) cells.push_back({r * core, c * core});
    return cells;
}

}  // namespace

int _round16(double v) { return std::max(16, int(round_half_even(v / 16.0)) * 16); }

Array fill(const Array& rgb, const Array& mask, _Runner& runner, const Progress& progress, const CancelFlag* cancel) {
    const models::ModelSpec spec = _spec(models::INPAINT);
    const int tile = spec.tile, core = tile - 2 * LAMA_PAD;
    if (core < 1) throw ValueError("model '" + spec.id + "' has a window too small to fill with");
    if (rgb.dtype() != DType::F32 || rgb.channels() != 3) throw ValueError("filling a picture that is not H x W x 3 float");
    if (mask.dtype() != DType::U8 || mask.channels() != 1 || mask.height() != rgb.height() ||
        mask.width() != rgb.width())
        throw ValueError("the scratch mask does not have the picture's size");
    const int h = rgb.height(), w = rgb.width();
    const std::vector<Cell> cells = marked_cells(mask, core);
    if (cells.empty()) return rgb;
    LOG.info("filling %zu of %d windows of %d with %s", cells.size(), ((h + core - 1) / core) * ((w + core - 1) / core),
             tile, spec.id.c_str());

    // Each window gathers its samples through these mirrored indices (the padded picture is
    // never made): padded position p along an axis is photo position p − LAMA_PAD.
    std::vector<int> row_of(std::size_t(h + 2 * LAMA_PAD + core)), col_of(std::size_t(w + 2 * LAMA_PAD + core));
    for (std::size_t p = 0; p < row_of.size(); ++p) row_of[p] = mirror(int(p) - LAMA_PAD, h);
    for (std::size_t p = 0; p < col_of.size(); ++p) col_of[p] = mirror(int(p) - LAMA_PAD, w);

    const std::size_t plane = std::size_t(tile) * std::size_t(tile);
    std::vector<float> input(3 * plane), holes(plane);
    Array result = rgb.clone();
    const float* src = rgb.data<float>();
    const std::uint8_t* marks = mask.data<std::uint8_t>();
    float* dst = result.data<float>();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (cancel && cancel->load()) throw Cancelled();
        const auto [y, x] = cells[i];
        // Window rows and columns y − LAMA_PAD … and x − LAMA_PAD … of the photo.
        for (int r = 0; r < tile; ++r) {
            const int py = y + r;  // padded row
            const int sy = row_of[std::size_t(py)];
            const bool row_inside = py >= LAMA_PAD && py < LAMA_PAD + h;
            for (int c = 0; c < tile; ++c) {
                const int px = x + c;
                const std::size_t s = std::size_t(sy) * std::size_t(w) + std::size_t(col_of[std::size_t(px)]);
                const std::size_t o = std::size_t(r) * std::size_t(tile) + std::size_t(c);
                input[o] = src[3 * s];
                input[plane + o] = src[3 * s + 1];
                input[2 * plane + o] = src[3 * s + 2];
                // The mask pads with false: nothing outside the photo is a hole.
                holes[o] = row_inside && px >= LAMA_PAD && px < LAMA_PAD + w && marks[s] ? 1.0f : 0.0f;
            }
        }
        const session::Tensor out =
            runner.run(spec,
                       {{"input", session::Tensor::view(input.data(), {1, 3, tile, tile})},
                        {"mask", session::Tensor::view(holes.data(), {1, 1, tile, tile})}},
                       tile, cancel);
        if (out.shape() != std::vector<std::int64_t>{1, 3, tile, tile})
            throw RuntimeError("model '" + spec.id + "' gave an output of the wrong shape");
        const float* o = out.data();
        const int ch = std::min(core, h - y), cw = std::min(core, w - x);
        for (int r = 0; r < ch; ++r) {
            const std::size_t row = std::size_t(y + r) * std::size_t(w);
            const std::size_t at = std::size_t(LAMA_PAD + r) * std::size_t(tile) + LAMA_PAD;
            for (int c = 0; c < cw; ++c) {
                const std::size_t p = row + std::size_t(x + c);
                if (!marks[p]) continue;
                for (int k = 0; k < 3; ++k) dst[3 * p + std::size_t(k)] = clip01(o[std::size_t(k) * plane + at + std::size_t(c)]);
            }
        }
        if (progress) progress(double(i + 1) / double(cells.size()));
    }
    return result;
}

}  // namespace brisora::restore
