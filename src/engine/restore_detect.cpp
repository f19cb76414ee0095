// Scratch detection: the photo brought to the detector's working size, the probability map,
// and the mask of pixels to fill.
#include "engine/restore.h"

// standard library
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

// ours
#include "engine/resample.h"
#include "foundation/logging_setup.h"

namespace brisora::restore {
namespace {

const logging::Logger LOG("engine.restore");

// Strips at the largest working size still keep a part of their own between the overlaps.
static_assert(DETECT_BUDGET_PIXELS / DETECT_MAX_SHORT / 16 * 16 > 2 * DETECT_OVERLAP);

/// Grey (h × w × 1 float, multiples of 1/255) of an 8-bit RGB picture: BT.601 luma in
/// integers, 299 R + 587 G + 114 B over 1000, rounded half to even.
Array luma_grey(const Array& rgb8) {
    std::array<float, 256> unit{};
    for (int v = 0; v < 256; ++v) unit[std::size_t(v)] = float(double(v) / 255.0);
    const int h = rgb8.height(), w = rgb8.width();
    Array grey = Array::uninit(h, w, 1, DType::F32);
    const std::uint8_t* s = rgb8.data<std::uint8_t>();
    float* d = grey.data<float>();
    parallel_for(h, [&](int y0, int y1) {
        for (std::size_t i = std::size_t(y0) * w; i < std::size_t(y1) * w; ++i) {
            const int n = 299 * s[3 * i] + 587 * s[3 * i + 1] + 114 * s[3 * i + 2];
            int q = n / 1000;
            const int r = n % 1000;
            if (r > 500 || (r == 500 && (q & 1))) ++q;
            d[i] = unit[std::size_t(q)];
        }
    });
    return grey;
}

/// Output rows [y0, y1) and columns [x0, x1) of resample::bilinear(grey, …) with the axes
/// `ay`, `ax`, computed with the same arithmetic (rows first, then columns, in float), so a
/// strip equals the same part of the whole.
Array bilinear_part(const Array& grey, const resample::BilinearAxis& ay, const resample::BilinearAxis& ax, int y0,
                    int y1, int x0, int x1) {
    const std::int64_t c0 = ax.i0[std::size_t(x0)], c1 = ax.i1[std::size_t(x1 - 1)] + 1;
    Array out = Array::uninit(y1 - y0, x1 - x0, 1, DType::F32);
    parallel_for(y1 - y0, [&](int r0, int r1) {
        std::vector<float> mid(std::size_t(c1 - c0));
        for (int r = r0; r < r1; ++r) {
            const std::size_t yy = std::size_t(y0 + r);
            const float* p0 = grey.row<float>(int(ay.i0[yy])) + c0;
            const float* p1 = grey.row<float>(int(ay.i1[yy])) + c0;
            const float l = ay.lam[yy], m = 1.0f - l;
            for (std::size_t v = 0; v < mid.size(); ++v) mid[v] = p0[v] * m + p1[v] * l;
            float* d = out.row<float>(r);
            for (int x = x0; x < x1; ++x) {
                const std::size_t xx = std::size_t(x);
                const float lx = ax.lam[xx], mx = 1.0f - lx;
                d[x - x0] = mid[std::size_t(ax.i0[xx] - c0)] * mx + mid[std::size_t(ax.i1[xx] - c0)] * lx;
            }
        }
    });
    return out;
}

/// Channel 0 of batch item 0 of a detector output that must be 1 × C × h × w.
const float* probability_plane(const session::Tensor& out, const models::ModelSpec& spec, int h, int w) {
    const auto& s = out.shape();
    if (s.size() != 4 || s[0] < 1 || s[1] < 1 || s[2] != h || s[3] != w)
        throw RuntimeError("model '" + spec.id + "' gave an output of the wrong shape");
    return out.data();
}

/// `a` (h × w × 1 float) mirrored left-right and/or upside down.
Array mirrored(const Array& a, bool left_right, bool upside_down) {
    const int h = a.height(), w = a.width();
    Array out = Array::uninit(h, w, 1, DType::F32);
    parallel_for(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const float* s = a.row<float>(upside_down ? h - 1 - y : y);
            float* d = out.row<float>(y);
            if (left_right)
                std::reverse_copy(s, s + w, d);
            else
                std::copy(s, s + w, d);
        }
    });
    return out;
}

/// The detector's map of `grey` (h × w × 1, the size of one run): with more than one pass, the
/// mean of the maps of its mirror images, each mirrored back.
Array detector_map(Array& grey, int passes, const models::ModelSpec& spec, _Runner& runner,
                   const CancelFlag* cancel) {
    const int h = grey.height(), w = grey.width();
    Array map = Array::uninit(h, w, 1, DType::F32);
    // Mirror images in the order the model file counts them: as it is, left-right, upside down, both.
    for (int k = 0; k < passes; ++k) {
        const bool left_right = k % 2 == 1, upside_down = k >= 2;
        Array seen = k ? mirrored(grey, left_right, upside_down) : Array();
        Array& in = k ? seen : grey;
        const session::Tensor out = runner.run(
            spec, {{"input", session::Tensor::view(in.data<float>(), {1, 1, h, w})}}, session::Tile(h, w), cancel);
        const float* p = probability_plane(out, spec, h, w);
        parallel_for(h, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const float* s = p + std::size_t(upside_down ? h - 1 - y : y) * w;
                float* d = map.row<float>(y);
                for (int x = 0; x < w; ++x) {
                    const float v = s[left_right ? w - 1 - x : x];
                    d[x] = k ? d[x] + v : v;
                }
            }
        });
    }
    if (passes > 1) {
        const float scale = 1.0f / float(passes);
        float* d = map.data<float>();
        for (std::size_t i = 0; i < map.value_count(); ++i) d[i] *= scale;
    }
    return map;
}

/// Starts of equal strips of `length` over an axis of n > length, each overlapping the next by
/// at least 2 × DETECT_OVERLAP; the last one ends at n.
std::vector<int> strip_starts(int n, int length) {
    const int step = length - 2 * DETECT_OVERLAP;
    std::vector<int> starts;
    for (int s = 0;; s += step) {
        if (s + length >= n) {
            starts.push_back(n - length);
            break;
        }
        starts.push_back(s);
    }
    return starts;
}

}  // namespace

int _named_short(const models::ModelSpec& spec) {
    const std::optional<std::string> named = models::file_metadata(spec.path(), DETECT_SHORT_KEY);
    if (!named) return 0;
    int v = 0;
    const char* end = named->data() + named->size();
    const auto [at, ec] = std::from_chars(named->data(), end, v);
    if (ec != std::errc() || at != end || v < 16 || v > DETECT_MAX_SHORT || v % 16)
        throw RuntimeError("model '" + spec.id + "' names a working size of '" + *named +
                           "'; it must be a multiple of 16 from 16 to " + std::to_string(DETECT_MAX_SHORT));
    return v;
}

int _named_passes(const models::ModelSpec& spec) {
    const std::optional<std::string> named = models::file_metadata(spec.path(), DETECT_PASSES_KEY);
    if (!named) return 1;
    if (*named == "1" || *named == "2" || *named == "4") return *named->data() - '0';
    throw RuntimeError("model '" + spec.id + "' names " + DETECT_PASSES_KEY + " '" + *named + "'; it must be 1, 2 or 4");
}

std::pair<int, int> _working_size(int height, int width, int named) {
    const int h16 = _round16(height), w16 = _round16(width);
    // A model that names its size sees a small photo as it is: enlarging it would widen its
    // marks beyond what it was trained on.
    if (named && std::min(h16, w16) <= named) return {h16, w16};
    const int s = named ? named : DETECT_SHORT;
    if (h16 < w16) return {s, _round16(double(w16) / double(h16) * s)};
    return {_round16(double(h16) / double(w16) * s), s};
}

Array scratch_probability(const Array& rgb, _Runner& runner, const CancelFlag* cancel) {
    if (rgb.dtype() != DType::F32 || rgb.channels() != 3)
        throw ValueError("scratch detection of a picture that is not H x W x 3 float");
    const int h = rgb.height(), w = rgb.width();
    const int h16 = _round16(h), w16 = _round16(w);
    Array rgb8 = resample::convert(rgb, DType::U8);
    if (h16 != h || w16 != w) rgb8 = resample::bicubic_u8(rgb8, w16, h16);
    Array grey = luma_grey(rgb8);
    rgb8 = Array();

    const models::ModelSpec spec = _spec(models::SCRATCHES);
    const auto [sh, sw] = _working_size(h, w, _named_short(spec));
    const int passes = _named_passes(spec);
    if (std::int64_t(sh) * sw <= DETECT_BUDGET_PIXELS) {
        Array small = sh == h16 && sw == w16 ? std::move(grey) : resample::bilinear(grey, sh, sw);
        return detector_map(small, passes, spec, runner, cancel);
    }

    // Too large for one run: equal strips along the long side, each keeping the part of the map
    // nearer its own middle than its neighbours', so every kept pixel has context on both sides.
    const bool landscape = sw > sh;
    const int along = landscape ? sw : sh;
    const int length = int(DETECT_BUDGET_PIXELS / std::min(sh, sw)) / 16 * 16;
    const std::vector<int> starts = strip_starts(along, length);
    LOG.info("detecting scratches at %dx%d in %zu strips of %d", sw, sh, starts.size(), length);
    const resample::BilinearAxis ay = resample::bilinear_axis(h16, sh), ax = resample::bilinear_axis(w16, sw);
    Array map = Array::uninit(sh, sw, 1, DType::F32);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        const int s = starts[k];
        const int keep0 = k == 0 ? 0 : (starts[k - 1] + length + s) / 2;
        const int keep1 = k + 1 == starts.size() ? along : (s + length + starts[k + 1]) / 2;
        const int pw = landscape ? length : sw;
        Array part = landscape ? bilinear_part(grey, ay, ax, 0, sh, s, s + length)
                               : bilinear_part(grey, ay, ax, s, s + length, 0, sw);
        const Array strip = detector_map(part, passes, spec, runner, cancel);
        const float* p = strip.data<float>();
        if (landscape) {
            for (int y = 0; y < sh; ++y)
                std::copy(p + std::size_t(y) * pw + (keep0 - s), p + std::size_t(y) * pw + (keep1 - s),
                          map.row<float>(y) + keep0);
        } else {
            std::copy(p + std::size_t(keep0 - s) * pw, p + std::size_t(keep1 - s) * pw, map.row<float>(keep0));
        }
    }
    return map;
}

int _mask_radius(int height, int width, int short_side) {
    const double r = round_half_even(0.6 * double(std::min(height, width)) / double(short_side));
    return std::max(2, int(r));
}

Array scratch_mask(const Array& probability, int height, int width, double threshold, int short_side) {
    const Array full = resample::bilinear(probability, height, width);
    // Compared in float, as the map is: a probability equal to a threshold such as 0.7 is a
    // scratch although 0.7f lies below the double 0.7.
    const float t = float(threshold);
    Array mask = Array::uninit(height, width, 1, DType::U8);
    const float* f = full.data<float>();
    std::uint8_t* m = mask.data<std::uint8_t>();
    parallel_for(height, [&](int y0, int y1) {
        for (std::size_t i = std::size_t(y0) * width; i < std::size_t(y1) * width; ++i) m[i] = f[i] >= t;
    });
    return resample::dilate(mask, _mask_radius(height, width, short_side));
}

}  // namespace brisora::restore
