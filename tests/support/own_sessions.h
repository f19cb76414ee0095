// A fixture for our own kernels' sessions: the request, a photo-like picture, and the largest
// difference from ONNX Runtime running the same file.
#pragma once

#include <gtest/gtest.h>

// standard library
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// ours
#include "engine/session.h"
#include "engine/winograd.h"

namespace brisora::test {

class OwnSessions : public ::testing::Test {
protected:
    /// Builds our session, or null with why.
    using Builder = session::SessionPtr (*)(const session::BuildRequest&, std::string*, const onnx::Model*);

    void SetUp() override {
        if (!session::runtime_error().empty()) GTEST_SKIP() << "no runtime";
        if (winograd::variant().empty()) GTEST_SKIP() << "no vector kernels on this processor";
    }
    void TearDown() override { session::_force_kernels(session::Kernels::AUTO); }

    static session::BuildRequest request(const std::filesystem::path& file, int height, int width) {
        session::BuildRequest r;
        r.engine = session::ENGINE_CPU;
        r.file = file;
        r.override_dims = true;
        r.height = height;
        r.width = width;
        return r;
    }

    static session::Tensor run(session::Session& s, std::vector<float>& pixels, int height, int width) {
        return s.run({{"input", session::Tensor::view(pixels.data(), {1, 3, height, width})}}, {"output"}).at(0);
    }

    /// Pixels of a photo's range: smooth shades with fine noise.
    static std::vector<float> picture(int height, int width, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
        std::vector<float> v(std::size_t(3) * height * width);
        for (int c = 0; c < 3; ++c)
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    v[(std::size_t(c) * height + y) * width + x] = std::clamp(
                        0.5f + 0.4f * std::sin(0.21f * x + 0.13f * y + float(c)) + noise(rng), 0.0f, 1.0f);
        return v;
    }

    /// The largest difference between our session (from `build`) and ONNX Runtime's on `file`.
    static float worst_difference(Builder build, const std::filesystem::path& file, int height, int width) {
        std::string why;
        session::SessionPtr own = build(request(file, height, width), &why, nullptr);
        EXPECT_NE(own, nullptr) << why;
        if (!own) return INFINITY;
        EXPECT_EQ(own->providers(), std::vector<std::string>{session::CPU_PROVIDER});
        session::SessionPtr ort = session::build_ort_session(request(file, height, width), {}, {session::CPU_PROVIDER});
        auto pixels = picture(height, width, 11);
        const session::Tensor a = run(*own, pixels, height, width), b = run(*ort, pixels, height, width);
        EXPECT_EQ(a.shape(), b.shape());
        if (a.shape() != b.shape()) return INFINITY;
        float worst = 0.0f;
        for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a.data()[i] - b.data()[i]));
        return worst;
    }
};

}  // namespace brisora::test
