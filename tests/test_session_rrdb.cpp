// The "standard" enlarger's network on our own kernels against ONNX Runtime running the same
// files, and every other graph left to ONNX Runtime.
#include <gtest/gtest.h>

// standard library
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/session.h"
#include "engine/session_rrdb.h"
#include "engine/winograd.h"
#include "support/log_capture.h"
#include "support/onnx_writer.h"
#include "support/own_sessions.h"
#include "support/test_util.h"

namespace brisora::session {
namespace {

using test::attr_float;
using test::attr_int;
using test::attr_ints;
using test::attr_string;
using test::node;
using test::Pb;
using test::tensor;

/// What may be changed in the network `rrdb_network` writes.
struct RrdbOptions {
    int features = 16;
    int growth = 16;
    int residuals = 2;
    int doublings = 2;
    std::string activation = "LeakyRelu";  ///< another op makes a graph our kernels do not take
    std::string resize_mode = "nearest";
    bool outer_sum = true;  ///< false: a residual block without its own sum
    unsigned seed = 5;
};

/// A residual-in-residual dense network as tools/models writes the real one (the "x + 0.2 y" sums
/// as BatchNormalization scales and an Add), with random weights and per-channel sum scales.
std::string rrdb_network(const RrdbOptions& o) {
    std::mt19937 rng(o.seed);
    auto values = [&rng](std::size_t n, float lo, float hi) {
        std::uniform_real_distribution<float> d(lo, hi);
        std::vector<float> v(n);
        for (auto& x : v) x = d(rng);
        return v;
    };
    const std::int64_t f = o.features, g = o.growth;
    Pb graph;
    std::vector<Pb> inits;
    int count = 0;
    const std::vector<Pb> conv3 = {attr_ints("dilations", {1, 1}), attr_ints("kernel_shape", {3, 3}),
                                   attr_ints("pads", {1, 1, 1, 1}), attr_ints("strides", {1, 1})};
    inits.push_back(tensor("zero", {f}, std::vector<float>(std::size_t(f), 0.0f)));
    inits.push_back(tensor("one", {f}, std::vector<float>(std::size_t(f), 1.0f)));
    auto conv = [&](const std::string& x, std::int64_t cin, std::int64_t cout) {
        const std::string n = "conv" + std::to_string(count++);
        const float spread = 1.0f / std::sqrt(9.0f * float(cin));
        inits.push_back(tensor(n + "_w", {cout, cin, 3, 3}, values(std::size_t(cout * cin * 9), -spread, spread)));
        inits.push_back(tensor(n + "_b", {cout}, values(std::size_t(cout), -0.05f, 0.05f)));
        graph.msg(1, node("Conv", {x, n + "_w", n + "_b"}, n, conv3));
        return n;
    };
    auto act = [&](const std::string& x) {
        const std::string n = x + "_act";
        if (o.activation == "LeakyRelu") graph.msg(1, node("LeakyRelu", {x}, n, {attr_float("alpha", 0.2f)}));
        else graph.msg(1, node(o.activation, {x}, n));
        return n;
    };
    auto sum = [&](const std::string& y, const std::string& x) {
        const std::string k = y + "_k";
        inits.push_back(tensor(k, {f}, values(std::size_t(f), 0.1f, 0.3f)));
        graph.msg(1, node("BatchNormalization", {y, k, "zero", "zero", "one"}, y + "_scaled", {attr_float("epsilon", 0.0f)}));
        graph.msg(1, node("Add", {y + "_scaled", x}, y + "_sum"));
        return y + "_sum";
    };
    const std::string feat = conv("input", 3, f);
    std::string x = feat;
    for (int r = 0; r < o.residuals; ++r) {
        const std::string block_in = x;
        for (int b = 0; b < 3; ++b) {
            std::vector<std::string> parts{x};
            std::string joined = x;
            for (int i = 0; i < 4; ++i) {
                parts.push_back(act(conv(joined, f + i * g, g)));
                joined = parts.back() + "_cat";
                graph.msg(1, node("Concat", parts, joined, {attr_int("axis", 1)}));
            }
            x = sum(conv(joined, f + 4 * g, f), x);
        }
        if (o.outer_sum) x = sum(x, block_in);
    }
    const std::string trunk = conv(x, f, f);
    graph.msg(1, node("Add", {feat, trunk}, "trunk_sum"));
    x = "trunk_sum";
    inits.push_back(tensor("doubling", {4}, {1.0f, 1.0f, 2.0f, 2.0f}));
    for (int i = 0; i < o.doublings; ++i) {
        const std::string up = "up" + std::to_string(i);
        graph.msg(1, node("Resize", {x, "", "doubling"}, up,
                          {attr_string("coordinate_transformation_mode", "asymmetric"), attr_string("mode", o.resize_mode),
                           attr_string("nearest_mode", "floor")}));
        x = act(conv(up, f, f));
    }
    x = conv(act(conv(x, f, f)), f, 3);
    Pb lo, hi;
    lo.num(2, 1).bytes(8, "lo").bytes(9, test::float_bytes({0.0f}));
    hi.num(2, 1).bytes(8, "hi").bytes(9, test::float_bytes({1.0f}));
    inits.push_back(lo);
    inits.push_back(hi);
    graph.msg(1, node("Clip", {x, "lo", "hi"}, "clipped"));
    graph.msg(1, node("Identity", {"clipped"}, "output"));
    graph.bytes(2, "rrdb");
    for (const auto& t : inits) graph.msg(5, t);
    graph.msg(11, test::value("input", {1, 3, -1, -1}, {"", "", "height", "width"}));
    graph.msg(12, test::value("output", {1, 3, -1, -1}, {"", "", "height_x", "width_x"}));
    return test::model(graph);
}

class RrdbSessions : public test::OwnSessions {
protected:
    static float worst_difference(const std::filesystem::path& file, int height, int width) {
        return OwnSessions::worst_difference(build_rrdb_session, file, height, width);
    }
};

TEST_F(RrdbSessions, WrittenNetworksMatchOnnxRuntime) {
    test::TempDir dir;
    struct Case {
        const char* name;
        RrdbOptions options;
        int height, width;
    };
    std::vector<Case> cases;
    cases.push_back({"4x, sides off the 4 x 4 tiles", {}, 13, 18});
    RrdbOptions wide;
    wide.features = 32;
    wide.growth = 32;
    wide.residuals = 1;
    wide.doublings = 1;
    cases.push_back({"2x, 32 features", wide, 9, 7});
    RrdbOptions banded;
    banded.residuals = 1;
    // More rows than one band of the tail takes: the cuts between bands must not show.
    cases.push_back({"bands", banded, 2 * RRDB_TAIL_PIXELS / 300 + 7, 300});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name).substr(0, 2) + ".onnx");
        test::write_file(path, rrdb_network(c.options));
        EXPECT_LE(worst_difference(path, c.height, c.width), 1e-6f);  // 6e-8 seen
    }
}

TEST_F(RrdbSessions, TheStandardEnlargerMatchesOnnxRuntime) {
    const auto file = test::build_dir() / "models" / "realesrgan-x4plus.onnx";
    if (!std::filesystem::exists(file)) GTEST_SKIP() << "no model files: run tools/setup.sh";
    // 23 blocks of 15 convolutions summed in another order than ONNX Runtime's: 2.0e-6 apart at most
    // here, 8.9e-6 on 120 × 200 (two bands of the tail).
    EXPECT_LE(worst_difference(file, 21, 30), 1e-5f);
}

TEST_F(RrdbSessions, OtherGraphsAreLeftToOnnxRuntime) {
    test::TempDir dir;
    struct Case {
        const char* name;
        RrdbOptions options;
    };
    std::vector<Case> cases;
    RrdbOptions relu;
    relu.activation = "Relu";
    cases.push_back({"another activation", relu});
    RrdbOptions odd;
    odd.growth = 8;
    cases.push_back({"a growth off the kernels' channel step", odd});
    RrdbOptions linear;
    linear.resize_mode = "linear";
    cases.push_back({"a linear upsampling", linear});
    RrdbOptions flat;
    flat.outer_sum = false;
    cases.push_back({"no residual block sum", flat});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "changed.onnx";
        test::write_file(path, rrdb_network(c.options));
        std::string why;
        EXPECT_EQ(build_rrdb_session(request(path, 8, 8), &why), nullptr);
        EXPECT_FALSE(why.empty());
    }
    // Through the processor's backend a changed file runs on ONNX Runtime, the network on ours.
    test::LogCapture log;
    _force_kernels(Kernels::OWN);
    test::write_file(dir / "changed.onnx", rrdb_network(relu));
    SessionPtr s = cpu_backend()->build(request(dir / "changed.onnx", 8, 8));
    auto pixels = picture(8, 8, 2);
    EXPECT_EQ(run(*s, pixels, 8, 8).shape(), (std::vector<std::int64_t>{1, 3, 32, 32}));
    EXPECT_TRUE(log.has("changed.onnx runs on ONNX Runtime (")) << log.text();
    test::write_file(dir / "good.onnx", rrdb_network({}));
    cpu_backend()->build(request(dir / "good.onnx", 8, 8));
    EXPECT_TRUE(log.has("good.onnx runs on our own kernels (" + winograd::variant() + ")")) << log.text();
}

}  // namespace
}  // namespace brisora::session
