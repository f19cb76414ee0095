// Area-weighted reduction: every output pixel is the mean of the source pixels it covers, each
// weighted by the part of it inside. Used to bring a large result down to its source's size.
#include "engine/resample.h"

// standard library
#include <algorithm>
#include <cmath>
#include <vector>

namespace brisora::resample {
namespace {

// The source samples output i covers along an axis of n brought to m, with their weights
// (summing to 1): [i n / m, (i + 1) n / m).
struct AreaAxis {
    std::vector<int> first;       // first source sample of output i
    std::vector<int> count;       // samples it reads
    std::vector<double> weights;  // count[i] weights from offset[i]
    std::vector<std::size_t> offset;
};

AreaAxis area_axis(int n, int m) {
    AreaAxis a;
    a.first.resize(std::size_t(m));
    a.count.resize(std::size_t(m));
    a.offset.resize(std::size_t(m));
    const double step = double(n) / double(m);
    for (int i = 0; i < m; ++i) {
        const double lo = i * step, hi = i + 1 == m ? double(n) : (i + 1) * step;
        const int j0 = std::min(n - 1, int(std::floor(lo)));
        const int j1 = std::max(j0 + 1, std::min(n, int(std::ceil(hi))));
        a.first[std::size_t(i)] = j0;
        a.count[std::size_t(i)] = j1 - j0;
        a.offset[std::size_t(i)] = a.weights.size();
        for (int j = j0; j < j1; ++j) {
            const double cover = std::min(hi, double(j + 1)) - std::max(lo, double(j));
            a.weights.push_back(std::max(0.0, cover) / step);
        }
    }
    return a;
}

}  // namespace

Array area_u8(const Array& src, int width, int height) {
    if (src.dtype() != DType::U8) throw ValueError("area reduction needs an 8-bit picture");
    if (src.empty() || width < 1 || height < 1) throw ValueError("area reduction to or from an empty size");
    if (width > src.width() || height > src.height()) throw ValueError("area reduction cannot enlarge");
    if (width == src.width() && height == src.height()) return src;
    const int c = src.channels(), sw = src.width();
    const AreaAxis ax = area_axis(sw, width), ay = area_axis(src.height(), height);
    Array out = Array::uninit(height, width, c, DType::U8);
    // Row by row of the output: the rows it covers summed into one float row, then reduced
    // across. Only one source-wide row per thread is held, whatever the picture's size.
    parallel_for(
        height,
        [&](int r0, int r1) {
            std::vector<float> acc(std::size_t(sw) * std::size_t(c));
            for (int oy = r0; oy < r1; ++oy) {
                std::fill(acc.begin(), acc.end(), 0.0f);
                const std::size_t oyi = std::size_t(oy);
                for (int k = 0; k < ay.count[oyi]; ++k) {
                    const float wgt = float(ay.weights[ay.offset[oyi] + std::size_t(k)]);
                    const std::uint8_t* row = src.row<std::uint8_t>(ay.first[oyi] + k);
                    for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += wgt * float(row[i]);
                }
                std::uint8_t* dst = out.row<std::uint8_t>(oy);
                for (int ox = 0; ox < width; ++ox) {
                    const std::size_t oxi = std::size_t(ox);
                    for (int ch = 0; ch < c; ++ch) {
                        double v = 0.0;
                        for (int k = 0; k < ax.count[oxi]; ++k)
                            v += ax.weights[ax.offset[oxi] + std::size_t(k)] *
                                 acc[std::size_t(ax.first[oxi] + k) * std::size_t(c) + std::size_t(ch)];
                        dst[oxi * std::size_t(c) + std::size_t(ch)] = std::uint8_t(std::clamp(v + 0.5, 0.0, 255.0));
                    }
                }
            }
        },
        0, 8);
    return out;
}

}  // namespace brisora::resample
