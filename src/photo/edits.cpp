// Crop-and-rotate geometry: normalisation, frame and output sizes, exact cuts and the one tilted resampling.
#include "photo/edits.h"

// standard library
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <type_traits>
#include <vector>

// The tilt of 8-bit pictures is built a second time for AVX2 and picked once by the processor.
// Only when optimising, as in the resampler: unoptimised code may leave the vector helpers out of line.
#if defined(__x86_64__) && defined(__OPTIMIZE__)
#include <immintrin.h>
#define BRISORA_AVX2 __attribute__((target("avx2")))
#endif
#define BRISORA_INLINE [[gnu::always_inline]] inline

namespace brisora::edits {

// ---- types --------------------------------------------------------------------------

namespace {

/// The turned picture seen through the source's buffer: turned pixel (row r, column k) starts at
/// base + r·row_step + k·col_step bytes, so a turn costs nothing until pixels are read.
struct TurnedView {
    const std::uint8_t* base;
    std::ptrdiff_t row_step, col_step;
    int width, height, channels;
    std::size_t pixel_bytes;

    const std::uint8_t* pixel(int r, int k) const { return base + r * row_step + k * col_step; }
};

// Below this many output values a job is not worth a thread of its own.
constexpr int MIN_VALUES_PER_CHUNK = 1 << 15;

// Set by the tests to hold the tilt to its plain path, so the two can be compared.
std::atomic<bool> g_plain_tilt{false};

// ---- small pure helpers ---------------------------------------------------------------

/// Weak order on doubles: numbers by value (-0.0 equals 0.0), every NaN equal and after all numbers.
std::weak_ordering compare_double(double a, double b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? std::weak_ordering::equivalent
                                  : (na ? std::weak_ordering::greater : std::weak_ordering::less);
    if (a < b) return std::weak_ordering::less;
    if (b < a) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

std::size_t hash_double(double v) {
    if (std::isnan(v)) return 0x7ff8'0000'0000'0001ull;
    if (v == 0.0) v = 0.0;  // -0.0 hashes like 0.0
    return std::hash<double>{}(v);
}

void hash_mix(std::size_t& seed, std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }

/// Nearest hundredth judged on the exact value the double holds; an exact tie goes to the even
/// hundredth (2.675 is stored just below 2.675 and gives 2.67; 0.125 is exact and gives 0.12).
double round_hundredths(double x) {
    const double p = x * 100.0;
    if (!std::isfinite(p)) return x;
    // x·100 = p + err exactly; err only matters when p itself lands on a half.
    const double err = std::fma(x, 100.0, -p);
    double r = round_half_even(p);
    if (std::fabs(p - r) == 0.5 && err != 0.0) r = err > 0.0 ? std::ceil(p) : std::floor(p);
    return r / 100.0;
}

double radians(double degrees) { return degrees * (std::numbers::pi / 180.0); }

/// Nearest whole number of a value known to lie well inside int, halves to even.
int nearest(double v) { return static_cast<int>(round_half_even(v)); }

TurnedView turned_view(const Array& array, int quarter) {
    const std::ptrdiff_t px = std::ptrdiff_t(array.channels()) * std::ptrdiff_t(dtype_size(array.dtype()));
    const std::ptrdiff_t row = px * array.width();
    const int w = array.width(), h = array.height();
    TurnedView v{array.bytes(), row, px, w, h, array.channels(), std::size_t(px)};
    switch (quarter) {
    case 1:  // turned (r, k) = source row H-1-k, column r
        v = {array.bytes() + (h - 1) * row, px, -row, h, w, array.channels(), std::size_t(px)};
        break;
    case 2:  // turned (r, k) = source row H-1-r, column W-1-k
        v = {array.bytes() + (h - 1) * row + (w - 1) * px, -row, -px, w, h, array.channels(), std::size_t(px)};
        break;
    case 3:  // turned (r, k) = source row k, column W-1-r
        v = {array.bytes() + (w - 1) * px, -px, row, h, w, array.channels(), std::size_t(px)};
        break;
    default: break;
    }
    return v;
}

// ---- per-row work ---------------------------------------------------------------------

/// Copies turned rows [y0 + begin, y0 + end) and columns [x0, x0 + out_w) into dense rows of `out`.
void cut_rows(const TurnedView& v, int x0, int y0, int out_w, std::uint8_t* out, int begin, int end) {
    const std::size_t px = v.pixel_bytes;
    const std::size_t out_row = std::size_t(out_w) * px;
    if (v.col_step == std::ptrdiff_t(px)) {
        for (int r = begin; r < end; ++r) std::memcpy(out + r * out_row, v.pixel(y0 + r, x0), out_row);
        return;
    }
    // Columns run through the source against its layout: go in small squares so the lines read stay cached.
    constexpr int BLOCK = 64;
    for (int k0 = 0; k0 < out_w; k0 += BLOCK) {
        const int k1 = std::min(out_w, k0 + BLOCK);
        for (int r = begin; r < end; ++r) {
            std::uint8_t* dst = out + r * out_row + std::size_t(k0) * px;
            const std::uint8_t* src = v.pixel(y0 + r, x0 + k0);
            for (int k = k0; k < k1; ++k, dst += px, src += v.col_step) std::memcpy(dst, src, px);
        }
    }
}

/// Powers of a sample's offset d in [0, 1), computed once per output pixel for every row and channel.
struct Powers {
    double d, d2, d3;
    explicit Powers(double d) : d(d), d2(d * d), d3(d * d * d) {}
};

/// One cubic through four samples: cubic convolution with a = -1. Written as differences of the
/// samples so a flat area stays exactly flat (integer samples take their differences exactly).
template <typename V> inline double cubic(V v1, V v2, V v3, V v4, const Powers& p) {
    return double(v2) + p.d * double(v3 - v1) + p.d2 * double(2 * v1 - 2 * v2 + v3 - v4) +
           p.d3 * double(v2 - v1 + v4 - v3);
}

/// A source sample in the type its differences are taken in.
inline int sample(std::uint8_t v) { return v; }
inline int sample(std::uint16_t v) { return v; }
inline double sample(float v) { return v; }

/// Integer results: 0 at or below 0, the top level at or above it, else the fraction dropped.
template <typename T> inline void store(T& out, double v) {
    constexpr double top = double(std::numeric_limits<T>::max());
    out = v <= 0.0 ? T(0) : v >= top ? T(top) : T(v);
}
/// Float results are clipped to 0..1 as they are stored (a NaN stays a NaN).
template <> inline void store<float>(float& out, double v) {
    out = std::min(std::max(static_cast<float>(v), 0.0f), 1.0f);
}

/// Coefficient tables shared by every row: the per-column terms of the affine map.
struct Mapping {
    std::array<double, 6> a;
    std::vector<double> col_x, col_y;  // a0·X and a3·X for each output column
};

/// Where an output pixel's centre falls in the turned picture: the top-left of its 4 × 4
/// neighbours (i - 1, j - 1) and the offsets within, or false when it falls outside the picture.
BRISORA_INLINE bool locate(const TurnedView& v, double xs, double ys, int& i, int& j, double& dx, double& dy) {
    // Outside the turned picture (only a frame at its 1-pixel floor gets here).
    if (!(xs >= 0.0 && xs < v.width && ys >= 0.0 && ys < v.height)) return false;
    const double u = xs - 0.5, w = ys - 0.5;
    // floor() for values of at least -0.5, without a library call.
    i = int(u);
    j = int(w);
    i -= u < i;
    j -= w < j;
    dx = u - i;
    dy = w - j;
    return true;
}

/// True when all 4 × 4 neighbours of (i, j) lie inside the picture, so none needs clamping.
BRISORA_INLINE bool inside(const TurnedView& v, int i, int j) {
    return i >= 1 && i + 2 < v.width && j >= 1 && j + 2 < v.height;
}

/// One output pixel of the tilt, channel by channel. `N` is the channel count when fixed, else 0.
template <typename T, int N>
BRISORA_INLINE void tilt_pixel(const TurnedView& v, double xs, double ys, T* dst) {
    const int channels = N ? N : v.channels;
    int i, j;
    double dx, dy;
    if (!locate(v, xs, ys, i, j, dx, dy)) {
        for (int c = 0; c < channels; ++c) dst[c] = T(0);
        return;
    }
    const Powers px(dx), py(dy);
    std::ptrdiff_t cols[4];
    const std::uint8_t* rows[4];
    if (inside(v, i, j)) {
        const std::uint8_t* p = v.pixel(j - 1, i - 1);
        for (int t = 0; t < 4; ++t) {
            cols[t] = t * v.col_step;
            rows[t] = p + t * v.row_step;
        }
    } else {
        // Neighbours clamped into the picture: edge pixels repeat.
        for (int t = 0; t < 4; ++t) {
            cols[t] = std::clamp(i - 1 + t, 0, v.width - 1) * v.col_step;
            rows[t] = v.base + std::clamp(j - 1 + t, 0, v.height - 1) * v.row_step;
        }
    }
    for (int c = 0; c < channels; ++c) {
        const std::ptrdiff_t ch = c * std::ptrdiff_t(sizeof(T));
        auto at = [&](int t, int k) { return sample(*reinterpret_cast<const T*>(rows[t] + cols[k] + ch)); };
        double along[4];
        for (int t = 0; t < 4; ++t) along[t] = cubic(at(t, 0), at(t, 1), at(t, 2), at(t, 3), px);
        store<T>(dst[c], cubic(along[0], along[1], along[2], along[3], py));
    }
}

/// Resamples output rows [begin, end) of the tilt. `N` is the channel count when fixed, else 0.
template <typename T, int N>
void tilt_rows(const TurnedView& v, const Mapping& m, int out_w, T* out, int begin, int end) {
    const int channels = N ? N : v.channels;
    const auto& a = m.a;
    for (int y = begin; y < end; ++y) {
        const double Y = y + 0.5;
        const double row_x = a[1] * Y, row_y = a[4] * Y;
        T* dst = out + std::size_t(y) * std::size_t(out_w) * std::size_t(channels);
        for (int x = 0; x < out_w; ++x, dst += channels)
            tilt_pixel<T, N>(v, m.col_x[std::size_t(x)] + row_x + a[2], m.col_y[std::size_t(x)] + row_y + a[5], dst);
    }
}

#ifdef BRISORA_AVX2
// 8-bit pictures of three or four channels: all channels of a pixel in the lanes of one vector.
// Each lane does the very operations of `cubic` in the same order, without fused multiply-adds
// (the target has none), so the result is the plain path's to the bit, in about half the time.

/// The first four bytes as doubles: widened to 64 bits into the mantissa of 2^52, from which a
/// subtraction takes them exactly. One shuffle, where converting through 32 bits takes two.
BRISORA_INLINE BRISORA_AVX2 __m256d lanes(__m128i bytes) {
    const __m256i two52 = _mm256_set1_epi64x(0x4330000000000000);
    const __m256d wide = _mm256_castsi256_pd(_mm256_or_si256(_mm256_cvtepu8_epi64(bytes), two52));
    return _mm256_sub_pd(wide, _mm256_castsi256_pd(two52));
}

/// Four bytes from `p` as doubles.
BRISORA_INLINE BRISORA_AVX2 __m256d load_lanes(const std::uint8_t* p) {
    std::int32_t bytes;
    std::memcpy(&bytes, p, 4);
    return lanes(_mm_cvtsi32_si128(bytes));
}

/// The N samples of one pixel as the first N lanes; only the pixel's own bytes are read, and
/// they are put together in a register: a three-byte copy through memory would stall the load after it.
template <int N> BRISORA_INLINE BRISORA_AVX2 __m256d load_pixel(const std::uint8_t* p) {
    if constexpr (N == 4) return load_lanes(p);
    std::uint16_t low;
    std::memcpy(&low, p, 2);
    return lanes(_mm_cvtsi32_si128(int(std::uint32_t(low) | std::uint32_t(p[2]) << 16)));
}

/// `cubic` lane by lane. For whole-number samples the three differences are exact in any order.
BRISORA_INLINE BRISORA_AVX2 __m256d cubic_lanes(__m256d v1, __m256d v2, __m256d v3, __m256d v4, const Powers& p) {
    const __m256d two = _mm256_set1_pd(2.0);
    const __m256d d1 = _mm256_sub_pd(v3, v1);
    const __m256d d2 = _mm256_sub_pd(_mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(two, v1), _mm256_mul_pd(two, v2)), v3), v4);
    const __m256d d3 = _mm256_sub_pd(_mm256_add_pd(_mm256_sub_pd(v2, v1), v4), v3);
    const __m256d t1 = _mm256_add_pd(v2, _mm256_mul_pd(_mm256_set1_pd(p.d), d1));
    const __m256d t2 = _mm256_add_pd(t1, _mm256_mul_pd(_mm256_set1_pd(p.d2), d2));
    return _mm256_add_pd(t2, _mm256_mul_pd(_mm256_set1_pd(p.d3), d3));
}

template <int N>
BRISORA_AVX2 void tilt_rows_u8_avx2(const TurnedView& v, const Mapping& m, int out_w, std::uint8_t* out, int begin,
                                    int end) {
    const auto& a = m.a;
    for (int y = begin; y < end; ++y) {
        const double Y = y + 0.5;
        const double row_x = a[1] * Y, row_y = a[4] * Y;
        std::uint8_t* dst = out + std::size_t(y) * std::size_t(out_w) * N;
        for (int x = 0; x < out_w; ++x, dst += N) {
            const double xs = m.col_x[std::size_t(x)] + row_x + a[2];
            const double ys = m.col_y[std::size_t(x)] + row_y + a[5];
            int i, j;
            double dx, dy;
            if (!locate(v, xs, ys, i, j, dx, dy) || !inside(v, i, j)) {
                tilt_pixel<std::uint8_t, N>(v, xs, ys, dst);
                continue;
            }
            const Powers px(dx), py(dy);
            const std::uint8_t* p = v.pixel(j - 1, i - 1);
            __m256d along[4];
            if (v.col_step == N && i + 3 < v.width) {
                // Upright rows: each neighbour read as four bytes, the fourth still in the row.
                for (int t = 0; t < 4; ++t, p += v.row_step)
                    along[t] = cubic_lanes(load_lanes(p), load_lanes(p + N), load_lanes(p + 2 * N), load_lanes(p + 3 * N), px);
            } else {
                for (int t = 0; t < 4; ++t, p += v.row_step)
                    along[t] = cubic_lanes(load_pixel<N>(p), load_pixel<N>(p + v.col_step),
                                           load_pixel<N>(p + 2 * v.col_step), load_pixel<N>(p + 3 * v.col_step), px);
            }
            // `store`: the fraction dropped, then the packs saturate to 0..255.
            const __m128i whole = _mm256_cvttpd_epi32(cubic_lanes(along[0], along[1], along[2], along[3], py));
            const std::uint32_t bytes = std::uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(whole, whole), whole)));
            std::memcpy(dst, &bytes, N);
        }
    }
}

/// True when the tilt of an 8-bit picture of `channels` channels may take the vector path.
bool vector_tilt(int channels) {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return avx2 && !g_plain_tilt.load() && (channels == 3 || channels == 4);
}
#endif

template <typename T>
void tilt(const TurnedView& v, const Mapping& m, Array& out, int threads) {
    const int out_w = out.width();
    T* dst = out.data<T>();
    const int rows_per_chunk = std::max(1, MIN_VALUES_PER_CHUNK / std::max(1, out_w * v.channels));
    auto run = [&](auto fixed) {
        constexpr int N = decltype(fixed)::value;
        parallel_for(
            out.height(), [&](int begin, int end) { tilt_rows<T, N>(v, m, out_w, dst, begin, end); }, threads,
            rows_per_chunk);
    };
#ifdef BRISORA_AVX2
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        if (vector_tilt(v.channels)) {
            auto rows = v.channels == 3 ? &tilt_rows_u8_avx2<3> : &tilt_rows_u8_avx2<4>;
            parallel_for(
                out.height(), [&](int begin, int end) { rows(v, m, out_w, dst, begin, end); }, threads,
                rows_per_chunk);
            return;
        }
    }
#endif
    switch (v.channels) {
    case 1: run(std::integral_constant<int, 1>{}); break;
    case 3: run(std::integral_constant<int, 3>{}); break;
    case 4: run(std::integral_constant<int, 4>{}); break;
    default: run(std::integral_constant<int, 0>{}); break;
    }
}

/// The dense picture of turned rows [y0, y0 + out_h) and columns [x0, x0 + out_w).
Array cut(const Array& array, int quarter, int x0, int y0, int out_w, int out_h, int threads) {
    const TurnedView v = turned_view(array, quarter);
    Array out = Array::uninit(out_h, out_w, array.channels(), array.dtype());
    std::uint8_t* dst = out.bytes();
    const int rows_per_chunk = std::max(1, MIN_VALUES_PER_CHUNK / std::max(1, out_w * array.channels()));
    parallel_for(
        out_h, [&](int begin, int end) { cut_rows(v, x0, y0, out_w, dst, begin, end); }, threads,
        rows_per_chunk);
    return out;
}

}  // namespace

// ---- the record ----------------------------------------------------------------------

Edit Edit::normalized() const {
    const int quarter = ((_quarter % 4) + 4) % 4;
    double angle = std::isnan(_angle) ? 0.0 : round_hundredths(_angle);
    angle = std::min(std::max(angle, -MAX_ANGLE), MAX_ANGLE);
    std::optional<Crop> crop;
    if (_crop && !std::isnan(_crop->x) && !std::isnan(_crop->y) && !std::isnan(_crop->w) &&
        !std::isnan(_crop->h)) {
        Crop c;
        c.x = std::min(std::max(_crop->x, 0.0), 1.0);
        c.y = std::min(std::max(_crop->y, 0.0), 1.0);
        // The upper bound last: a crop starting at 1.0 keeps no width at all.
        c.w = std::min(std::max(_crop->w, 0.000001), 1.0 - c.x);
        c.h = std::min(std::max(_crop->h, 0.000001), 1.0 - c.y);
        const bool whole = c.x < 0.000001 && c.y < 0.000001 && c.w > 0.999999 && c.h > 0.999999;
        if (!whole) crop = c;
    }
    return Edit(quarter, angle, crop);
}

bool Edit::is_identity() const {
    const Edit n = normalized();
    return n._quarter == 0 && n._angle == 0.0 && !n._crop;
}

std::weak_ordering Edit::operator<=>(const Edit& other) const {
    if (_quarter != other._quarter)
        return _quarter < other._quarter ? std::weak_ordering::less : std::weak_ordering::greater;
    if (auto c = compare_double(_angle, other._angle); c != 0) return c;
    if (!_crop || !other._crop)
        return bool(_crop) == bool(other._crop)
                   ? std::weak_ordering::equivalent
                   : (_crop ? std::weak_ordering::greater : std::weak_ordering::less);
    const Crop &p = *_crop, &q = *other._crop;
    const std::pair<double, double> fields[] = {{p.x, q.x}, {p.y, q.y}, {p.w, q.w}, {p.h, q.h}};
    for (auto [a, b] : fields)
        if (auto c = compare_double(a, b); c != 0) return c;
    return std::weak_ordering::equivalent;
}

std::size_t Edit::hash() const {
    std::size_t seed = std::hash<int>{}(_quarter);
    hash_mix(seed, hash_double(_angle));
    hash_mix(seed, _crop ? 1 : 0);
    if (_crop)
        for (double v : {_crop->x, _crop->y, _crop->w, _crop->h}) hash_mix(seed, hash_double(v));
    return seed;
}

// ---- sizes and coefficients ----------------------------------------------------------

std::pair<int, int> turned_size(int width, int height, const Edit& edit) {
    if (edit.quarter() % 2 != 0) return {height, width};
    return {width, height};
}

std::pair<double, double> frame_size(int width, int height, const Edit& edit) {
    const auto [tw, th] = turned_size(width, height, edit);
    const double w = tw, h = th;
    if (edit.angle() == 0.0) return {w, h};
    const double t = radians(std::fabs(edit.angle()));
    const double c = std::cos(t), s = std::sin(t);
    // The largest shrink of the turned rectangle that, turned back, still fits inside it.
    const double scale = std::min(w / (w * c + h * s), h / (w * s + h * c));
    return {std::max(1.0, w * scale - 2 * _TILT_MARGIN), std::max(1.0, h * scale - 2 * _TILT_MARGIN)};
}

std::pair<int, int> output_size(int width, int height, const Edit& edit) {
    const Edit e = edit.normalized();
    const auto [fw, fh] = frame_size(width, height, e);
    const double cw = e.crop() ? e.crop()->w : 1.0, ch = e.crop() ? e.crop()->h : 1.0;
    return {std::max(1, nearest(cw * fw)), std::max(1, nearest(ch * fh))};
}

CropOrigin _crop_origin(int width, int height, const Edit& edit) {
    const auto [tw, th] = turned_size(width, height, edit);
    const auto [fw, fh] = frame_size(width, height, edit);
    const Crop c = edit.crop().value_or(Crop{});
    return {(tw - fw) / 2 + c.x * fw, (th - fh) / 2 + c.y * fh, c.w * fw, c.h * fh};
}

std::array<double, 6> _affine(int width, int height, const Edit& edit, int out_w, int out_h) {
    const auto [tw, th] = turned_size(width, height, edit);
    const CropOrigin o = _crop_origin(width, height, edit);
    const double sx = o.cw / out_w, sy = o.ch / out_h;
    const double theta = radians(edit.angle());
    const double c = std::cos(theta), s = std::sin(theta);
    const double cx = tw / 2.0, cy = th / 2.0;
    return {c * sx,
            s * sy,
            c * (o.ox - cx) + s * (o.oy - cy) + cx,
            -s * sx,
            c * sy,
            -s * (o.ox - cx) + c * (o.oy - cy) + cy};
}

// ---- entry points ----------------------------------------------------------------------

Array _turn(const Array& array, int quarter, int threads) {
    quarter = ((quarter % 4) + 4) % 4;
    if (quarter == 0) return array;
    const auto [tw, th] = turned_size(array.width(), array.height(), Edit(quarter));
    return cut(array, quarter, 0, 0, tw, th, threads);
}

Array apply(const Array& array, const Edit& edit, int threads) {
    const Edit e = edit.normalized();
    if (e.is_identity()) return array;
    if (array.empty()) throw ValueError("cannot frame an empty picture");
    const int W = array.width(), H = array.height();
    const auto [out_w, out_h] = output_size(W, H, e);
    const auto [tw, th] = turned_size(W, H, e);

    if (e.angle() == 0.0) {
        // A plain cut: the lower bound first, then the upper one.
        const CropOrigin o = _crop_origin(W, H, e);
        const int x0 = std::min(std::max(nearest(o.ox), 0), tw - out_w);
        const int y0 = std::min(std::max(nearest(o.oy), 0), th - out_h);
        return cut(array, e.quarter(), x0, y0, out_w, out_h, threads);
    }

    Mapping m{_affine(W, H, e, out_w, out_h), std::vector<double>(std::size_t(out_w)),
              std::vector<double>(std::size_t(out_w))};
    for (int x = 0; x < out_w; ++x) {
        m.col_x[std::size_t(x)] = m.a[0] * (x + 0.5);
        m.col_y[std::size_t(x)] = m.a[3] * (x + 0.5);
    }
    const TurnedView v = turned_view(array, e.quarter());
    const DType out_type = array.dtype();
    Array out = Array::uninit(out_h, out_w, array.channels(), out_type);
    switch (out_type) {
    case DType::U8: tilt<std::uint8_t>(v, m, out, threads); break;
    case DType::U16: tilt<std::uint16_t>(v, m, out, threads); break;
    case DType::F32: tilt<float>(v, m, out, threads); break;
    }
    return out;
}

Array frame_image(const Array& array, const Edit& edit, int threads) {
    return apply(array, Edit(edit.quarter(), edit.angle()), threads);
}

void _set_plain_tilt(bool plain) { g_plain_tilt.store(plain); }

}  // namespace brisora::edits
