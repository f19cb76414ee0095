// The one separable resampler: weights computed once per axis, a horizontal pass over blocks of
// eight rows and a vertical pass over whole rows, both vectorised and split over the worker pool.
#include "engine/resample.h"

// standard library
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

// Vectors pass between always-inlined helpers only, so the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace brisora::resample {
namespace {

// The hot loops are built twice, for AVX2 with FMA and for the baseline, and picked once by the
// processor. Picked by hand, not with target_clones: its resolver runs while the program is still
// being loaded, and under ThreadSanitizer that instrumented resolver crashes before main.
// Only when optimising: unoptimised code leaves the 32-byte vector helpers out of line, and an
// AVX2 build then passes them in registers where the baseline helper reads them from memory.
#ifdef __OPTIMIZE__
#define BRISORA_V3 __attribute__((target("arch=x86-64-v3")))
bool cpu_v3() {
    static const bool v3 = [] {
        __builtin_cpu_init();
#ifdef __clang__
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("bmi2");
#else
        return __builtin_cpu_supports("x86-64-v3") != 0;
#endif
    }();
    return v3;
}
#else
#define BRISORA_V3
bool cpu_v3() { return false; }
#endif
#define BRISORA_INLINE [[gnu::always_inline]] inline

enum class Kernel { Lanczos3, Keys };

// ---- vectors ----------------------------------------------------------------

// Eight lanes everywhere: the horizontal pass holds one row of a block of eight in each lane.
constexpr int LANES = 8;

typedef double v4f64 __attribute__((vector_size(32)));
typedef float v4f32 __attribute__((vector_size(16)));

// Eight doubles as two halves of one register width each: compilers spill a single 64-byte
// generic vector to the stack on every operation when the machine has no such registers.
struct D8 {
    v4f64 lo, hi;
};
BRISORA_INLINE D8 operator*(double w, const D8& v) { return {w * v.lo, w * v.hi}; }
BRISORA_INLINE D8& operator+=(D8& a, const D8& b) {
    a.lo += b.lo;
    a.hi += b.hi;
    return a;
}

template <typename A> struct VecOf;
template <> struct VecOf<float> {
    typedef float type __attribute__((vector_size(32)));
};
template <> struct VecOf<double> {
    using type = D8;
};
template <typename A> using Vec = typename VecOf<A>::type;

typedef std::uint8_t v8u8 __attribute__((vector_size(8)));
typedef std::uint16_t v8u16 __attribute__((vector_size(16)));
typedef std::int32_t v8i32 __attribute__((vector_size(32)));
typedef float v8f32 __attribute__((vector_size(32)));

typedef std::uint8_t v16u8 __attribute__((vector_size(16)));
typedef std::uint16_t v8u16x __attribute__((vector_size(16)));
typedef std::int32_t v4i32 __attribute__((vector_size(16)));
typedef std::uint32_t v4u32 __attribute__((vector_size(16)));

// Eight bytes to eight floats by zero-extending interleaves, which compilers turn into
// pmovzx/punpck; a plain vector conversion is done lane by lane.
BRISORA_INLINE v8f32 bytes_to_f32(v8u8 bytes) {
    v16u8 v = {};
    std::memcpy(&v, &bytes, 8);
    const v16u8 z8 = {};
    const v16u8 w = __builtin_shufflevector(v, z8, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    v8u16x u;
    std::memcpy(&u, &w, 16);
    const v8u16x z16 = {};
    const v8u16x lo = __builtin_shufflevector(u, z16, 0, 8, 1, 9, 2, 10, 3, 11);
    const v8u16x hi = __builtin_shufflevector(u, z16, 4, 12, 5, 13, 6, 14, 7, 15);
    v4i32 l, h;
    std::memcpy(&l, &lo, 16);
    std::memcpy(&h, &hi, 16);
    return __builtin_convertvector(__builtin_shufflevector(l, h, 0, 1, 2, 3, 4, 5, 6, 7), v8f32);
}

// The low byte of each lane, by one shuffle; a plain narrowing conversion goes lane by lane.
BRISORA_INLINE v8u8 low_bytes(v8i32 q) {
    typedef std::uint8_t v32u8 __attribute__((vector_size(32)));
    v32u8 b;
    std::memcpy(&b, &q, sizeof b);
    return __builtin_shufflevector(b, b, 0, 4, 8, 12, 16, 20, 24, 28);
}

// Eight values at p as accumulator lanes.
template <typename A, typename In> BRISORA_INLINE Vec<A> load8(const In* p) {
    if constexpr (std::is_same_v<In, std::uint8_t>) {
        v8u8 v;
        std::memcpy(&v, p, sizeof v);
        return bytes_to_f32(v);
    } else if constexpr (std::is_same_v<In, std::uint16_t>) {
        static_assert(std::is_same_v<A, double>);
        v8u16 v;
        std::memcpy(&v, p, sizeof v);
        const v8i32 i = __builtin_convertvector(v, v8i32);
        return D8{__builtin_convertvector(__builtin_shufflevector(i, i, 0, 1, 2, 3), v4f64),
                  __builtin_convertvector(__builtin_shufflevector(i, i, 4, 5, 6, 7), v4f64)};
    } else if constexpr (std::is_same_v<A, float>) {
        v8f32 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        v4f32 lo, hi;
        std::memcpy(&lo, p, sizeof lo);
        std::memcpy(&hi, p + 4, sizeof hi);
        return D8{__builtin_convertvector(lo, v4f64), __builtin_convertvector(hi, v4f64)};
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
    int seg_span = 0;                // input samples read by any SEGMENT consecutive outputs
};

// Outputs of one horizontal step: their input samples are packed together and stay in cache.
constexpr int SEGMENT = 128;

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
    for (int i = 0; i < m; i += SEGMENT) {
        int first = n, last = 0;
        for (int k = i; k < std::min(m, i + SEGMENT); ++k) {
            first = std::min(first, p.start[std::size_t(k)]);
            last = std::max(last, p.start[std::size_t(k)] + p.count[std::size_t(k)]);
        }
        p.seg_span = std::max(p.seg_span, last - first);
    }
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

BRISORA_INLINE bool any_lane(v8i32 mask) {
    std::uint64_t part[4];
    std::memcpy(part, &mask, sizeof part);
    return (part[0] | part[1] | part[2] | part[3]) != 0;
}

// Final or intermediate float results: the double sum stored as float, clipped on request.
BRISORA_INLINE v8f32 to_f32(const D8& acc) {
    const v4f32 lo = __builtin_convertvector(acc.lo, v4f32), hi = __builtin_convertvector(acc.hi, v4f32);
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

BRISORA_INLINE v8f32 round_f32(const D8& acc, bool clip) {
    v8f32 v = to_f32(acc);
    if (clip) {
        const v8f32 zero = {}, one = zero + 1.0f;
        v = v < zero ? zero : v;
        v = v > one ? one : v;
    }
    return v;
}

// 16-bit results: the float result + 0.5, clipped to 0..65535, fraction cut off.
BRISORA_INLINE v8i32 round_u16(const D8& acc) {
    const v8f32 zero = {}, top = zero + 65535.0f;
    v8f32 t = to_f32(acc) + 0.5f;
    t = t < zero ? zero : t;
    t = t > top ? top : t;
    return __builtin_convertvector(t, v8i32);
}

// ---- horizontal pass ---------------------------------------------------------------

// What a pass writes and how: Out is the element type, clip only for float.
struct PassOut {
    bool clip = false;
};

// Scratch memory kept between calls: fresh pages cost a fault each on first touch, which on
// some systems costs more than the resampling of the page itself.
class Scratch {
public:
    explicit Scratch(std::size_t bytes) : _bytes((std::max<std::size_t>(bytes, 64) + 63) / 64 * 64) {
        {
            std::lock_guard<std::mutex> lock(_mutex());
            auto& pool = _pool();
            for (auto it = pool.begin(); it != pool.end(); ++it)
                if (it->second >= _bytes) {
                    _data = it->first;
                    _bytes = it->second;
                    _pooled() -= _bytes;
                    pool.erase(it);
                    return;
                }
        }
        _data = std::aligned_alloc(64, _bytes);
        if (!_data) throw std::bad_alloc();
    }
    ~Scratch() {
        std::lock_guard<std::mutex> lock(_mutex());
        if (_pooled() + _bytes <= POOL_BYTES) {
            _pool().emplace_back(_data, _bytes);
            _pooled() += _bytes;
        } else {
            std::free(_data);
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    template <typename T> T* as() const { return static_cast<T*>(_data); }

private:
    static constexpr std::size_t POOL_BYTES = std::size_t(64) << 20;
    static std::mutex& _mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<void*, std::size_t>>& _pool() {
        static auto* pool = new std::vector<std::pair<void*, std::size_t>>();
        return *pool;
    }
    static std::size_t& _pooled() {
        static std::size_t n = 0;
        return n;
    }
    void* _data = nullptr;
    std::size_t _bytes;
};

// Eight rows of eight bytes turned so that each 8-byte group holds one value of all rows:
// three rounds of interleaving (bytes, pairs, quads).
BRISORA_INLINE void transpose8x8(const v8u8 (&in)[LANES], v8u8 (&out)[LANES]) {
    v16u8 t[4];
    for (int j = 0; j < 4; ++j)
        t[j] = __builtin_shufflevector(in[2 * j], in[2 * j + 1], 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    v8u16x u[4];
    for (int j = 0; j < 2; ++j) {
        v8u16x a, b;
        std::memcpy(&a, &t[2 * j], 16);
        std::memcpy(&b, &t[2 * j + 1], 16);
        u[2 * j] = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
        u[2 * j + 1] = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
    }
    for (int j = 0; j < 2; ++j) {
        v4u32 a, b;
        std::memcpy(&a, &u[j], 16);
        std::memcpy(&b, &u[j + 2], 16);
        const v4u32 lo = __builtin_shufflevector(a, b, 0, 4, 1, 5), hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
        std::memcpy(&out[4 * j], &lo, 16);
        std::memcpy(&out[4 * j + 2], &hi, 16);
    }
}

// Values [first, first + span) of up to eight rows into packed[v · 8 + r] as accumulator values,
// missing rows as zeros.
template <typename In, typename A>
BRISORA_INLINE void pack_rows(const In* const* rows, int nrows, std::size_t first, std::size_t span, A* packed) {
    static const In zeros[LANES] = {};
    const In* src[LANES];
    for (int r = 0; r < LANES; ++r) src[r] = r < nrows ? rows[r] + first : nullptr;
    std::size_t v = 0;
    if constexpr (std::is_same_v<In, std::uint8_t> && std::is_same_v<A, float>) {
        for (; v + LANES <= span; v += LANES) {
            v8u8 in[LANES], out[LANES];
            for (int r = 0; r < LANES; ++r) std::memcpy(&in[r], r < nrows ? src[r] + v : zeros, LANES);
            transpose8x8(in, out);
            for (int j = 0; j < LANES; ++j) {
                const Vec<float> f = bytes_to_f32(out[j]);
                std::memcpy(packed + (v + std::size_t(j)) * LANES, &f, sizeof f);
            }
        }
    }
    for (; v < span; ++v)
        for (int r = 0; r < LANES; ++r) packed[v * LANES + std::size_t(r)] = r < nrows ? A(src[r][v]) : A(0);
}

// One block of up to eight rows. The rows are first laid out column by column with the eight
// rows side by side (packed[(x·C + ch)·8 + r]), so each tap is one vector operation over the
// eight rows and the loop over taps needs no gather.
template <typename In, typename A, typename Out, int CT>
BRISORA_INLINE void h_block(const In* const* rows, int nrows, int c_rt, const AxisPlan& ax, A* packed,
                            Out* const* dst_rows, PassOut how) {
    const int C = CT > 0 ? CT : c_rt;
    constexpr int CMAX = CT > 0 ? CT : 1;
    using V = Vec<A>;
    // Local copies: byte stores could otherwise alias the pointer arrays and force reloads.
    Out* dst[LANES];
    const In* src[LANES];
    for (int r = 0; r < nrows; ++r) {
        dst[r] = dst_rows[r];
        src[r] = rows[r];
    }
    const A* weights;
    if constexpr (std::is_same_v<A, float>) weights = ax.wf.data();
    else weights = ax.w.data();
    for (int seg = 0; seg < ax.n_out; seg += SEGMENT) {
        const int seg_end = std::min(ax.n_out, seg + SEGMENT);
        int first = ax.start[std::size_t(seg)], last = first;
        for (int i = seg; i < seg_end; ++i) {
            first = std::min(first, ax.start[std::size_t(i)]);
            last = std::max(last, ax.start[std::size_t(i)] + ax.count[std::size_t(i)]);
        }
        pack_rows<In, A>(src, nrows, std::size_t(first) * std::size_t(C), std::size_t(last - first) * std::size_t(C),
                         packed);
        const V* pv = reinterpret_cast<const V*>(packed);
        for (int i = seg; i < seg_end; ++i) {
            const int s = ax.start[std::size_t(i)] - first, n = ax.count[std::size_t(i)];
            const A* w = weights + std::size_t(i) * std::size_t(ax.taps);
            for (int ch0 = 0; ch0 < C; ch0 += CMAX) {
                V acc[CMAX] = {};
                const V* p = pv + std::size_t(s) * std::size_t(C) + std::size_t(ch0);
                for (int k = 0; k < n; ++k) {
                    const A wk = w[k];
#pragma GCC unroll 4
                    for (int ch = 0; ch < CMAX; ++ch)
                        acc[ch] += wk * p[std::size_t(k) * std::size_t(C) + std::size_t(ch)];
                }
#pragma GCC unroll 4
                for (int ch = 0; ch < CMAX; ++ch) {
                    const std::size_t at = std::size_t(i) * std::size_t(C) + std::size_t(ch0 + ch);
                    if constexpr (std::is_same_v<A, float>) {
                        // 8-bit levels, as bytes or (between the passes) as floats.
                        v8i32 unsure;
                        const v8i32 q = round_u8(acc[ch], ax.bound, unsure);
                        for (int r = 0; r < nrows; ++r) dst[r][at] = Out(q[r]);
                        if (any_lane(unsure))
                            for (int r = 0; r < nrows; ++r)
                                if (unsure[r])
                                    dst[r][at] = Out(exact_u8(ax.w.data() + std::size_t(i) * std::size_t(ax.taps), n,
                                                          reinterpret_cast<const std::uint8_t*>(src[r]) +
                                                              std::size_t(ax.start[std::size_t(i)]) * std::size_t(C) +
                                                              std::size_t(ch0 + ch),
                                                          std::size_t(C)));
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

template <typename In, typename A, typename Out>
BRISORA_V3 void h_v3(const In* const* r, int n, int c, const AxisPlan& ax, A* p, Out* const* d, PassOut how) {
    h_block_any<In, A, Out>(r, n, c, ax, p, d, how);
}
template <typename In, typename A, typename Out>
void h_base(const In* const* r, int n, int c, const AxisPlan& ax, A* p, Out* const* d, PassOut how) {
    h_block_any<In, A, Out>(r, n, c, ax, p, d, how);
}
template <typename In, typename A, typename Out>
void h_dispatch(const In* const* r, int n, int c, const AxisPlan& ax, A* p, Out* const* d, PassOut how) {
    (cpu_v3() ? h_v3<In, A, Out> : h_base<In, A, Out>)(r, n, c, ax, p, d, how);
}

// Rows [y0, y1) of src resampled along x into rows 0.. of dst.
template <typename In, typename A, typename Out>
void h_pass(const Array& src, int y0, int y1, const AxisPlan& ax, Array& dst, PassOut how) {
    const int c = src.channels();
    const int blocks = (y1 - y0 + LANES - 1) / LANES;
    const std::size_t per_block = std::size_t(ax.n_out) * std::size_t(c) * LANES * std::size_t(ax.taps);
    const int grain = int(std::clamp<std::size_t>((std::size_t(1) << 20) / std::max<std::size_t>(per_block, 1), 1, 1024));
    parallel_for(blocks, [&](int b0, int b1) {
        Scratch packed(sizeof(A) * std::size_t(ax.seg_span) * std::size_t(c) * LANES);
        const In* rows[LANES];
        Out* out[LANES];
        for (int b = b0; b < b1; ++b) {
            const int first = y0 + b * LANES;
            const int n = std::min(LANES, y1 - first);
            for (int r = 0; r < n; ++r) {
                rows[r] = src.row<In>(first + r);
                out[r] = dst.row<Out>(first - y0 + r);
            }
            h_dispatch(rows, n, c, ax, packed.as<A>(), out, how);
        }
    }, 0, grain);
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
            const v8u8 b = low_bytes(q);
            std::memcpy(dst + at, &b, sizeof b);
            if (any_lane(unsure))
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
        // Four accumulators by hand: the compiler keeps them in registers only when unrolled.
        V acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
        for (int k = 0; k < n; ++k) {
            const A wk = w[k];
            const In* row = rows[k] + x;
            acc0 += wk * load8<A>(row);
            acc1 += wk * load8<A>(row + LANES);
            acc2 += wk * load8<A>(row + 2 * LANES);
            acc3 += wk * load8<A>(row + 3 * LANES);
        }
        store(x, acc0);
        store(x + LANES, acc1);
        store(x + 2 * LANES, acc2);
        store(x + 3 * LANES, acc3);
    }
    for (; x + LANES <= len; x += LANES) {
        V acc = {};
        for (int k = 0; k < n; ++k) acc += w[k] * load8<A>(rows[k] + x);
        store(x, acc);
    }
    for (; x < len; ++x) dst[x] = v_scalar<In, Out>(rows, wd, n, x, how);
}

// Rows to 8 bits add in float with the float weights and their bound; the rest in double.
template <typename In, typename Out>
BRISORA_INLINE void v_at(const In* const* rows, const AxisPlan& ax, int i, std::size_t len, Out* dst, PassOut how) {
    const std::size_t at = std::size_t(i) * std::size_t(ax.taps);
    const int n = ax.count[std::size_t(i)];
    if constexpr (std::is_same_v<Out, std::uint8_t>)
        v_row<In, float, Out>(rows, ax.wf.data() + at, ax.w.data() + at, n, len, ax.bound, dst, how);
    else
        v_row<In, double, Out>(rows, ax.w.data() + at, ax.w.data() + at, n, len, 0.0f, dst, how);
}
template <typename In, typename Out>
BRISORA_V3 void v_v3(const In* const* rows, const AxisPlan& ax, int i, std::size_t len, Out* dst, PassOut how) {
    v_at<In, Out>(rows, ax, i, len, dst, how);
}
template <typename In, typename Out>
void v_base(const In* const* rows, const AxisPlan& ax, int i, std::size_t len, Out* dst, PassOut how) {
    v_at<In, Out>(rows, ax, i, len, dst, how);
}
template <typename In, typename Out>
void v_dispatch(const In* const* rows, const AxisPlan& ax, int i, std::size_t len, Out* dst, PassOut how) {
    (cpu_v3() ? v_v3<In, Out> : v_base<In, Out>)(rows, ax, i, len, dst, how);
}

// Every output row of dst from the rows of src, whose row 0 is input row `offset` of the axis.
template <typename In, typename Out>
void v_pass(const Array& src, int offset, const AxisPlan& ax, Array& dst, PassOut how) {
    const std::size_t len = src.row_values();
    const int grain = int(std::clamp<std::size_t>((std::size_t(1) << 18) / std::max<std::size_t>(len * std::size_t(ax.taps), 1), 1, 1024));
    parallel_for(ax.n_out, [&](int i0, int i1) {
        std::vector<const In*> rows(std::size_t(ax.taps));
        for (int i = i0; i < i1; ++i) {
            const int s = ax.start[std::size_t(i)] - offset;
            for (int k = 0; k < ax.count[std::size_t(i)]; ++k) rows[std::size_t(k)] = src.row<In>(s + k);
            v_dispatch(rows.data(), ax, i, len, dst.row<Out>(i), how);
        }
    }, 0, grain);
}

// ---- both passes, in bands ---------------------------------------------------------

// Each worker takes a band of output rows and makes the horizontal rows it needs into a small
// ring, just ahead of the vertical pass: no intermediate picture, and every row is still hot in
// cache when the vertical pass reads it. Bands recompute the few rows they share.
template <typename In, typename Mid, typename Out, typename A>
void both_passes(const Array& src, const AxisPlan& px, const AxisPlan& py, Array& dst, PassOut how) {
    const int c = src.channels();
    const std::size_t mid_len = std::size_t(px.n_out) * std::size_t(c);
    const int ring = py.taps + LANES;
    // Bands of at least 16 rows and some 64 K output values keep the shared rows a small share.
    const int grain = std::max(16, int((std::size_t(1) << 16) / std::max<std::size_t>(mid_len, 1)));
    parallel_for(py.n_out, [&](int i0, int i1) {
        Scratch packed(sizeof(A) * std::size_t(px.seg_span) * std::size_t(c) * LANES);
        Scratch rows_buf(sizeof(Mid) * mid_len * std::size_t(ring));
        auto slot = [&](int y) { return rows_buf.as<Mid>() + std::size_t(y % ring) * mid_len; };
        std::vector<const Mid*> window(std::size_t(py.taps));
        int next = py.start[std::size_t(i0)];  // first input row not made yet
        for (int i = i0; i < i1; ++i) {
            const int s = py.start[std::size_t(i)], e = s + py.count[std::size_t(i)];
            next = std::max(next, s);
            while (next < e) {
                const In* in[LANES];
                Mid* out[LANES];
                const int n = std::min(LANES, py.hi - next);
                for (int r = 0; r < n; ++r) {
                    in[r] = src.row<In>(next + r);
                    out[r] = slot(next + r);
                }
                h_dispatch(in, n, c, px, packed.as<A>(), out, PassOut{});
                next += n;
            }
            for (int k = 0; k < e - s; ++k) window[std::size_t(k)] = slot(s + k);
            v_dispatch(window.data(), py, i, mid_len, dst.row<Out>(i), how);
        }
    }, 0, grain);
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
    if (do_y) py = plan_axis(h, height, a.y0, a.y1, kernel);
    if (do_x) {
        const AxisPlan px = plan_axis(w, width, a.x0, a.x1, kernel);
        if (!do_y) {
            Array out = Array::uninit(h, width, c, out_type);
            h_pass<In, A, Out>(src, 0, h, px, out, final_how);
            return out;
        }
        Array out = Array::uninit(height, width, c, out_type);
        both_passes<In, Mid, Out, A>(src, px, *py, out, final_how);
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
    return separable<std::uint8_t, float, std::uint8_t, float>(src, width, height, area, Kernel::Lanczos3,
                                                                        PassOut{});
}

Array bicubic_u8(const Array& src, int width, int height) {
    return separable<std::uint8_t, float, std::uint8_t, float>(src, width, height, std::nullopt, Kernel::Keys,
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
