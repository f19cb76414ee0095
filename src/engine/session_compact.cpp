// The compact enlarger's graph matched node by node against what tools/models writes, and run with
// the Winograd kernels: one channels-last buffer in, two for the features in turn, and the 1 × 1
// convolution of the input, the pixel shuffle and the clip done in one pass as the output is written.
#include "engine/session_compact.h"

// standard library
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

// ours
#include "engine/core.h"
#include "engine/onnx_reader.h"
#include "engine/session_own.h"
#include "engine/winograd.h"

namespace brisora::session {
namespace {

using winograd::Activation;
using winograd::Conv3x3;
using winograd::Plane;
using own::Buffer;
using own::ConvWeights;
using own::Matcher;
using own::mismatch;

/// The network as read: everything a run needs.
struct Network {
    std::string input_name, output_name;
    // The count as the file has it; forward lays its buffers out by the padded count instead.
    int features = 0;
    int scale = 0;
    bool crd = false;  // the pixel shuffle's order: channel-row-column, else depth-column-row
    // Infinite limits leave every finite value as it is, so the clamp in forward needs no separate
    // case for them.
    float low = -INFINITY, high = INFINITY;
    std::vector<Conv3x3> convs;  // the first, the body and the last
    // Output channel k has its three colour weights at 3k, 3k + 1 and 3k + 2.
    std::vector<float> shortcut;  // the 1 × 1 convolution of the input: [3 s²][3]
    std::vector<float> shortcut_bias;
};

/// z + k2 · relu(k1 · z) with k1 < 0 and no shifts: a PReLU of slope 1 + k1 k2.
std::vector<float> prelu(Matcher& m, const std::string& z, int channels, std::string* output) {
    // For z ≥ 0 the Relu gives 0 and z passes unchanged; for z < 0 it gives k1 · z, so the sum is
    // (1 + k1 k2) z. With k1 = −1, k2 = 0.75 and z = −2: relu(2) = 2 and −2 + 1.5 = −0.5, a slope
    // of 0.25.
    std::string first, relu_out, second;
    const auto [k1, c1] = m.norm(z, channels, &first);
    const onnx::Node& relu = m.take("Relu");
    if (relu.inputs.size() != 1 || relu.inputs[0] != first || !relu.attributes.empty())
        mismatch("Relu '" + relu.name + "'");
    const auto [k2, c2] = m.norm(relu.outputs[0], channels, &second);
    const onnx::Node& add = m.take("Add");
    // The sum may name its operands in either order, but one must be z itself, taken from before
    // both scalings.
    if (add.inputs.size() != 2 || !((add.inputs[0] == z && add.inputs[1] == second) ||
                                     (add.inputs[1] == z && add.inputs[0] == second)))
        mismatch("Add '" + add.name + "' is not the PReLU's");
    std::vector<float> slopes(static_cast<std::size_t>(channels));
    for (std::size_t c = 0; c < slopes.size(); ++c) {
        // Written as !(k1 < 0), the test turns down a NaN factor too. A positive k1 would bend the
        // positive side, which a slope for negative values cannot express.
        if (c1[c] != 0 || c2[c] != 0 || !(k1[c] < 0)) mismatch("an activation that is not a PReLU");
        slopes[c] = float(1.0 + k1[c] * k2[c]);
    }
    *output = add.outputs[0];
    return slopes;
}

// Walks the graph from input to output, with x naming the latest result, so each step must read
// what the step before it wrote. The order of the calls on the matcher is part of the check.
Network match(const onnx::Model& model) {
    const onnx::Graph& g = model.graph;
    const onnx::ValueInfo& in = own::picture_input(model);

    Network net;
    net.input_name = in.name;
    Matcher m(g);
    ConvWeights first = m.conv(in.name, 3, 3, std::nullopt);
    const int f = first.cout;
    std::string x;
    std::vector<float> slopes = prelu(m, first.output, f, &x);
    net.features = f;
    // A convolution without a bias hands over null, not a pointer into an empty vector.
    net.convs.emplace_back(3, f, first.weights.data(), first.bias.empty() ? nullptr : first.bias.data(),
                           Activation::PRELU, slopes.data());
    // The body: convolutions with a PReLU each, until the one without.
    for (;;) {
        ConvWeights c = m.conv(x, 3, f, std::nullopt);
        // Every activation starts with a normalisation, so a convolution not followed by one is
        // the last and ends the loop. The body may be empty, but convs holds at least two entries.
        if (!m.next_is("BatchNormalization")) {
            if (c.cout % 3 != 0) mismatch("the last convolution's outputs are not three colours' blocks");
            net.convs.emplace_back(f, c.cout, c.weights.data(), c.bias.empty() ? nullptr : c.bias.data(),
                                   Activation::IDENTITY);
            x = c.output;
            break;
        }
        // forward swaps two buffers of one channel count between the body's convolutions, so none
        // may widen or narrow the features.
        if (c.cout != f) mismatch("a body convolution changes the features");
        slopes = prelu(m, c.output, f, &x);
        net.convs.emplace_back(f, f, c.weights.data(), c.bias.empty() ? nullptr : c.bias.data(), Activation::PRELU,
                               slopes.data());
    }
    const int blocks = net.convs.back().cout();
    // Added to the last convolution's output element by element, so it must have as many channels.
    ConvWeights shortcut = m.conv(in.name, 1, 3, blocks);
    net.shortcut = shortcut.weights;
    // Zeros stand in for an absent bias, so the pixel loop adds it without a test.
    net.shortcut_bias = shortcut.bias.empty() ? std::vector<float>(std::size_t(blocks), 0.0f) : shortcut.bias;
    const onnx::Node& add = m.take("Add");
    if (add.inputs.size() != 2 || !((add.inputs[0] == x && add.inputs[1] == shortcut.output) ||
                                     (add.inputs[1] == x && add.inputs[0] == shortcut.output)))
        mismatch("the shortcut's Add");
    const onnx::Node& shuffle = m.take("DepthToSpace");
    if (shuffle.inputs.size() != 1 || shuffle.inputs[0] != add.outputs[0]) mismatch("DepthToSpace input");
    const onnx::Attribute* size = shuffle.attribute("blocksize");
    // The range is tested before squaring, which keeps the product from overflowing. 48 blocks
    // need a size of 4, as 4 · 4 · 3 = 48.
    if (!size || size->i < 1 || size->i > 8 || size->i * size->i * 3 != blocks) mismatch("DepthToSpace blocksize");
    net.scale = int(size->i);
    for (const auto& a : shuffle.attributes) {
        // Without a mode attribute crd stays false, which is DCR, ONNX's default.
        if (a.name == "mode" && (a.s == "CRD" || a.s == "DCR")) net.crd = a.s == "CRD";
        else if (a.name != "blocksize") mismatch("DepthToSpace attribute " + a.name);
    }
    net.output_name = own::picture_output(m, g, shuffle.outputs[0], &net.low, &net.high);
    return net;
}

class CompactSession final : public own::PictureSession {
public:
    // The base is initialised before _net, so the names are read before the network is moved from.
    CompactSession(Network net, int height, int width)
        : PictureSession(net.input_name, net.output_name, height, width), _net(std::move(net)) {}

private:
    // `planes` holds the three colours one after another, each h · w floats. The shortcut needs
    // them again at the end, so they must stay unchanged for the whole run.
    Tensor forward(const float* planes, int h, int w) const override {
        const std::size_t pixels = std::size_t(h) * std::size_t(w);
        const int f = winograd::padded_channels(_net.features);
        const Conv3x3& first = _net.convs.front();
        const Conv3x3& last = _net.convs.back();
        Buffer a(h, w, f), b(h, w, f);
        own::run_on_planes(first, planes, h, w, Plane::dense(a.get(), h, w, f));
        // Runs the body only, without the first and last entries. After each swap `a` holds the
        // newest features and `b` is free to be overwritten.
        for (std::size_t i = 1; i + 1 < _net.convs.size(); ++i) {
            _net.convs[i].run(Plane::dense(a.get(), h, w, f), Plane::dense(b.get(), h, w, f));
            std::swap(a, b);
        }
        // The last convolution's few channels go into the spare feature buffer when they fit.
        Buffer own;
        float* blocks = b.get();
        std::ptrdiff_t stride = f;
        // At 64 features and scale 8 the last convolution gives 192 channels, too many for the
        // spare buffer, so it gets one of its own.
        if (last.cout_padded() > f) {
            stride = last.cout_padded();
            own = Buffer(h, w, int(stride));
            blocks = own.get();
        }
        last.run(Plane::dense(a.get(), h, w, f), Plane::dense(blocks, h, w, stride));
        // The features are no longer needed, so they go before the output is allocated. Whatever
        // `blocks` points into must live until the loop ends.
        a.reset();

        const int s = _net.scale, n = 3 * s * s;
        Tensor out({1, 3, std::int64_t(h) * s, std::int64_t(w) * s});
        float* o = out.data();
        const std::size_t out_w = std::size_t(w) * s, out_plane = pixels * std::size_t(s * s);
        // Input row y writes only output rows y · s to y · s + s − 1, so the jobs never touch the
        // same pixel. Each job has its own `v`.
        parallel_for(h, [&](int y0, int y1) {
            std::vector<float> v(static_cast<std::size_t>(n));
            for (int y = y0; y < y1; ++y) {
                for (int x = 0; x < w; ++x) {
                    const std::size_t p = std::size_t(y) * w + x;
                    const float r = planes[p], g = planes[pixels + p], bl = planes[2 * pixels + p];
                    // Steps by the padded stride, not by n: padding channels may follow the n that
                    // are used.
                    const float* conv = blocks + p * std::size_t(stride);
                    for (int k = 0; k < n; ++k) {
                        const float* sw = _net.shortcut.data() + 3 * k;
                        v[std::size_t(k)] = conv[k] + (sw[0] * r + sw[1] * g + sw[2] * bl + _net.shortcut_bias[std::size_t(k)]);
                    }
                    for (int k = 0; k < n; ++k) {
                        // CRD: channel k = c s² + i s + j; DCR: k = (i s + j) · 3 + c.
                        const int c = _net.crd ? k / (s * s) : k % 3;
                        // With s = 2 and k = 5, CRD gives c = 1 and ij = 1, DCR gives c = 2 and ij
                        // = 1; both land at i = 0, j = 1.
                        const int ij = _net.crd ? k % (s * s) : k / 3;
                        const int i = ij / s, j = ij % s;
                        const float value = std::clamp(v[std::size_t(k)], _net.low, _net.high);
                        // For s = 2, y = 1, x = 3, i = 0 and j = 1 this is row 2, column 7 of
                        // plane c.
                        o[std::size_t(c) * out_plane + (std::size_t(y) * s + i) * out_w + std::size_t(x) * s + j] = value;
                    }
                }
            }
        });
        return out;
    }

    // Only read by forward, which keeps its working buffers local to the call.
    Network _net;
};

}  // namespace

SessionPtr build_compact_session(const BuildRequest& request, std::string* why, const onnx::Model* file_model) {
    return own::built(request, why, [](const onnx::Model& model, int height, int width) {
        return std::make_shared<CompactSession>(match(model), height, width);
    }, file_model);
}

// Uses the same match as the build, so both judge a graph by one set of rules.
bool is_compact_network(const onnx::Model& model) { return own::takes(model, match); }

}  // namespace brisora::session
