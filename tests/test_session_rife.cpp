// Smooth motion's interpolation network on our own kernels against ONNX Runtime running the same
// file, every changed graph left to ONNX Runtime, and the warp both share.
#include <gtest/gtest.h>

// standard library
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/session.h"
#include "engine/session_rife.h"
#include "engine/warp.h"
#include "engine/winograd.h"
#include "support/log_capture.h"
#include "support/onnx_writer.h"
#include "support/own_sessions.h"
#include "support/test_util.h"

namespace brisora::session {
namespace {

// The blocks' convolutions sum in another order (and through the Winograd transforms); the flows
// they give move samples by up to 8 × their difference, so the frames differ by more than an
// enlarger's outputs do. The real file came 3.9e-6 apart at most on the small frames, 1.9e-5 on
// a 960 × 544 pair.
constexpr float TOLERANCE = 5e-5f;

std::filesystem::path real_file() { return test::build_dir() / "models" / "rife.onnx"; }

/// Channels of each block's two stride-2 convolutions, and how many 3 × 3 ones follow them.
struct SmallRife {
    std::vector<std::pair<int, int>> channels = {{8, 24}, {12, 16}, {8, 8}, {4, 16}};
    int body = 2;
    unsigned seed = 9;
};

/// The interpolation network as tools/models writes RIFE's, node for node, with random weights,
/// other channel counts and blocks that give five channels instead of six.
std::string small_rife(const SmallRife& o) {
    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    test::Pb graph;
    int count = 0;
    auto fresh = [&](const std::string& stem) { return stem + "_" + std::to_string(count++); };
    auto floats = [&](const std::vector<std::int64_t>& dims, const std::vector<float>& v) {
        const std::string name = fresh("c");
        graph.msg(5, test::tensor(name, dims, v));
        return name;
    };
    auto scalar = [&](float v) { return floats({1}, {v}); };
    auto ints = [&](const std::vector<std::int64_t>& v) {
        const std::string name = fresh("i");
        test::Pb t;
        t.packed_ints(1, {std::int64_t(v.size())}).num(2, 7).bytes(8, name).packed_ints(7, v);
        graph.msg(5, t);
        return name;
    };
    auto op = [&](const std::string& type, const std::vector<std::string>& in, const std::vector<test::Pb>& attrs = {}) {
        const std::string out = fresh(type);
        graph.msg(1, test::node(type, in, out, attrs));
        return out;
    };
    auto resize = [&](const std::string& x, float s) {
        return op("Resize", {x, "", floats({4}, {1, 1, s, s})},
                  {test::attr_string("coordinate_transformation_mode", "half_pixel"), test::attr_string("mode", "linear")});
    };
    auto slice = [&](const std::string& x, std::int64_t b, std::int64_t e) {
        return op("Slice", {x, ints({b}), ints({e}), ints({1})});
    };
    auto warp = [&](const std::string& picture, const std::string& flow) {
        const std::string out = fresh("warp");
        graph.msg(1, test::node("Warp", {picture, flow}, out).bytes(7, OWN_OPERATOR_DOMAIN));
        return out;
    };
    auto concat = [&](const std::vector<std::string>& parts) { return op("Concat", parts, {test::attr_int("axis", 1)}); };
    auto conv = [&](const std::string& x, int cin, int cout, int stride) {
        const float k = 1.0f / std::sqrt(9.0f * float(cin));
        std::vector<float> w(std::size_t(cout) * std::size_t(cin) * 9), b(static_cast<std::size_t>(cout));
        for (float& v : w) v = k * uniform(rng);
        for (float& v : b) v = 0.1f * uniform(rng);
        return op("Conv", {x, floats({cout, cin, 3, 3}, w), floats({cout}, b)},
                  {test::attr_ints("kernel_shape", {3, 3}), test::attr_ints("pads", {1, 1, 1, 1}),
                   test::attr_ints("strides", {stride, stride})});
    };
    auto leaky = [&](const std::string& x) { return op("LeakyRelu", {x}, {test::attr_float("alpha", 0.2f)}); };
    auto block = [&](std::string x, int cin, std::pair<int, int> c) {
        x = leaky(conv(x, cin, c.first, 2));
        x = leaky(conv(x, c.first, c.second, 2));
        for (int i = 0; i < o.body; ++i) x = leaky(conv(x, c.second, c.second, 1));
        x = conv(x, c.second, 16 * 5, 1);
        return op("DepthToSpace", {x}, {test::attr_int("blocksize", 4), test::attr_string("mode", "CRD")});
    };

    const std::string t = op("Clip", {"timestep", scalar(0), scalar(1)});
    const std::string sides = op("Slice", {op("Shape", {"img0"}), ints({2}), ints({4}), ints({0})});
    const std::string t_map = op("Expand", {t, op("Concat", {ints({1, 1}), sides}, {test::attr_int("axis", 0)})});
    std::string x = concat({resize("img0", 0.125f), resize("img1", 0.125f), resize(t_map, 0.125f)});
    std::string flow, mask;
    const int scales[] = {8, 4, 2, 1};
    for (int k = 0; k < 4; ++k) {
        const int s = scales[k];
        const std::string d = block(x, k ? 12 : 7, o.channels[std::size_t(k)]);
        if (k == 0) {
            const std::string small = op("Mul", {slice(d, 0, 4), scalar(float(s))});
            flow = resize(small, float(s));
            resize(small, float(s));
        } else {
            std::string up = slice(d, 0, 4);
            if (s > 1) up = op("Mul", {resize(up, float(s)), scalar(float(s))});
            flow = op("Add", {flow, up});
            std::string more = slice(d, 4, 5);
            if (s > 1) more = resize(more, float(s));
            mask = op("Add", {mask, more});
        }
        if (k == 3) break;
        const int next = scales[k + 1];
        std::string flow_in;
        if (next > 1) flow_in = op("Div", {resize(flow, 1.0f / float(next)), scalar(float(next))});
        const std::string w1 = warp("img1", slice(flow, 2, 4));
        const std::string w0 = warp("img0", slice(flow, 0, 2));
        if (k == 0) mask = resize(slice(d, 4, 5), float(s));
        const float r = 1.0f / float(next);
        x = next > 1 ? concat({concat({resize(w0, r), resize(w1, r), resize(t_map, r), resize(mask, r)}), flow_in})
                     : concat({w0, w1, t_map, mask, flow});
    }
    const std::string m = op("Sigmoid", {mask});
    const std::string rest = op("Sub", {scalar(1), m});
    const std::string b = op("Mul", {warp("img1", slice(flow, 2, 4)), rest});
    const std::string a = op("Mul", {warp("img0", slice(flow, 0, 2)), m});
    const std::string y = op("Clip", {op("Add", {a, b}), scalar(0), scalar(1)});
    const std::string first = op("LessOrEqual", {t, scalar(0)});
    const std::string last = op("GreaterOrEqual", {t, scalar(1)});
    const std::string out = op("Where", {first, "img0", op("Where", {last, "img1", y})});
    graph.msg(1, test::node("Identity", {out}, "output"));
    graph.msg(11, test::value("img0", {1, 3, -1, -1}, {"", "", "height", "width"}));
    graph.msg(11, test::value("img1", {1, 3, -1, -1}, {"", "", "height", "width"}));
    graph.msg(11, test::value("timestep", {1, 1, 1, 1}));
    graph.msg(12, test::value("output", {1, 3, -1, -1}, {"", "", "height", "width"}));
    test::Pb standard, own;
    standard.bytes(1, "").num(2, 17);
    own.bytes(1, OWN_OPERATOR_DOMAIN).num(2, 1);
    test::Pb model;
    model.num(1, 8).msg(8, standard).msg(8, own).msg(7, graph);
    return model.b;
}

class RifeSessions : public test::OwnSessions {
protected:
    void TearDown() override {
        winograd::_force_variant("");
        OwnSessions::TearDown();
    }

    /// The real file is there once the models are made (tools/setup.sh).
    static bool has_real_file() { return std::filesystem::exists(real_file()); }

    /// Two frames of a scene moving by (dx, dy) pixels between them, with an edge that leaves the
    /// picture, so the flows point outside near the sides.
    static std::pair<std::vector<float>, std::vector<float>> frames(int h, int w, float dx, float dy) {
        auto scene = [&](float shift_x, float shift_y) {
            std::vector<float> v(std::size_t(3) * h * w);
            for (int c = 0; c < 3; ++c)
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        const float u = float(x) - shift_x, t = float(y) - shift_y;
                        const float edge = u + 0.5f * t > 0.45f * float(w) ? 0.35f : 0.0f;
                        v[(std::size_t(c) * h + y) * w + x] = std::clamp(
                            0.3f + edge + 0.25f * std::sin(0.19f * u + 0.11f * t + float(c)) *
                                              std::cos(0.07f * t - 0.05f * u),
                            0.0f, 1.0f);
                    }
            return v;
        };
        return {scene(0, 0), scene(dx, dy)};
    }

    static Tensor run_pair(Session& s, std::vector<float>& a, std::vector<float>& b, float t, int h, int w) {
        return s.run({{"img0", Tensor::view(a.data(), {1, 3, h, w})},
                      {"img1", Tensor::view(b.data(), {1, 3, h, w})},
                      {"timestep", Tensor::view(&t, {1, 1, 1, 1})}},
                     {"output"})
            .at(0);
    }
};

TEST_F(RifeSessions, TheRealFileMatchesOnnxRuntime) {
    if (!has_real_file()) GTEST_SKIP() << "no model files: run tools/setup.sh";
    struct Case {
        int h, w;
        float dx, dy, t;
    };
    // Sides of odd multiples of 32 (the first block's last convolutions run on 3 × 5 pixels),
    // motion across the sides, times inside and at and past either end, and a video's frame.
    const std::vector<Case> cases = {
        {544, 960, 14.0f, -6.0f, 0.5f},
        {64, 64, 3.0f, -2.0f, 0.375f}, {96, 160, 12.0f, 7.0f, 0.5f}, {160, 96, -9.0f, 4.0f, 0.8f},
        {64, 128, 2.0f, 0.0f, 0.0f},   {64, 128, 2.0f, 0.0f, 1.0f},  {64, 64, 1.0f, 1.0f, -0.5f},
        {64, 64, 1.0f, 1.0f, 1.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w) + " t " + std::to_string(c.t));
        std::string why;
        SessionPtr own = build_rife_session(request(real_file(), c.h, c.w), &why);
        ASSERT_NE(own, nullptr) << why;
        EXPECT_EQ(own->providers(), std::vector<std::string>{CPU_PROVIDER});
        SessionPtr ort = build_ort_session(request(real_file(), c.h, c.w), {}, {CPU_PROVIDER});
        auto [a, b] = frames(c.h, c.w, c.dx, c.dy);
        // A run before on other frames: a run's kept buffers must not leak into the next.
        run_pair(*own, b, a, 0.3f, c.h, c.w);
        const Tensor mine = run_pair(*own, a, b, c.t, c.h, c.w);
        const Tensor theirs = run_pair(*ort, a, b, c.t, c.h, c.w);
        ASSERT_EQ(mine.shape(), theirs.shape());
        float worst = 0.0f, moved = 0.0f;
        for (std::size_t i = 0; i < mine.size(); ++i) {
            worst = std::max(worst, std::abs(mine.data()[i] - theirs.data()[i]));
            moved = std::max(moved, std::abs(mine.data()[i] - a[i]));
        }
        EXPECT_LE(worst, TOLERANCE);
        // Not a copy of a frame inside the interval; the frame itself at and past either end.
        if (c.t > 0 && c.t < 1) {
            EXPECT_GT(moved, 0.01f);
        } else if (c.t <= 0) {
            EXPECT_EQ(moved, 0.0f);
        }
    }
}

TEST_F(RifeSessions, WrittenNetworksMatchOnnxRuntime) {
    test::TempDir dir;
    struct Case {
        const char* name;
        SmallRife options;
        int h, w;
    };
    std::vector<Case> cases;
    cases.push_back({"channels that pad", {}, 64, 96});
    SmallRife bare;
    bare.channels = {{16, 32}, {16, 32}, {16, 32}, {16, 32}};
    bare.body = 0;
    bare.seed = 4;
    cases.push_back({"no body, smallest frames", bare, 32, 32});
    SmallRife odd;
    odd.channels = {{5, 7}, {3, 9}, {6, 6}, {2, 3}};
    odd.body = 1;
    odd.seed = 7;
    cases.push_back({"odd channel counts", odd, 96, 64});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "small.onnx";
        test::write_file(path, small_rife(c.options));
        std::string why;
        SessionPtr own = build_rife_session(request(path, c.h, c.w), &why);
        ASSERT_NE(own, nullptr) << why;
        SessionPtr ort = build_ort_session(request(path, c.h, c.w), {}, {CPU_PROVIDER});
        auto [a, b] = frames(c.h, c.w, 4.0f, -3.0f);
        // Each vector variant of the kernels this processor runs.
        for (const char* variant : {"avx512", "avx2"}) {
            if (!winograd::_force_variant(variant)) continue;
            for (const float t : {0.5f, 0.25f}) {
                const Tensor mine = run_pair(*own, a, b, t, c.h, c.w), theirs = run_pair(*ort, a, b, t, c.h, c.w);
                ASSERT_EQ(mine.shape(), theirs.shape());
                float worst = 0.0f;
                for (std::size_t i = 0; i < mine.size(); ++i)
                    worst = std::max(worst, std::abs(mine.data()[i] - theirs.data()[i]));
                EXPECT_LE(worst, TOLERANCE) << variant << ", t " << t;
            }
        }
    }
}

TEST_F(RifeSessions, ChangedGraphsAreLeftToOnnxRuntime) {
    if (!has_real_file()) GTEST_SKIP() << "no model files: run tools/setup.sh";
    test::TempDir dir;
    const std::string bytes = test::read_file(real_file());
    // Each change keeps the file well formed and names one node's work differently (the first
    // place the text occurs is among the nodes, before the weights).
    struct Case {
        const char* from;
        const char* to;
    };
    const std::vector<Case> cases = {
        {"half_pixel", "asymmetric"},  // a Resize's sampling positions
        {"CRD", "DCR"},                // the order of a block's phases
        {"Sigmoid", "Softmax"},        // the mask's activation
        {"LeakyRelu", "ThreshRel"},    // an activation we do not know
        {"Sub", "Div"},                // the blend's other weight
        {"ai.brisora", "ai.brisorb"},  // the warp from another operator set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        std::string changed = bytes;
        const auto at = changed.find(c.from);
        ASSERT_NE(at, std::string::npos);
        changed.replace(at, std::string(c.from).size(), c.to);
        const auto path = dir / "changed.onnx";
        test::write_file(path, changed);
        std::string why;
        EXPECT_EQ(build_rife_session(request(path, 64, 64), &why), nullptr);
        EXPECT_FALSE(why.empty());
    }
    // A size the network cannot take is refused at build as well.
    std::string why;
    EXPECT_EQ(build_rife_session(request(real_file(), 64, 80), &why), nullptr);
    EXPECT_NE(why.find("multiples of 32"), std::string::npos) << why;

    // Through the processor's backend the file goes to our kernels, and says so once.
    test::write_file(dir / "rife.onnx", bytes);
    test::LogCapture log;
    _force_kernels(Kernels::OWN);
    SessionPtr s = cpu_backend()->build(request(dir / "rife.onnx", 64, 64));
    cpu_backend()->build(request(dir / "rife.onnx", 64, 64));
    EXPECT_TRUE(log.has("rife.onnx runs on our own kernels (" + winograd::variant() + ")")) << log.text();
    const std::string text = log.text();
    EXPECT_EQ(text.find("rife.onnx runs"), text.rfind("rife.onnx runs")) << "logged once";
}

TEST_F(RifeSessions, RefusesInputsItWasNotBuiltFor) {
    if (!has_real_file()) GTEST_SKIP() << "no model files: run tools/setup.sh";
    std::string why;
    SessionPtr s = build_rife_session(request(real_file(), 64, 96), &why);
    ASSERT_NE(s, nullptr) << why;
    auto [a, b] = frames(64, 96, 1, 1);
    float t = 0.5f;
    auto view = [](std::vector<float>& v, int h, int w) { return Tensor::view(v.data(), {1, 3, h, w}); };
    EXPECT_THROW(run_pair(*s, a, b, t, 96, 64), RuntimeError);  // the other way round
    EXPECT_THROW(s->run({{"img0", view(a, 64, 96)}, {"img1", view(b, 64, 96)}}, {"output"}), RuntimeError);
    EXPECT_THROW(s->run({{"img0", view(a, 64, 96)}, {"img2", view(b, 64, 96)}, {"timestep", Tensor::view(&t, {1, 1, 1, 1})}},
                        {"output"}),
                 RuntimeError);
    EXPECT_THROW(s->run({{"img0", view(a, 64, 96)}, {"img1", view(b, 64, 96)}, {"timestep", Tensor::view(&t, {1, 1, 1, 1})}},
                        {"result"}),
                 RuntimeError);
    EXPECT_THROW(s->run({{"img0", view(a, 64, 96)}, {"img1", view(b, 64, 64)}, {"timestep", Tensor::view(&t, {1, 1, 1, 1})}},
                        {"output"}),
                 RuntimeError);
    EXPECT_THROW(s->run({{"img0", view(a, 64, 96)}, {"img1", view(b, 64, 96)}, {"timestep", Tensor::view(&t, {1, 1})}},
                        {"output"}),
                 RuntimeError);
    EXPECT_NO_THROW(run_pair(*s, a, b, t, 64, 96));

    // Built for any size, it still wants sides the blocks can halve.
    SessionPtr any = build_rife_session(request(real_file(), 0, 0), &why);
    ASSERT_NE(any, nullptr) << why;
    std::vector<float> c(std::size_t(3) * 48 * 64, 0.5f), d = c;
    EXPECT_THROW(run_pair(*any, c, d, t, 48, 64), RuntimeError);
}

// The warp both the runtime's operator and our session use: against the sampling written out, on
// pictures of odd and degenerate sizes, with flows inside, outside and not numbers.
TEST(Warp, SamplesBilinearlyWithTheEdgesHeld) {
    struct Case {
        int h, w, x, y;
        float fx, fy;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {5, 7, 2, 3, 0.25f, -1.5f},  {5, 7, 0, 0, -3.0f, -0.5f}, {5, 7, 6, 4, 2.5f, 9.0f},  {5, 7, 3, 2, 3.0f, 2.0f},
        {5, 7, 1, 1, 4.99f, 0.0f},   {1, 1, 0, 0, 0.7f, -0.3f},  {1, 6, 2, 0, 1.5f, 3.0f},  {6, 1, 0, 2, -2.0f, 1.25f},
        {5, 7, 2, 2, nan, nan},      {5, 7, 2, 2, inf, -inf},    {2, 2, 1, 1, -0.5f, -0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + "x" + std::to_string(c.w) + " at " + std::to_string(c.x) + "," +
                     std::to_string(c.y) + " by " + std::to_string(c.fx) + "," + std::to_string(c.fy));
        const std::size_t plane = std::size_t(c.h) * c.w;
        std::vector<float> picture(2 * plane);
        for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = float((i * 37) % 23) / 23.0f;
        // The sample written out: positions held inside, NaN taken as 0, bilinear between the
        // pixels either side.
        auto expected = [&](int ch) {
            auto held = [](float v, int n) {
                if (std::isnan(v)) return 0.0;
                return std::clamp(double(v), 0.0, double(n - 1));
            };
            const double sx = held(float(c.x) + c.fx, c.w), sy = held(float(c.y) + c.fy, c.h);
            auto at = [&](int yy, int xx) {
                return double(picture[std::size_t(ch) * plane + std::size_t(std::min(yy, c.h - 1)) * c.w +
                                      std::size_t(std::min(xx, c.w - 1))]);
            };
            const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
            const double ax = sx - x0, ay = sy - y0;
            return (at(y0, x0) * (1 - ax) + at(y0, x0 + 1) * ax) * (1 - ay) +
                   (at(y0 + 1, x0) * (1 - ax) + at(y0 + 1, x0 + 1) * ax) * ay;
        };
        float out[4] = {-1, -1, -1, -1};
        warp::sample(picture.data(), plane, 2, c.h, c.w, c.x, c.y, c.fx, c.fy, out, 2);
        EXPECT_NEAR(out[0], expected(0), 1e-6);
        EXPECT_NEAR(out[2], expected(1), 1e-6);
        EXPECT_EQ(out[1], -1.0f) << "only every out_step-th value written";
    }
}

}  // namespace
}  // namespace brisora::session
