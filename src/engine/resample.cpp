// The one separable resampler every caller shares: Lanczos-3 (float and 8-bit), with fractional areas.
#include "engine/resample.h"

// standard library
#include <algorithm>
#include <cmath>
#include <vector>

namespace brisora::resample {
namespace {

// ---- weights --------------------------------------------------------------

struct AxisWeights {
    std::vector<int> start;       // first input sample of each output sample
    std::vector<int> count;       // number of input samples
    std::vector<double> weights;  // count[i] weights per output sample, packed
    std::vector<std::size_t> offset;
};

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = M_PI * x;
    return std::sin(px) / px;
}

double lanczos3(double x) { return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

AxisWeights axis_weights(int n, int m, double a, double b) {
    AxisWeights w;
    const double r = (b - a) / m;
    const double f = std::max(r, 1.0);
    w.start.resize(m);
    w.count.resize(m);
    w.offset.resize(m);
    for (int i = 0; i < m; ++i) {
        const double c = a + (i + 0.5) * r;
        int j0 = std::max(0, int(std::floor(c - 3.0 * f + 0.5)));
        int j1 = std::min(n, int(std::floor(c + 3.0 * f + 0.5)));
        if (j1 <= j0) j1 = std::min(n, j0 + 1);
        w.start[i] = j0;
        w.count[i] = j1 - j0;
        w.offset[i] = w.weights.size();
        double sum = 0.0;
        for (int j = j0; j < j1; ++j) {
            const double v = lanczos3((j - c + 0.5) / f);
            w.weights.push_back(v);
            sum += v;
        }
        if (sum != 0.0)
            for (int k = 0; k < j1 - j0; ++k) w.weights[w.offset[i] + k] /= sum;
    }
    return w;
}

// ---- passes ---------------------------------------------------------------

// Horizontal pass over float values; Out is float or uint8 (rounded, clamped).
template <typename In, typename Out, bool Round>
void pass_rows(const In* src, int h, int src_w, int c, const AxisWeights& w, int m, Out* dst) {
    for (int y = 0; y < h; ++y) {
        const In* row = src + std::size_t(y) * src_w * c;
        Out* out = dst + std::size_t(y) * m * c;
        for (int i = 0; i < m; ++i) {
            const double* wt = &w.weights[w.offset[i]];
            for (int ch = 0; ch < c; ++ch) {
                double acc = 0.0;
                for (int k = 0; k < w.count[i]; ++k) acc += wt[k] * double(row[std::size_t(w.start[i] + k) * c + ch]);
                if constexpr (Round) out[std::size_t(i) * c + ch] = Out(std::clamp(std::floor(acc + 0.5), 0.0, 255.0));
                else out[std::size_t(i) * c + ch] = Out(acc);
            }
        }
    }
}

template <typename In, typename Out, bool Round>
void pass_cols(const In* src, int src_h, int w_vals, const AxisWeights& w, int m, Out* dst) {
    std::vector<double> acc(w_vals);
    for (int i = 0; i < m; ++i) {
        std::fill(acc.begin(), acc.end(), 0.0);
        const double* wt = &w.weights[w.offset[i]];
        for (int k = 0; k < w.count[i]; ++k) {
            const In* row = src + std::size_t(w.start[i] + k) * w_vals;
            for (int x = 0; x < w_vals; ++x) acc[x] += wt[k] * double(row[x]);
        }
        Out* out = dst + std::size_t(i) * w_vals;
        for (int x = 0; x < w_vals; ++x) {
            if constexpr (Round) out[x] = Out(std::clamp(std::floor(acc[x] + 0.5), 0.0, 255.0));
            else out[x] = Out(acc[x]);
        }
    }
    (void)src_h;
}

template <typename T, bool Round>
Array resize_impl(const Array& src, int width, int height, const std::optional<Area>& area) {
    const int h = src.height(), w = src.width(), c = src.channels();
    const Area a = area.value_or(Area{0, 0, double(w), double(h)});
    if (width < 1 || height < 1) throw ValueError("resize to an empty size");
    const bool whole = !area;
    const bool do_x = !(whole && width == w);
    const bool do_y = !(whole && height == h);
    Array mid = src;
    if (do_x) {
        mid = Array::uninit(h, width, c, src.dtype());
        pass_rows<T, T, Round>(src.data<T>(), h, w, c, axis_weights(w, width, a.x0, a.x1), width, mid.data<T>());
    }
    Array out = mid;
    if (do_y) {
        out = Array::uninit(height, mid.width(), c, src.dtype());
        pass_cols<T, T, Round>(mid.data<T>(), h, int(mid.row_values()), axis_weights(h, height, a.y0, a.y1), height,
                               out.data<T>());
    }
    if (out.same_buffer(src)) out = src.clone();
    return out;
}

}  // namespace

Array lanczos_f32(const Array& src, int width, int height, const std::optional<Area>& area, bool clip01) {
    Array out = resize_impl<float, false>(src, width, height, area);
    if (clip01) {
        float* p = out.data<float>();
        for (std::size_t i = 0; i < out.value_count(); ++i) p[i] = std::clamp(p[i], 0.0f, 1.0f);
    }
    return out;
}

Array lanczos_u8(const Array& src, int width, int height, const std::optional<Area>& area) {
    return resize_impl<std::uint8_t, true>(src, width, height, area);
}

}  // namespace brisora::resample
