// Steadied brightness: the gain that brings a frame to the brightness of its shot's neighbours.
#include "engine/video.h"

// standard library
#include <algorithm>
#include <cmath>

namespace brisora::video {
namespace {

// Decides how much to brighten or dim the middle frame of a window so that it matches its
// neighbours. Each frame shrinks to a sparse grey grid; the grids are compared pair by pair
// outwards from the middle to find the run of frames without a cut. Each lit sample then yields
// the run's mean divided by the middle frame's value, and the median of those ratios, held inside
// _GAIN, is the result. A gain of 1.0 means no change.
constexpr int SAMPLE_STEP = 8;
constexpr float LIT = 16.0f;
constexpr double LIT_SHARE = 0.05;

}  // namespace

Array _small_grey(const Frame& frame) {
    if (frame.dtype() != DType::U8 || frame.channels() != 3) throw ValueError("a frame must be 8-bit RGB");
    // Rounding up keeps the last partial step: 17 rows give 3 samples, at rows 0, 8 and 16, all
    // inside the frame.
    const int sh = (frame.height() + SAMPLE_STEP - 1) / SAMPLE_STEP;
    const int sw = (frame.width() + SAMPLE_STEP - 1) / SAMPLE_STEP;
    Array out = Array::uninit(sh, sw, 1, DType::F32);
    float* d = out.data<float>();
    for (int y = 0; y < sh; ++y) {
        const std::uint8_t* row = frame.row<std::uint8_t>(y * SAMPLE_STEP);
        for (int x = 0; x < sw; ++x) {
            const std::uint8_t* p = row + std::size_t(x) * SAMPLE_STEP * 3;
            d[std::size_t(y) * sw + x] = float(int(p[0]) + int(p[1]) + int(p[2])) / 3.0f;
        }
    }
    return out;
}

double _mean_difference(const Array& a, const Array& b) {
    if (!a.same_shape(b)) throw ValueError("frames of different sizes");
    const float* pa = a.data<float>();
    const float* pb = b.data<float>();
    const std::size_t n = a.value_count();
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += std::fabs(pa[i] - pb[i]);
    return sum / double(n);
}

double steady_gain(const Window& window) {
    if (window.empty()) return 1.0;
    std::vector<Array> smalls;
    smalls.reserve(window.size());
    for (const Frame& f : window) smalls.push_back(_small_grey(f));
    const std::size_t c = window.size() / 2;

    // The middle frame's shot: each frame against its neighbour, stopping at the first cut.
    std::size_t lo = c, hi = c;
    while (lo > 0 && _mean_difference(smalls[lo], smalls[lo - 1]) <= _CUT) --lo;
    while (hi + 1 < smalls.size() && _mean_difference(smalls[hi + 1], smalls[hi]) <= _CUT) ++hi;
    if (hi == lo) return 1.0;

    const Array& own = smalls[c];
    const std::size_t n = own.value_count();
    const float* o = own.data<float>();
    std::vector<float> ratios;
    ratios.reserve(n);
    const float count = float(hi - lo + 1);
    for (std::size_t i = 0; i < n; ++i) {
        // Keeps the divisor above LIT, since near black one grey level is a large ratio: 1 against
        // 2 would ask for a doubling.
        if (!(o[i] > LIT)) continue;
        double sum = 0.0;
        // The mean includes the middle frame itself: 90 between 100 and 110 gives 100 / 90, about
        // 1.11.
        for (std::size_t k = lo; k <= hi; ++k) sum += smalls[k].data<float>()[i];
        const float ref = float(sum) / count;
        ratios.push_back(ref / o[i]);
    }
    // Of 1000 samples at least 50 must be lit, or too few ratios remain for a meaningful median.
    if (double(ratios.size()) < LIT_SHARE * double(n)) return 1.0;

    const std::size_t mid = ratios.size() / 2;
    // Only position mid is sorted into place, with nothing larger before it. For an even count the
    // lower middle value is therefore the maximum of the front part: with 4 ratios, the larger of
    // the first two.
    std::nth_element(ratios.begin(), ratios.begin() + std::ptrdiff_t(mid), ratios.end());
    double median = ratios[mid];
    if (ratios.size() % 2 == 0) {
        const float below = *std::max_element(ratios.begin(), ratios.begin() + std::ptrdiff_t(mid));
        median = (double(below) + median) / 2.0;
    }
    return std::clamp(median, _GAIN.first, _GAIN.second);
}

}  // namespace brisora::video
