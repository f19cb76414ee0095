// The Winograd 3 × 3 convolutions against a plain direct convolution.
#include <gtest/gtest.h>

// standard library
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/winograd.h"

namespace brisora::winograd {
namespace {

struct Case {
    int height, width, cin, cout;
    Activation activation;
    bool residual;
    int in_offset, in_stride;    // the input: channels [offset, offset + cin_padded) of a wider pixel
    int out_offset, out_stride;  // the output likewise
    int shift = 0;  // floats the output buffer starts past a cache line (0: the streamed stores)
};

/// `storage` + what reaches its first cache line + `shift` floats; storage holds 32 spare floats.
float* from_line(std::vector<float>& storage, int shift) {
    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    return storage.data() + (64 - address % 64) % 64 / sizeof(float) + shift;
}

std::vector<float> random_values(std::size_t n, float scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

class WinogradCases : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!_force_variant(GetParam())) GTEST_SKIP() << "no " << GetParam() << " here";
    }
    void TearDown() override { _force_variant(""); }
};

// F(4×4, 3×3) in float against double: each output sums 9 × cin products of inputs within ±1 and
// weights within ±1/sqrt(9 cin) (outputs of order 1, as a network's are); the transforms' rounding
// stays within 2e-5 of that, some ten float steps. Every case is checked at 5e-5.
constexpr float TOLERANCE = 5e-5f;

TEST_P(WinogradCases, MatchesTheDirectConvolution) {
    const Case cases[] = {
        {1, 1, 16, 64, Activation::IDENTITY, false, 0, 16, 0, 64},
        {1, 7, 64, 64, Activation::PRELU, false, 0, 64, 0, 64},
        {9, 1, 64, 12, Activation::IDENTITY, false, 0, 64, 0, 16},
        {5, 6, 3, 64, Activation::PRELU, false, 0, 16, 0, 64},
        {13, 11, 16, 16, Activation::PRELU, true, 0, 16, 0, 16},
        {33, 17, 64, 64, Activation::PRELU, false, 0, 64, 0, 64},  // 45 tiles: more than a block
        {30, 41, 64, 48, Activation::IDENTITY, true, 0, 64, 0, 64},
        {30, 41, 64, 48, Activation::IDENTITY, true, 0, 64, 0, 64, 4},
        {6, 7, 64, 64, Activation::PRELU, false, 0, 64, 0, 64, 4},
        {10, 9, 32, 32, Activation::PRELU, true, 16, 96, 64, 128},  // slices of wider pixels
        {4, 8, 64, 12, Activation::IDENTITY, false, 0, 64, 32, 64},
        // A dense block's shapes: 32 outputs in blocks of twelve tiles, the last one partial
        // (56 tiles); the wide fusing convolution; rows long enough to fetch the next tile ahead.
        {25, 30, 160, 32, Activation::PRELU, false, 0, 192, 0, 32},
        {14, 47, 192, 64, Activation::IDENTITY, true, 0, 192, 0, 64},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.height) + "x" + std::to_string(c.width) + " " + std::to_string(c.cin) + "->" +
                     std::to_string(c.cout) + (c.activation == Activation::PRELU ? " prelu" : "") +
                     (c.residual ? " residual" : ""));
        const float wscale = 1.0f / std::sqrt(9.0f * float(c.cin));
        const auto weights = random_values(std::size_t(c.cout) * c.cin * 9, wscale, seed++);
        const auto bias = random_values(std::size_t(c.cout), 0.5f, seed++);
        auto slopes = random_values(std::size_t(c.cout), 0.3f, seed++);
        const Conv3x3 conv(c.cin, c.cout, weights.data(), bias.data(), c.activation, slopes.data());
        const int ci = conv.cin_padded(), co = conv.cout_padded();
        ASSERT_LE(c.in_offset + ci, c.in_stride);
        ASSERT_LE(c.out_offset + co, c.out_stride);

        const std::size_t pixels = std::size_t(c.height) * c.width;
        auto input = random_values(pixels * std::size_t(c.in_stride), 1.0f, seed++);
        // The padded channels hold zeros, as a network's buffers do.
        for (std::size_t p = 0; p < pixels; ++p)
            for (int k = c.cin; k < ci; ++k) input[p * std::size_t(c.in_stride) + std::size_t(c.in_offset + k)] = 0.0f;
        const auto residual_values = random_values(pixels * std::size_t(co), 1.0f, seed++);
        auto residual_copy = residual_values;
        const Plane in = Plane::dense(input.data() + c.in_offset, c.height, c.width, c.in_stride);
        const Plane res = Plane::dense(residual_copy.data(), c.height, c.width, co);

        constexpr float SENTINEL = 1234.5f;
        const std::size_t out_values = pixels * std::size_t(c.out_stride);
        std::vector<float> storage(out_values + 32, SENTINEL), slow(out_values, SENTINEL);
        float* fast = from_line(storage, c.shift);
        conv.run(in, Plane::dense(fast + c.out_offset, c.height, c.width, c.out_stride),
                 c.residual ? &res : nullptr);
        conv.run_direct(weights.data(), in, Plane::dense(slow.data() + c.out_offset, c.height, c.width, c.out_stride),
                        c.residual ? &res : nullptr);

        float worst = 0.0f;
        for (std::size_t p = 0; p < pixels; ++p) {
            for (int k = 0; k < c.out_stride; ++k) {
                const std::size_t i = p * std::size_t(c.out_stride) + std::size_t(k);
                const bool written = k >= c.out_offset && k < c.out_offset + co;
                if (!written) {
                    ASSERT_EQ(fast[i], SENTINEL) << "pixel " << p << " channel " << k << " written";
                    continue;
                }
                const int oc = k - c.out_offset;
                if (oc >= c.cout) {
                    // Past the real channels: zero, plus the residual.
                    const float want = c.residual ? residual_values[p * std::size_t(co) + std::size_t(oc)] : 0.0f;
                    ASSERT_EQ(fast[i], want) << "pixel " << p << " padded channel " << oc;
                }
                worst = std::max(worst, std::abs(fast[i] - slow[i]));
            }
        }
        EXPECT_LE(worst, TOLERANCE);
    }
}

TEST_P(WinogradCases, ResidualMayBeTheOutputItself) {
    const int h = 7, w = 10, cin = 16, cout = 16;
    const auto weights = random_values(std::size_t(cout) * cin * 9, 0.1f, 7);
    const Conv3x3 conv(cin, cout, weights.data(), nullptr, Activation::IDENTITY);
    auto input = random_values(std::size_t(h) * w * cin, 1.0f, 8);
    auto start = random_values(std::size_t(h) * w * cout, 1.0f, 9);
    auto in_place = start, apart = std::vector<float>(start.size());
    const Plane in = Plane::dense(input.data(), h, w, cin);
    const Plane res = Plane::dense(start.data(), h, w, cout);
    const Plane same = Plane::dense(in_place.data(), h, w, cout);
    conv.run(in, same, &same);
    conv.run(in, Plane::dense(apart.data(), h, w, cout), &res);
    EXPECT_EQ(in_place, apart);
}

INSTANTIATE_TEST_SUITE_P(Variants, WinogradCases, ::testing::Values("avx512", "avx2"));

TEST(Winograd, RefusesNoChannels) {
    const float w[9] = {};
    EXPECT_THROW(Conv3x3(0, 16, w, nullptr, Activation::IDENTITY), ValueError);
}

}  // namespace
}  // namespace brisora::winograd
