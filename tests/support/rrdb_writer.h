// A residual-in-residual dense network written as tools/models writes the "standard" enlarger,
// small and with random weights: a file our own kernels take.
#pragma once

// standard library
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

// ours
#include "support/onnx_writer.h"

namespace brisora::test {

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
inline std::string rrdb_network(const RrdbOptions& o) {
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
    clip_to_unit(graph, inits, x);
    graph.msg(1, node("Identity", {"clipped"}, "output"));
    return picture_model(graph, "rrdb", inits);
}

}  // namespace brisora::test
