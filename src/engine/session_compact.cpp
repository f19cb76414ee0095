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
#include "engine/winograd.h"

namespace brisora::session {
namespace {

using winograd::Activation;
using winograd::Conv3x3;
using winograd::Plane;

/// What differs from the expected graph.
struct Mismatch {
    std::string why;
};

[[noreturn]] void mismatch(const std::string& why) { throw Mismatch{why}; }

std::string shape_text(const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? "," : "") + std::to_string(dims[i]);
    return text + "]";
}

struct ConvWeights {
    std::vector<float> weights;  // [cout][cin][k][k]
    std::vector<float> bias;     // cout values, or empty
    int cout = 0;
    int cin = 0;
    std::string output;
};

/// The network as read: everything a run needs.
struct Network {
    std::string input_name, output_name;
    int features = 0;
    int scale = 0;
    bool crd = false;  // the pixel shuffle's order: channel-row-column, else depth-column-row
    float low = -INFINITY, high = INFINITY;
    std::vector<Conv3x3> convs;  // the first, the body and the last
    std::vector<float> shortcut;  // the 1 × 1 convolution of the input: [3 s²][3]
    std::vector<float> shortcut_bias;
};

/// Walks the nodes in their order, each one taken once.
class Matcher {
public:
    explicit Matcher(const onnx::Graph& graph) : _g(graph) {}

    const onnx::Node& take(const std::string& op) {
        if (_next >= _g.nodes.size()) mismatch("the graph ends before a " + op);
        const onnx::Node& n = _g.nodes[_next++];
        if (n.op_type != op || !(n.domain.empty() || n.domain == "ai.onnx"))
            mismatch("node " + std::to_string(_next - 1) + " is " + n.op_type + " where " + op + " belongs");
        if (n.outputs.size() != 1 || n.outputs[0].empty()) mismatch(op + " node with other than one output");
        return n;
    }

    bool more() const { return _next < _g.nodes.size(); }
    bool next_is(const std::string& op) const { return more() && _g.nodes[_next].op_type == op; }

    const onnx::Tensor& initializer(const std::string& name, const std::vector<std::int64_t>& dims) {
        auto it = _g.initializers.find(name);
        if (it == _g.initializers.end()) mismatch("'" + name + "' is not a stored tensor");
        const onnx::Tensor& t = it->second;
        if (t.data_type != onnx::FLOAT || t.external) mismatch("'" + name + "' is not a stored float tensor");
        if (t.dims != dims) mismatch("'" + name + "' is " + shape_text(t.dims) + ", not " + shape_text(dims));
        return t;
    }

    /// A scalar initializer ([] or [1]).
    float scalar(const std::string& name) {
        auto it = _g.initializers.find(name);
        if (it == _g.initializers.end() || it->second.data_type != onnx::FLOAT || it->second.floats.size() != 1 ||
            it->second.dims.size() > 1)
            mismatch("'" + name + "' is not a stored float scalar");
        return it->second.floats[0];
    }

    /// A convolution of `input` with a k × k kernel, stride 1, the padding that keeps the size.
    ConvWeights conv(const std::string& input, int k, std::optional<int> cin, std::optional<int> cout) {
        const onnx::Node& n = take("Conv");
        if (n.inputs.size() < 2 || n.inputs.size() > 3 || n.inputs[0] != input)
            mismatch("Conv '" + n.name + "' does not take '" + input + "'");
        auto it = _g.initializers.find(n.inputs[1]);
        if (it == _g.initializers.end() || it->second.dims.size() != 4) mismatch("Conv '" + n.name + "' weights");
        ConvWeights c;
        c.cout = int(it->second.dims[0]);
        c.cin = int(it->second.dims[1]);
        if ((cin && c.cin != *cin) || (cout && c.cout != *cout) || c.cout <= 0 || c.cin <= 0)
            mismatch("Conv '" + n.name + "' has " + shape_text(it->second.dims) + " weights");
        c.weights = initializer(n.inputs[1], {c.cout, c.cin, k, k}).floats;
        if (n.inputs.size() == 3 && !n.inputs[2].empty()) c.bias = initializer(n.inputs[2], {c.cout}).floats;
        const std::int64_t pad = k / 2;
        for (const auto& a : n.attributes) {
            bool ok = false;
            if (a.name == "kernel_shape") ok = a.ints == std::vector<std::int64_t>{k, k};
            else if (a.name == "pads") ok = a.ints == std::vector<std::int64_t>{pad, pad, pad, pad};
            else if (a.name == "strides" || a.name == "dilations") ok = a.ints == std::vector<std::int64_t>{1, 1};
            else if (a.name == "group") ok = a.i == 1;
            else if (a.name == "auto_pad") ok = a.s == "NOTSET";
            if (!ok) mismatch("Conv '" + n.name + "' attribute " + a.name);
        }
        if (k == 3 && !n.attribute("pads")) mismatch("Conv '" + n.name + "' without padding");
        c.output = n.outputs[0];
        return c;
    }

    /// One BatchNormalization of `input`: (scale, shift) per channel.
    std::pair<std::vector<double>, std::vector<double>> norm(const std::string& input, int channels,
                                                             std::string* output) {
        const onnx::Node& n = take("BatchNormalization");
        if (n.inputs.size() != 5 || n.inputs[0] != input) mismatch("BatchNormalization '" + n.name + "' inputs");
        double epsilon = 1e-5;
        for (const auto& a : n.attributes) {
            if (a.name == "epsilon") epsilon = a.f;
            else if (a.name == "momentum") continue;
            else if (a.name != "training_mode" || a.i != 0) mismatch("BatchNormalization attribute " + a.name);
        }
        const std::vector<std::int64_t> dims{channels};
        const auto& s = initializer(n.inputs[1], dims).floats;
        const auto& b = initializer(n.inputs[2], dims).floats;
        const auto& m = initializer(n.inputs[3], dims).floats;
        const auto& v = initializer(n.inputs[4], dims).floats;
        std::vector<double> scale(static_cast<std::size_t>(channels)), shift(scale.size());
        for (std::size_t c = 0; c < scale.size(); ++c) {
            if (!(double(v[c]) + epsilon > 0)) mismatch("BatchNormalization '" + n.name + "' variance");
            scale[c] = double(s[c]) / std::sqrt(double(v[c]) + epsilon);
            shift[c] = double(b[c]) - double(m[c]) * scale[c];
        }
        *output = n.outputs[0];
        return {scale, shift};
    }

    /// z + k2 · relu(k1 · z) with k1 < 0 and no shifts: a PReLU of slope 1 + k1 k2.
    std::vector<float> prelu(const std::string& z, int channels, std::string* output) {
        std::string first, relu_out, second;
        const auto [k1, c1] = norm(z, channels, &first);
        const onnx::Node& relu = take("Relu");
        if (relu.inputs.size() != 1 || relu.inputs[0] != first || !relu.attributes.empty())
            mismatch("Relu '" + relu.name + "'");
        const auto [k2, c2] = norm(relu.outputs[0], channels, &second);
        const onnx::Node& add = take("Add");
        if (add.inputs.size() != 2 || !((add.inputs[0] == z && add.inputs[1] == second) ||
                                         (add.inputs[1] == z && add.inputs[0] == second)))
            mismatch("Add '" + add.name + "' is not the PReLU's");
        std::vector<float> slopes(static_cast<std::size_t>(channels));
        for (std::size_t c = 0; c < slopes.size(); ++c) {
            if (c1[c] != 0 || c2[c] != 0 || !(k1[c] < 0)) mismatch("an activation that is not a PReLU");
            slopes[c] = float(1.0 + k1[c] * k2[c]);
        }
        *output = add.outputs[0];
        return slopes;
    }

private:
    const onnx::Graph& _g;
    std::size_t _next = 0;
};

bool is_free_or(const onnx::Dim& d, std::int64_t value) { return d.param.empty() ? d.value == value : true; }

Network match(const onnx::Model& model) {
    bool standard = false;
    for (const auto& [domain, version] : model.opsets)
        if ((domain.empty() || domain == "ai.onnx") && version >= 11) standard = true;
    if (!standard) mismatch("no standard operator set from version 11 on");
    const onnx::Graph& g = model.graph;
    if (g.inputs.size() != 1 || g.outputs.size() != 1) mismatch("not one input and one output");
    const onnx::ValueInfo& in = g.inputs[0];
    if (in.elem_type != onnx::FLOAT || in.dims.size() != 4 || !is_free_or(in.dims[0], 1) ||
        !in.dims[1].param.empty() || in.dims[1].value != 3)
        mismatch("the input is not 1 × 3 × height × width floats");

    Network net;
    net.input_name = in.name;
    Matcher m(g);
    ConvWeights first = m.conv(in.name, 3, 3, std::nullopt);
    const int f = first.cout;
    std::string x;
    std::vector<float> slopes = m.prelu(first.output, f, &x);
    net.features = f;
    net.convs.emplace_back(3, f, first.weights.data(), first.bias.empty() ? nullptr : first.bias.data(),
                           Activation::PRELU, slopes.data());
    // The body: convolutions with a PReLU each, until the one without.
    for (;;) {
        ConvWeights c = m.conv(x, 3, f, std::nullopt);
        if (!m.next_is("BatchNormalization")) {
            if (c.cout % 3 != 0) mismatch("the last convolution's outputs are not three colours' blocks");
            net.convs.emplace_back(f, c.cout, c.weights.data(), c.bias.empty() ? nullptr : c.bias.data(),
                                   Activation::IDENTITY);
            x = c.output;
            break;
        }
        if (c.cout != f) mismatch("a body convolution changes the features");
        slopes = m.prelu(c.output, f, &x);
        net.convs.emplace_back(f, f, c.weights.data(), c.bias.empty() ? nullptr : c.bias.data(), Activation::PRELU,
                               slopes.data());
    }
    const int blocks = net.convs.back().cout();
    ConvWeights shortcut = m.conv(in.name, 1, 3, blocks);
    net.shortcut = shortcut.weights;
    net.shortcut_bias = shortcut.bias.empty() ? std::vector<float>(std::size_t(blocks), 0.0f) : shortcut.bias;
    const onnx::Node& add = m.take("Add");
    if (add.inputs.size() != 2 || !((add.inputs[0] == x && add.inputs[1] == shortcut.output) ||
                                     (add.inputs[1] == x && add.inputs[0] == shortcut.output)))
        mismatch("the shortcut's Add");
    const onnx::Node& shuffle = m.take("DepthToSpace");
    if (shuffle.inputs.size() != 1 || shuffle.inputs[0] != add.outputs[0]) mismatch("DepthToSpace input");
    const onnx::Attribute* size = shuffle.attribute("blocksize");
    if (!size || size->i < 1 || size->i > 8 || size->i * size->i * 3 != blocks) mismatch("DepthToSpace blocksize");
    net.scale = int(size->i);
    for (const auto& a : shuffle.attributes) {
        if (a.name == "mode" && (a.s == "CRD" || a.s == "DCR")) net.crd = a.s == "CRD";
        else if (a.name != "blocksize") mismatch("DepthToSpace attribute " + a.name);
    }
    std::string last = shuffle.outputs[0];
    if (m.next_is("Clip")) {
        const onnx::Node& clip = m.take("Clip");
        if (clip.inputs.empty() || clip.inputs.size() > 3 || clip.inputs[0] != last || !clip.attributes.empty())
            mismatch("Clip '" + clip.name + "'");
        if (clip.inputs.size() > 1 && !clip.inputs[1].empty()) net.low = m.scalar(clip.inputs[1]);
        if (clip.inputs.size() > 2 && !clip.inputs[2].empty()) net.high = m.scalar(clip.inputs[2]);
        last = clip.outputs[0];
    }
    if (m.next_is("Identity")) {
        const onnx::Node& identity = m.take("Identity");
        if (identity.inputs.size() != 1 || identity.inputs[0] != last) mismatch("Identity input");
        last = identity.outputs[0];
    }
    if (m.more()) mismatch("nodes after the network's end");
    const onnx::ValueInfo& out = g.outputs[0];
    if (out.name != last || out.elem_type != onnx::FLOAT) mismatch("the output is not the last node's floats");
    if (out.has_shape && (out.dims.size() != 4 || !is_free_or(out.dims[1], 3))) mismatch("the output's shape");
    net.output_name = out.name;
    return net;
}

/// A channels-last buffer, written whole before it is read. On huge pages (a window's feature buffer
/// takes hundreds of megabytes: one fault per 2 MB on first touch instead of per 4 KB) and aligned
/// to cache lines.
class Buffer {
public:
    Buffer() = default;
    Buffer(int height, int width, int channels) : _array(Array::uninit(height, width, channels, DType::F32)) {}
    float* get() { return _array.empty() ? nullptr : _array.data<float>(); }
    void reset() { _array = Array(); }

private:
    Array _array;
};

class CompactSession final : public Session {
public:
    CompactSession(Network net, int height, int width) : _net(std::move(net)), _height(height), _width(width) {}

    std::vector<Tensor> run(const std::vector<NamedTensor>& inputs,
                            const std::vector<std::string>& output_names) override {
        const Tensor* input = nullptr;
        for (const auto& i : inputs) {
            if (i.name != _net.input_name) throw RuntimeError("invalid input name: " + i.name);
            input = &i.tensor;
        }
        if (!input) throw RuntimeError("missing input: " + _net.input_name);
        for (const auto& name : output_names)
            if (name != _net.output_name) throw RuntimeError("invalid output name: " + name);
        const auto& shape = input->shape();
        if (shape.size() != 4 || shape[0] != 1 || shape[1] != 3 || shape[2] <= 0 || shape[3] <= 0 ||
            (_height > 0 && (shape[2] != _height || shape[3] != _width)))
            throw RuntimeError("input '" + _net.input_name + "' of shape " + shape_text(shape) + " where " +
                               (_height > 0 ? "1 × 3 × " + std::to_string(_height) + " × " + std::to_string(_width)
                                            : std::string("1 × 3 × height × width")) +
                               " belongs");
        Tensor out = forward(input->data(), int(shape[2]), int(shape[3]));
        return std::vector<Tensor>(output_names.size(), out);
    }

    std::vector<std::string> providers() const override { return {CPU_PROVIDER}; }

private:
    Tensor forward(const float* planes, int h, int w) const {
        const std::size_t pixels = std::size_t(h) * std::size_t(w);
        const int f = winograd::padded_channels(_net.features);
        const Conv3x3& first = _net.convs.front();
        const Conv3x3& last = _net.convs.back();
        Buffer a(h, w, f), b(h, w, f);
        {
            const int ci = first.cin_padded();
            Buffer x(h, w, ci);
            parallel_for(h, [&](int y0, int y1) {
                for (std::size_t p = std::size_t(y0) * w; p < std::size_t(y1) * w; ++p) {
                    float* px = x.get() + p * std::size_t(ci);
                    for (int c = 0; c < ci; ++c) px[c] = c < 3 ? planes[std::size_t(c) * pixels + p] : 0.0f;
                }
            });
            first.run(Plane::dense(x.get(), h, w, ci), Plane::dense(a.get(), h, w, f));
        }
        for (std::size_t i = 1; i + 1 < _net.convs.size(); ++i) {
            _net.convs[i].run(Plane::dense(a.get(), h, w, f), Plane::dense(b.get(), h, w, f));
            std::swap(a, b);
        }
        // The last convolution's few channels go into the spare feature buffer when they fit.
        Buffer own;
        float* blocks = b.get();
        std::ptrdiff_t stride = f;
        if (last.cout_padded() > f) {
            stride = last.cout_padded();
            own = Buffer(h, w, int(stride));
            blocks = own.get();
        }
        last.run(Plane::dense(a.get(), h, w, f), Plane::dense(blocks, h, w, stride));
        a.reset();

        const int s = _net.scale, n = 3 * s * s;
        Tensor out({1, 3, std::int64_t(h) * s, std::int64_t(w) * s});
        float* o = out.data();
        const std::size_t out_w = std::size_t(w) * s, out_plane = pixels * std::size_t(s * s);
        parallel_for(h, [&](int y0, int y1) {
            std::vector<float> v(static_cast<std::size_t>(n));
            for (int y = y0; y < y1; ++y) {
                for (int x = 0; x < w; ++x) {
                    const std::size_t p = std::size_t(y) * w + x;
                    const float r = planes[p], g = planes[pixels + p], bl = planes[2 * pixels + p];
                    const float* conv = blocks + p * std::size_t(stride);
                    for (int k = 0; k < n; ++k) {
                        const float* sw = _net.shortcut.data() + 3 * k;
                        v[std::size_t(k)] = conv[k] + (sw[0] * r + sw[1] * g + sw[2] * bl + _net.shortcut_bias[std::size_t(k)]);
                    }
                    for (int k = 0; k < n; ++k) {
                        // CRD: channel k = c s² + i s + j; DCR: k = (i s + j) · 3 + c.
                        const int c = _net.crd ? k / (s * s) : k % 3;
                        const int ij = _net.crd ? k % (s * s) : k / 3;
                        const int i = ij / s, j = ij % s;
                        const float value = std::clamp(v[std::size_t(k)], _net.low, _net.high);
                        o[std::size_t(c) * out_plane + (std::size_t(y) * s + i) * out_w + std::size_t(x) * s + j] = value;
                    }
                }
            }
        });
        return out;
    }

    Network _net;
    int _height;
    int _width;
};

}  // namespace

SessionPtr build_compact_session(const BuildRequest& request, std::string* why) {
    if (winograd::variant().empty()) {
        if (why) *why = "the processor has no AVX2";
        return nullptr;
    }
    const onnx::Model model = onnx::read(request.file);
    try {
        Network net = match(model);
        return std::make_shared<CompactSession>(std::move(net), request.override_dims ? request.height : 0,
                                                request.override_dims ? request.width : 0);
    } catch (const Mismatch& m) {
        if (why) *why = m.why;
        return nullptr;
    }
}

}  // namespace brisora::session
