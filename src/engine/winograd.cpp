// Winograd F(4×4, 3×3) convolutions: the weight transform, the choice of vector kernels and the
// plain reference the tests hold them to.
#include "engine/winograd.h"

// standard library
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

// system
#include <immintrin.h>

// ours
#include "engine/core.h"

namespace brisora::winograd {
namespace {

/// Tiles (4 × 4 outputs each) transformed and multiplied together, one row block of the matrix
/// step: as many as the kernel takes rows of sums at once for the layer's outputs, 6 to 12. Their
/// transformed inputs and products then stay near the first-level cache for 64 channels. The fast
/// enlarger's 1048 × 1048 window took 0.85-0.96 of the time with 6 tiles as with 12 (three
/// alternating pairs), and 12 tiles ran a lone layer in 0.75 of the time of 24; a dense block of
/// x4plus (32 outputs, twelve rows of sums) ran on one thread, in the caches, in 0.97 of the time
/// of blocks of 6.
constexpr int MOST_TILES = 12;

struct Job {
    const Plane* in;
    const Plane* out;
    const Plane* residual;
    const float* u;
    const float* bias;
    const float* slopes;
    bool prelu;
    int cin;   // padded
    int cout;  // padded
    int tiles_x;
    int block;  // tiles in a block: the scratch's rows
    // Outputs written past the caches: a layer's output (281 MB for a 1048 × 1048 window) does not
    // stay in them for the next layer anyway, and a plain store first reads each line it fills
    // (a fast enlarger's window took 0.91-0.97 of the time with them).
    bool stream;
};

namespace avx512 {
#define WINO_TARGET __attribute__((target("avx512f")))
#define WINO_LANES 16
#include "engine/winograd_kernels.inc"
#undef WINO_TARGET
#undef WINO_LANES
}  // namespace avx512

namespace avx2 {
#define WINO_TARGET __attribute__((target("avx2,fma")))
#define WINO_LANES 8
#include "engine/winograd_kernels.inc"
#undef WINO_TARGET
#undef WINO_LANES
}  // namespace avx2

enum class Kind { NONE, AVX2, AVX512 };

Kind best_kind() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Kind::AVX512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Kind::AVX2;
    return Kind::NONE;
}

std::atomic<int> g_forced{-1};  // a Kind, or -1: the best

Kind kind() {
    const int forced = g_forced.load();
    return forced >= 0 ? Kind(forced) : best_kind();
}

struct AlignedFree {
    void operator()(float* p) const { std::free(p); }
};
using Scratch = std::unique_ptr<float[], AlignedFree>;

Scratch scratch(std::size_t floats) {
    const std::size_t bytes = (floats * sizeof(float) + 63) / 64 * 64;
    auto* p = static_cast<float*>(std::aligned_alloc(64, bytes));
    if (!p) throw std::bad_alloc();
    return Scratch(p);
}

// F(4×4, 3×3)'s G: the 6 × 3 weight transform.
constexpr double G[6][3] = {{1.0 / 4, 0, 0},
                            {-1.0 / 6, -1.0 / 6, -1.0 / 6},
                            {-1.0 / 6, 1.0 / 6, -1.0 / 6},
                            {1.0 / 24, 1.0 / 12, 1.0 / 6},
                            {1.0 / 24, -1.0 / 12, 1.0 / 6},
                            {0, 0, 1}};

/// True when every output vector starts on a cache line, as streamed stores need.
bool aligned(const Plane& p) {
    return reinterpret_cast<std::uintptr_t>(p.data) % 64 == 0 && p.pixel_stride % CHANNEL_STEP == 0 &&
           p.row_stride % CHANNEL_STEP == 0;
}

}  // namespace

std::string variant() {
    switch (kind()) {
        case Kind::AVX512: return "avx512";
        case Kind::AVX2: return "avx2";
        default: return "";
    }
}

bool _force_variant(const std::string& name) {
    if (name.empty()) {
        g_forced = -1;
        return true;
    }
    const Kind best = best_kind();
    Kind wanted = Kind::NONE;
    if (name == "avx512" && best == Kind::AVX512) wanted = Kind::AVX512;
    if (name == "avx2" && best != Kind::NONE) wanted = Kind::AVX2;  // every AVX-512 processor has AVX2 and FMA
    if (wanted == Kind::NONE) return false;
    g_forced = int(wanted);
    return true;
}

Conv3x3::Conv3x3(int cin, int cout, const float* weights, const float* bias, Activation activation,
                 const float* slopes)
    : _cin(cin), _cout(cout), _activation(activation) {
    if (cin <= 0 || cout <= 0) throw ValueError("a convolution needs channels");
    const int ci_n = cin_padded(), co_n = cout_padded();
    _u.assign(std::size_t(36) * ci_n * co_n, 0.0f);
    for (int co = 0; co < cout; ++co) {
        for (int ci = 0; ci < cin; ++ci) {
            const float* g = weights + (std::size_t(co) * cin + ci) * 9;
            // G g G^T in double: the transform's own rounding stays below the float kernel's.
            double gg[6][3];
            for (int a = 0; a < 6; ++a)
                for (int k = 0; k < 3; ++k)
                    gg[a][k] = G[a][0] * g[k] + G[a][1] * g[3 + k] + G[a][2] * g[6 + k];
            for (int a = 0; a < 6; ++a)
                for (int b = 0; b < 6; ++b)
                    _u[(std::size_t(a * 6 + b) * ci_n + ci) * co_n + co] =
                        float(gg[a][0] * G[b][0] + gg[a][1] * G[b][1] + gg[a][2] * G[b][2]);
        }
    }
    _bias.assign(std::size_t(co_n), 0.0f);
    _slopes.assign(std::size_t(co_n), 1.0f);
    if (bias) std::copy(bias, bias + cout, _bias.begin());
    if (activation == Activation::PRELU && slopes) std::copy(slopes, slopes + cout, _slopes.begin());
}

void Conv3x3::run(const Plane& in, const Plane& out, const Plane* residual) const {
    const Kind k = kind();
    if (k == Kind::NONE) throw RuntimeError("this processor has no AVX2 for the Winograd convolutions");
    if (in.height != out.height || in.width != out.width) throw ValueError("convolution planes differ in size");
    if (in.height <= 0 || in.width <= 0) return;
    const int tiles_x = (in.width + 3) / 4;
    const int tiles = tiles_x * ((in.height + 3) / 4);
    const Job job{&in,
                  &out,
                  residual,
                  _u.data(),
                  _bias.data(),
                  _slopes.data(),
                  _activation == Activation::PRELU,
                  cin_padded(),
                  cout_padded(),
                  tiles_x,
                  k == Kind::AVX512 ? avx512::block_tiles(cout_padded()) : avx2::block_tiles(cout_padded()),
                  aligned(out)};
    const int blocks = (tiles + job.block - 1) / job.block;
    parallel_for(blocks, [&](int begin, int end) {
        Scratch v = scratch(std::size_t(36) * job.block * job.cin);
        Scratch m = scratch(std::size_t(36) * job.block * job.cout);
        for (int b = begin; b < end; ++b) {
            const int t0 = b * job.block, nt = std::min(job.block, tiles - t0);
            if (k == Kind::AVX512) avx512::run_block(job, t0, nt, v.get(), m.get());
            else avx2::run_block(job, t0, nt, v.get(), m.get());
        }
    });
}

void Conv3x3::run_direct(const float* weights, const Plane& in, const Plane& out, const Plane* residual) const {
    const int co_n = cout_padded();
    std::vector<double> sum(static_cast<std::size_t>(co_n));
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < in.width; ++x) {
            for (int co = 0; co < co_n; ++co) sum[std::size_t(co)] = _bias[std::size_t(co)];
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    if (y + dy < 0 || y + dy >= in.height || x + dx < 0 || x + dx >= in.width) continue;
                    const float* px = in.data + std::ptrdiff_t(y + dy) * in.row_stride + std::ptrdiff_t(x + dx) * in.pixel_stride;
                    for (int co = 0; co < _cout; ++co)
                        for (int ci = 0; ci < _cin; ++ci)
                            sum[std::size_t(co)] +=
                                double(weights[(std::size_t(co) * _cin + ci) * 9 + std::size_t((dy + 1) * 3 + dx + 1)]) *
                                px[ci];
                }
            }
            float* o = out.data + std::ptrdiff_t(y) * out.row_stride + std::ptrdiff_t(x) * out.pixel_stride;
            const float* r = residual ? residual->data + std::ptrdiff_t(y) * residual->row_stride +
                                            std::ptrdiff_t(x) * residual->pixel_stride
                                      : nullptr;
            for (int co = 0; co < co_n; ++co) {
                double v = sum[std::size_t(co)];
                if (_activation == Activation::PRELU && v < 0) v *= _slopes[std::size_t(co)];
                if (r) v += r[co];
                o[co] = float(v);
            }
        }
    }
}

}  // namespace brisora::winograd
