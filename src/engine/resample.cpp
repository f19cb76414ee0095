// The one separable resampler: weights computed once per axis, a horizontal pass over blocks of
// eight rows and a vertical pass over whole rows, both vectorised and split over the worker pool.
#include "engine/resample.h"

// standard library
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// Vectors pass between always-inlined helpers only, so the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace brisora::resample {
namespace {

// The hot loops are built twice, for AVX2 with FMA and for the baseline, and picked at load.
#define BRISORA_HOT __attribute__((target_clones("arch=x86-64-v3", "default")))
#define BRISORA_INLINE [[gnu::always_inline]] inline

enum class Kernel { Lanczos3, Keys };

// ---- vectors ----------------------------------------------------------------

// Eight lanes everywhere: the horizontal pass holds one row of a block of eight in each lane.
constexpr int LANES = 8;

template <typename A> struct VecOf;
template <> struct VecOf<float> {
    typedef float type __attribute__((vector_size(32)));
    typedef std::int32_t mask __attribute__((vector_size(32)));
};
template <> struct VecOf<double> {
    typedef double type __attribute__((vector_size(64)));
    typedef std::int64_t mask __attribute__((vector_size(64)));
};
template <typename A> using Vec = typename VecOf<A>::type;

typedef std::uint8_t v8u8 __attribute__((vector_size(8)));
typedef std::uint16_t v8u16 __attribute__((vector_size(16)));
typedef std::int32_t v8i32 __attribute__((vector_size(32)));
typedef float v8f32 __attribute__((vector_size(32)));

// Eight values at p as accumulator lanes.
template <typename A, typename In> BRISORA_INLINE Vec<A> load8(const In* p) {
    if constexpr (std::is_same_v<In, std::uint8_t>) {
        v8u8 v;
        std::memcpy(&v, p, sizeof v);
        return __builtin_convertvector(v, Vec<A>);
    } else if constexpr (std::is_same_v<In, std::uint16_t>) {
        v8u16 v;
        std::memcpy(&v, p, sizeof v);
        return __builtin_convertvector(v, Vec<A>);
    } else {
        v8f32 v;
        std::memcpy(&v, p, sizeof v);
        return __builtin_convertvector(v, Vec<A>);
    }
}

// ---- kernels and weights --------------------------------------------------------

double sinc(double x) {
    if (x == 0.0) return 1.0;
    const double px = M_PI * x;
    return std::sin(px) / px;
}

double lanczos3(double x) { return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Keys' cubic convolution with a = -0.5.
double keys(double x) {
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// The sampling of one axis, made once per resize.
struct AxisPlan {
    int n_out = 0;
    int lo = 0, hi = 0;              // input samples read by any output: [lo, hi)
    int taps = 0;                    // the widest window; weights are stored taps apart
    std::vector<int> start, count;   // window of each output
    std::vector<double> w;           // n_out × taps, normalised, zero beyond count
    std::vector<float> wf;           // the same as float, for the 8-bit passes
    float bound = 0.0f;              // float error bound of an 8-bit sum (see round_u8)
};

AxisPlan plan_axis(int n, int m, double a0, double a1, Kernel kernel) {
    const double support = kernel == Kernel::Keys ? 2.0 : 3.0;
    const double r = (a1 - a0) / m;
    const double f = std::max(r, 1.0);
    const double reach = support * f;
    AxisPlan p;
    p.n_out = m;
    p.start.resize(std::size_t(m));
    p.count.resize(std::size_t(m));
    for (int i = 0; i < m; ++i) {
        const double c = a0 + (i + 0.5) * r;
        // Casts truncate toward zero, as the rule says; the clamps keep the window inside.
        const int j0 = std::max(0, int(c - reach + 0.5));
        const int j1 = std::min(n, int(c + reach + 0.5));
        p.start[std::size_t(i)] = std::min(j0, n - 1);
        p.count[std::size_t(i)] = std::max(1, j1 - p.start[std::size_t(i)]);
        p.taps = std::max(p.taps, p.count[std::size_t(i)]);
    }
    p.lo = p.start.front();
    p.hi = p.start.back() + p.count.back();
    for (int i = 0; i < m; ++i) {
        p.lo = std::min(p.lo, p.start[std::size_t(i)]);
        p.hi = std::max(p.hi, p.start[std::size_t(i)] + p.count[std::size_t(i)]);
    }
    p.w.assign(std::size_t(m) * std::size_t(p.taps), 0.0);
    p.wf.assign(p.w.size(), 0.0f);
    double worst = 0.0;
    for (int i = 0; i < m; ++i) {
        const double c = a0 + (i + 0.5) * r;
        double* w = &p.w[std::size_t(i) * std::size_t(p.taps)];
        const int j0 = p.start[std::size_t(i)], k_n = p.count[std::size_t(i)];
        double sum = 0.0;
        for (int k = 0; k < k_n; ++k) {
            const double x = (j0 + k - c + 0.5) / f;
            w[k] = kernel == Kernel::Keys ? keys(x) : lanczos3(x);
            sum += w[k];
        }
        double mag = 0.0;
        for (int k = 0; k < k_n; ++k) {
            if (sum != 0.0) w[k] /= sum;
            mag += std::fabs(w[k]);
            p.wf[std::size_t(i) * std::size_t(p.taps) + std::size_t(k)] = float(w[k]);
        }
        // A float sum of k products of 8-bit values is within (k + 1) units of 2^-24 of
        // sum |w| × 255 of the exact one (weights rounded to float included); twice that is safe.
        worst = std::max(worst, 2.0 * (k_n + 2) * 0x1p-24 * 255.0 * mag);
    }
    p.bound = float(worst + 1e-6);
    return p;
}

// ---- rounding of 8-bit results -------------------------------------------------

// The rule's own value: the double sum, rounded half up and clamped. Kept out of line (and out
// of the AVX2 build) so that no fused multiply-add changes it.
[[gnu::noinline]] std::uint8_t exact_u8(const double* w, int n, const std::uint8_t* src, std::size_t stride) {
    double acc = 0.0;
    for (int k = 0; k < n; ++k) acc += w[k] * double(src[std::size_t(k) * stride]);
    return std::uint8_t(std::clamp(std::floor(acc + 0.5), 0.0, 255.0));
}

// Rounds eight float sums to 8 bits. A lane whose sum lies within `bound` of a rounding edge
// (a half) is marked in `unsure`: only there can the float sum and the double sum round apart.
BRISORA_INLINE v8i32 round_u8(Vec<float> acc, float bound, v8i32& unsure) {
    const Vec<float> zero = {}, top = zero + 255.0f;
    Vec<float> c = acc < zero ? zero : acc;
    c = c > top ? top : c;
    const Vec<float> t = c + 0.5f;
    const v8i32 q = __builtin_convertvector(t, v8i32);
    const Vec<float> frac = t - __builtin_convertvector(q, Vec<float>);
    unsure = (frac < bound) | (frac > 1.0f - bound);
    return q;
}

// Final or intermediate float results: the double sum stored as float, clipped on request.
BRISORA_INLINE v8f32 round_f32(Vec<double> acc, bool clip) {
    v8f32 v = __builtin_convertvector(acc, v8f32);
    if (clip) {
        const v8f32 zero = {}, one = zero + 1.0f;
        v = v < zero ? zero : v;
        v = v > one ? one : v;
    }
    return v;
}

// 16-bit results: the float result + 0.5, clipped to 0..65535, fraction cut off.
BRISORA_INLINE v8i32 round_u16(Vec<double> acc) {
    const v8f32 zero = {}, top = zero + 65535.0f;
    v8f32 t = __builtin_convertvector(acc, v8f32) + 0.5f;
    t = t < zero ? zero : t;
    t = t > top ? top : t;
    return __builtin_convertvector(t, v8i32);
}

// ---- horizontal pass ---------------------------------------------------------------

// What a pass writes and how: Out is the element type, clip only for float.
struct PassOut {
    bool clip = false;
};

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};

template <typename A> std::unique_ptr<A[], AlignedFree> aligned_buffer(std::size_t n) {
    const std::size_t bytes = (n * sizeof(A) + 63) / 64 * 64;
    A* p = static_cast<A*>(std::aligned_alloc(64, bytes ? bytes : 64));
    if (!p) throw std::bad_alloc();
    return std::unique_ptr<A[], AlignedFree>(p);
}

// One block of up to eight rows. The rows are first laid out column by column with the eight
// rows side by side (packed[(x·C + ch)·8 + r]), so each tap is one vector operation over the
// eight rows and the loop over taps needs no gather.
template <typename In, typename A, typename Out, int CT>
BRISORA_INLINE void h_block(const In* const* rows, int nrows, int c_rt, const AxisPlan& ax, A* packed,
                            Out* const* dst, PassOut how) {
    const int C = CT > 0 ? CT : c_rt;
    using V = Vec<A>;
    const std::size_t span = std::size_t(ax.hi - ax.lo) * std::size_t(C);
    for (int r = 0; r < LANES; ++r) {
        if (r < nrows) {
            const In* s = rows[r] + std::size_t(ax.lo) * std::size_t(C);
            for (std::size_t v = 0; v < span; ++v) packed[v * LANES + std::size_t(r)] = A(s[v]);
        } else {
            for (std::size_t v = 0; v < span; ++v) packed[v * LANES + std::size_t(r)] = A(0);
        }
    }
    const V* pv = reinterpret_cast<const V*>(packed);
    const A* weights;
    if constexpr (std::is_same_v<A, float>) weights = ax.wf.data();
    else weights = ax.w.data();
    constexpr int CMAX = CT > 0 ? CT : 1;
    for (int i = 0; i < ax.n_out; ++i) {
        const int s = ax.start[std::size_t(i)] - ax.lo, n = ax.count[std::size_t(i)];
        const A* w = weights + std::size_t(i) * std::size_t(ax.taps);
        for (int ch0 = 0; ch0 < C; ch0 += CMAX) {
            V acc[CMAX] = {};
            const V* p = pv + std::size_t(s) * std::size_t(C) + std::size_t(ch0);
            for (int k = 0; k < n; ++k) {
                const A wk = w[k];
                for (int ch = 0; ch < CMAX; ++ch) acc[ch] += wk * p[std::size_t(k) * std::size_t(C) + std::size_t(ch)];
            }
            for (int ch = 0; ch < CMAX; ++ch) {
                const std::size_t at = std::size_t(i) * std::size_t(C) + std::size_t(ch0 + ch);
                if constexpr (std::is_same_v<Out, std::uint8_t>) {
                    v8i32 unsure;
                    const v8i32 q = round_u8(acc[ch], ax.bound, unsure);
                    for (int r = 0; r < nrows; ++r) {
                        std::uint8_t v = std::uint8_t(q[r]);
                        if (unsure[r]) {
                            const std::uint8_t* s8 = reinterpret_cast<const std::uint8_t*>(rows[r]);
                            v = exact_u8(ax.w.data() + std::size_t(i) * std::size_t(ax.taps), n,
                                         s8 + std::size_t(ax.start[std::size_t(i)]) * std::size_t(C) +
                                             std::size_t(ch0 + ch),
                                         std::size_t(C));
                        }
                        dst[r][at] = v;
                    }
                } else if constexpr (std::is_same_v<Out, float>) {
                    const v8f32 v = round_f32(acc[ch], how.clip);
                    for (int r = 0; r < nrows; ++r) dst[r][at] = v[r];
                } else {
                    const v8i32 v = round_u16(acc[ch]);
                    for (int r = 0; r < nrows; ++r) dst[r][at] = Out(v[r]);
                }
            }
        }
    }
}

template <typename In, typename A, typename Out>
BRISORA_INLINE void h_block_any(const In* const* rows, int nrows, int c, const AxisPlan& ax, A* packed,
                                Out* const* dst, PassOut how) {
    switch (c) {
    case 1: h_block<In, A, Out, 1>(rows, nrows, c, ax, packed, dst, how); break;
    case 2: h_block<In, A, Out, 2>(rows, nrows, c, ax, packed, dst, how); break;
    case 3: h_block<In, A, Out, 3>(rows, nrows, c, ax, packed, dst, how); break;
    case 4: h_block<In, A, Out, 4>(rows, nrows, c, ax, packed, dst, how); break;
    default: h_block<In, A, Out, 0>(rows, nrows, c, ax, packed, dst, how); break;
    }
}

using Rows8 = const std::uint8_t* const*;
using Rows16 = const std::uint16_t* const*;
using RowsF = const float* const*;

BRISORA_HOT void h_u8(Rows8 rows, int nrows, int c, const AxisPlan& ax, float* packed, std::uint8_t* const* dst,
                      PassOut how) {
    h_block_any<std::uint8_t, float, std::uint8_t>(rows, nrows, c, ax, packed, dst, how);
}
BRISORA_HOT void h_f32(RowsF rows, int nrows, int c, const AxisPlan& ax, double* packed, float* const* dst,
                       PassOut how) {
    h_block_any<float, double, float>(rows, nrows, c, ax, packed, dst, how);
}
BRISORA_HOT void h_u16_f32(Rows16 rows, int nrows, int c, const AxisPlan& ax, double* packed, float* const* dst,
                           PassOut how) {
    h_block_any<std::uint16_t, double, float>(rows, nrows, c, ax, packed, dst, how);
}
BRISORA_HOT void h_u16(Rows16 rows, int nrows, int c, const AxisPlan& ax, double* packed,
                       std::uint16_t* const* dst, PassOut how) {
    h_block_any<std::uint16_t, double, std::uint16_t>(rows, nrows, c, ax, packed, dst, how);
}

void h_dispatch(Rows8 r, int n, int c, const AxisPlan& ax, float* p, std::uint8_t* const* d, PassOut how) {
    h_u8(r, n, c, ax, p, d, how);
}
void h_dispatch(RowsF r, int n, int c, const AxisPlan& ax, double* p, float* const* d, PassOut how) {
    h_f32(r, n, c, ax, p, d, how);
}
void h_dispatch(Rows16 r, int n, int c, const AxisPlan& ax, double* p, float* const* d, PassOut how) {
    h_u16_f32(r, n, c, ax, p, d, how);
}
void h_dispatch(Rows16 r, int n, int c, const AxisPlan& ax, double* p, std::uint16_t* const* d, PassOut how) {
    h_u16(r, n, c, ax, p, d, how);
}

// Rows [y0, y1) of src resampled along x into rows 0.. of dst.
template <typename In, typename A, typename Out>
void h_pass(const Array& src, int y0, int y1, const AxisPlan& ax, Array& dst, PassOut how) {
    const int c = src.channels();
    const int blocks = (y1 - y0 + LANES - 1) / LANES;
    const std::size_t per_block = std::size_t(ax.n_out) * std::size_t(c) * LANES * std::size_t(ax.taps);
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t(1) << 20) / std::max<std::size_t>(per_block, 1));
    parallel_for(std::size_t(blocks), grain, [&](std::size_t b0, std::size_t b1) {
        auto packed = aligned_buffer<A>(std::size_t(ax.hi - ax.lo) * std::size_t(c) * LANES);
        const In* rows[LANES];
        Out* out[LANES];
        for (std::size_t b = b0; b < b1; ++b) {
            const int first = y0 + int(b) * LANES;
            const int n = std::min(LANES, y1 - first);
            for (int r = 0; r < n; ++r) {
                rows[r] = src.row<In>(first + r);
                out[r] = dst.row<Out>(first - y0 + r);
            }
            h_dispatch(rows, n, c, ax, packed.get(), out, how);
        }
    });
}

// ---- vertical pass -----------------------------------------------------------------

// The same rounding rules one value at a time, for the last values of a row.
template <typename In, typename Out>
[[gnu::noinline]] Out v_scalar(const In* const* rows, const double* wd, int n, std::size_t x, PassOut how) {
    double acc = 0.0;
    for (int k = 0; k < n; ++k) acc += wd[k] * double(rows[k][x]);
    if constexpr (std::is_same_v<Out, std::uint8_t>) {
        return std::uint8_t(std::clamp(std::floor(acc + 0.5), 0.0, 255.0));
    } else if constexpr (std::is_same_v<Out, float>) {
        const float v = float(acc);
        return how.clip ? std::clamp(v, 0.0f, 1.0f) : v;
    } else {
        return Out(std::clamp(float(acc) + 0.5f, 0.0f, 65535.0f));
    }
}

// One output row from the rows its window covers, in chunks of 32 values held in registers.
template <typename In, typename A, typename Out>
BRISORA_INLINE void v_row(const In* const* rows, const A* w, const double* wd, int n, std::size_t len, float bound,
                          Out* dst, PassOut how) {
    using V = Vec<A>;
    constexpr std::size_t U = 4, STEP = U * LANES;
    auto store = [&](std::size_t at, V acc) {
        if constexpr (std::is_same_v<Out, std::uint8_t>) {
            v8i32 unsure;
            const v8i32 q = round_u8(acc, bound, unsure);
            const v8u8 b = __builtin_convertvector(q, v8u8);
            std::memcpy(dst + at, &b, sizeof b);
            bool any = false;
            for (int l = 0; l < LANES; ++l) any |= unsure[l] != 0;
            if (any)
                for (int l = 0; l < LANES; ++l)
                    if (unsure[l]) dst[at + std::size_t(l)] = v_scalar<In, Out>(rows, wd, n, at + std::size_t(l), how);
        } else if constexpr (std::is_same_v<Out, float>) {
            const v8f32 v = round_f32(acc, how.clip);
            std::memcpy(dst + at, &v, sizeof v);
        } else {
            const v8u16 v = __builtin_convertvector(round_u16(acc), v8u16);
            std::memcpy(dst + at, &v, sizeof v);
        }
    };
    std::size_t x = 0;
    for (; x + STEP <= len; x += STEP) {
        V acc[U] = {};
        for (int k = 0; k < n; ++k) {
            const A wk = w[k];
            const In* row = rows[k] + x;
            for (std::size_t u = 0; u < U; ++u) acc[u] += wk * load8<A>(row + u * LANES);
        }
        for (std::size_t u = 0; u < U; ++u) store(x + u * LANES, acc[u]);
    }
    for (; x + LANES <= len; x += LANES) {
        V acc = {};
        for (int k = 0; k < n; ++k) acc += w[k] * load8<A>(rows[k] + x);
        store(x, acc);
    }
    for (; x < len; ++x) dst[x] = v_scalar<In, Out>(rows, wd, n, x, how);
}

BRISORA_HOT void v_u8(Rows8 rows, const AxisPlan& ax, int i, std::size_t len, std::uint8_t* dst, PassOut how) {
    const std::size_t at = std::size_t(i) * std::size_t(ax.taps);
    v_row<std::uint8_t, float, std::uint8_t>(rows, ax.wf.data() + at, ax.w.data() + at, ax.count[std::size_t(i)], len,
                                             ax.bound, dst, how);
}
BRISORA_HOT void v_f32(RowsF rows, const AxisPlan& ax, int i, std::size_t len, float* dst, PassOut how) {
    const std::size_t at = std::size_t(i) * std::size_t(ax.taps);
    v_row<float, double, float>(rows, ax.w.data() + at, ax.w.data() + at, ax.count[std::size_t(i)], len, 0.0f, dst,
                                how);
}
BRISORA_HOT void v_f32_u16(RowsF rows, const AxisPlan& ax, int i, std::size_t len, std::uint16_t* dst, PassOut how) {
    const std::size_t at = std::size_t(i) * std::size_t(ax.taps);
    v_row<float, double, std::uint16_t>(rows, ax.w.data() + at, ax.w.data() + at, ax.count[std::size_t(i)], len, 0.0f,
                                        dst, how);
}
BRISORA_HOT void v_u16(Rows16 rows, const AxisPlan& ax, int i, std::size_t len, std::uint16_t* dst, PassOut how) {
    const std::size_t at = std::size_t(i) * std::size_t(ax.taps);
    v_row<std::uint16_t, double, std::uint16_t>(rows, ax.w.data() + at, ax.w.data() + at, ax.count[std::size_t(i)],
                                                len, 0.0f, dst, how);
}

void v_dispatch(Rows8 r, const AxisPlan& ax, int i, std::size_t len, std::uint8_t* d, PassOut how) {
    v_u8(r, ax, i, len, d, how);
}
void v_dispatch(RowsF r, const AxisPlan& ax, int i, std::size_t len, float* d, PassOut how) {
    v_f32(r, ax, i, len, d, how);
}
void v_dispatch(RowsF r, const AxisPlan& ax, int i, std::size_t len, std::uint16_t* d, PassOut how) {
    v_f32_u16(r, ax, i, len, d, how);
}
void v_dispatch(Rows16 r, const AxisPlan& ax, int i, std::size_t len, std::uint16_t* d, PassOut how) {
    v_u16(r, ax, i, len, d, how);
}

// Every output row of dst from the rows of src, whose row 0 is input row `offset` of the axis.
template <typename In, typename Out>
void v_pass(const Array& src, int offset, const AxisPlan& ax, Array& dst, PassOut how) {
    const std::size_t len = src.row_values();
    const std::size_t grain = std::max<std::size_t>(1, (std::size_t(1) << 18) / std::max<std::size_t>(len * std::size_t(ax.taps), 1));
    parallel_for(std::size_t(ax.n_out), grain, [&](std::size_t i0, std::size_t i1) {
        std::vector<const In*> rows(std::size_t(ax.taps));
        for (std::size_t i = i0; i < i1; ++i) {
            const int s = ax.start[i] - offset;
            for (int k = 0; k < ax.count[i]; ++k) rows[std::size_t(k)] = src.row<In>(s + k);
            v_dispatch(rows.data(), ax, int(i), len, dst.row<Out>(int(i)), how);
        }
    });
}

// ---- the whole resize --------------------------------------------------------------

void check_size(int width, int height) {
    if (width < 1 || height < 1)
        throw ValueError("resize to an empty size " + std::to_string(width) + "x" + std::to_string(height));
}

Area checked_area(const Array& src, const std::optional<Area>& area) {
    if (!area) return Area{0.0, 0.0, double(src.width()), double(src.height())};
    const Area& a = *area;
    // Written so that a NaN edge fails too.
    const bool ok = a.x0 >= 0.0 && a.x0 <= a.x1 && a.x1 <= double(src.width()) && a.y0 >= 0.0 && a.y0 <= a.y1 &&
                    a.y1 <= double(src.height());
    if (!ok)
        throw ValueError("resize area (" + std::to_string(a.x0) + ", " + std::to_string(a.y0) + ", " +
                         std::to_string(a.x1) + ", " + std::to_string(a.y1) + ") is not inside the " +
                         std::to_string(src.width()) + "x" + std::to_string(src.height()) + " picture");
    return a;
}

// Horizontal pass (In → Mid), then vertical (Mid → Out); A is the accumulator of the passes.
template <typename In, typename Mid, typename Out, typename A>
Array separable(const Array& src, int width, int height, const std::optional<Area>& area, Kernel kernel,
                PassOut final_how) {
    check_size(width, height);
    if (src.empty()) throw ValueError("resize of an empty picture");
    const Area a = checked_area(src, area);
    const int w = src.width(), h = src.height(), c = src.channels();
    const bool do_x = area || width != w;
    const bool do_y = area || height != h;
    const DType out_type = dtype_of<Out>();
    if (!do_x && !do_y) {
        Array out = Array::uninit(h, w, c, out_type);
        const In* s = src.data<In>();
        Out* d = out.data<Out>();
        for (std::size_t v = 0; v < src.value_count(); ++v) {
            if constexpr (std::is_same_v<Out, float>) d[v] = final_how.clip ? std::clamp(float(s[v]), 0.0f, 1.0f) : float(s[v]);
            else d[v] = Out(s[v]);
        }
        return out;
    }
    std::optional<AxisPlan> py;
    int y_lo = 0, y_hi = h;
    if (do_y) {
        py = plan_axis(h, height, a.y0, a.y1, kernel);
        // Only the rows the vertical pass reads need the horizontal pass.
        y_lo = py->lo;
        y_hi = py->hi;
    }
    if (do_x) {
        const AxisPlan px = plan_axis(w, width, a.x0, a.x1, kernel);
        if (!do_y) {
            Array out = Array::uninit(h, width, c, out_type);
            h_pass<In, A, Out>(src, 0, h, px, out, final_how);
            return out;
        }
        Array mid = Array::uninit(y_hi - y_lo, width, c, dtype_of<Mid>());
        h_pass<In, A, Mid>(src, y_lo, y_hi, px, mid, PassOut{});
        Array out = Array::uninit(height, width, c, out_type);
        v_pass<Mid, Out>(mid, y_lo, *py, out, final_how);
        return out;
    }
    Array out = Array::uninit(height, w, c, out_type);
    v_pass<In, Out>(src, 0, *py, out, final_how);
    return out;
}

}  // namespace

Array lanczos_f32(const Array& src, int width, int height, const std::optional<Area>& area, bool clip01) {
    return separable<float, float, float, double>(src, width, height, area, Kernel::Lanczos3, PassOut{clip01});
}

Array lanczos_u8(const Array& src, int width, int height, const std::optional<Area>& area) {
    return separable<std::uint8_t, std::uint8_t, std::uint8_t, float>(src, width, height, area, Kernel::Lanczos3,
                                                                        PassOut{});
}

Array bicubic_u8(const Array& src, int width, int height) {
    return separable<std::uint8_t, std::uint8_t, std::uint8_t, float>(src, width, height, std::nullopt, Kernel::Keys,
                                                                        PassOut{});
}

Array resize(const Array& values, int width, int height) {
    if (values.width() == width && values.height() == height) return values;
    switch (values.dtype()) {
    case DType::U8: return lanczos_u8(values, width, height);
    case DType::U16:
        return separable<std::uint16_t, float, std::uint16_t, double>(values, width, height, std::nullopt,
                                                                      Kernel::Lanczos3, PassOut{});
    case DType::F32: return lanczos_f32(values, width, height, std::nullopt, true);
    }
    throw ValueError("resize of an unknown element type");
}

}  // namespace brisora::resample
