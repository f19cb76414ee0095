// RIFE's graph matched node by node against what tools/models writes, and run with the Winograd
// kernels: each block's convolutions channels-last (a stride-2 convolution is a stride-1 one over
// its input folded 2 × 2 into channels, which costs no more than the direct one and keeps the
// fast kernels), the flows, the mask, the warps and the blend on planes at the frames' size. A
// block's input is built folded straight from those planes, warping only the pixels its
// shrinking reads, and its output is read through the DepthToSpace phases without a copy.
#include "engine/session_rife.h"

// standard library
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/onnx_reader.h"
#include "engine/session_own.h"
#include "engine/warp.h"
#include "engine/winograd.h"

namespace brisora::session {
namespace {

using own::Buffer;
using own::ConvWeights;
using own::Matcher;
using own::mismatch;
using winograd::Activation;
using winograd::Conv3x3;
using winograd::padded_channels;
using winograd::Plane;

/// Each block works at 1/scale of the frames.
constexpr std::array<int, 4> SCALES{8, 4, 2, 1};
/// A block's last convolution gives each output channel in 4 × 4 phases (its DepthToSpace).
constexpr int PHASE_SIDE = 4;
constexpr int PHASES = PHASE_SIDE * PHASE_SIDE;
/// A block's output channels read: the two flows (x and y towards each frame), then the mask.
constexpr int FLOWS = 4;
constexpr int READ_OUTPUTS = FLOWS + 1;
/// The first block's input: both frames and the time; a later one's adds the mask and the flows.
constexpr int FIRST_JOINED = 3 + 3 + 1;
constexpr int JOINED = FIRST_JOINED + 1 + FLOWS;

struct Block {
    int scale = 1;
    int group = 0;  // the input's channels; the folded input holds four groups
    std::vector<Conv3x3> convs;  // the two stride-2 ones (folded), the body, the phases
};

struct Network {
    std::string img0, img1, time, output;
    std::vector<Block> blocks;
};

/// A stride-2 convolution's weights for the same convolution at stride 1 over its input folded
/// 2 × 2 into channels (channel (py · 2 + px) · group + c holds channel c of pixel (2y + py, 2x + px)):
/// the original's kernel row 0 reads folded row y − 1 phase 1, row 1 row y phase 0, row 2 row y
/// phase 1; the folded kernel's last row and column stay zero.
std::vector<float> folded_weights(const ConvWeights& c, int group) {
    const int cin = 4 * group;
    std::vector<float> w(std::size_t(c.cout) * std::size_t(cin) * 9, 0.0f);
    constexpr int TAP[3] = {0, 1, 1}, PHASE[3] = {1, 0, 1};
    for (int co = 0; co < c.cout; ++co)
        for (int ci = 0; ci < c.cin; ++ci)
            for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx) {
                    const int folded = (PHASE[ky] * 2 + PHASE[kx]) * group + ci;
                    w[((std::size_t(co) * cin + folded) * 3 + TAP[ky]) * 3 + TAP[kx]] =
                        c.weights[((std::size_t(co) * c.cin + ci) * 3 + ky) * 3 + kx];
                }
    return w;
}

Conv3x3 made(int cin, const ConvWeights& c, const std::vector<float>& weights, std::optional<float> slope) {
    const std::vector<float> slopes(std::size_t(c.cout), slope.value_or(1.0f));
    return Conv3x3(cin, c.cout, weights.data(), c.bias.empty() ? nullptr : c.bias.data(),
                   slope ? Activation::PRELU : Activation::IDENTITY, slopes.data());
}

/// Walks the graph in the converter's order; every method throws Mismatch.
class RifeMatcher {
public:
    explicit RifeMatcher(const onnx::Model& model) : _model(model), _g(model.graph), _m(model.graph) {}

    Network match() {
        bool standard = false, own_ops = false;
        for (const auto& [domain, version] : _model.opsets) {
            if ((domain.empty() || domain == "ai.onnx") && version >= 11) standard = true;
            if (domain == OWN_OPERATOR_DOMAIN && version == 1) own_ops = true;
        }
        if (!standard || !own_ops) mismatch("not the standard operators from version 11 on and our own");
        if (_g.inputs.size() != 3 || _g.outputs.size() != 1) mismatch("not three inputs and one output");
        Network net;
        net.img0 = frame_input(0);
        net.img1 = frame_input(1);
        const onnx::ValueInfo& time = _g.inputs[2];
        if (time.elem_type != onnx::FLOAT || time.dims.size() != 4 ||
            std::any_of(time.dims.begin(), time.dims.end(), [](const onnx::Dim& d) { return d.value != 1; }))
            mismatch("the time is not 1 × 1 × 1 × 1 floats");
        net.time = time.name;

        // The time, held to 0 .. 1, as a map the size of the frames.
        const std::string t = clip(net.time);
        const onnx::Node& shape = node("Shape", 1);
        from(shape, 0, net.img0);
        no_attributes(shape);
        const onnx::Node& sides = node("Slice", 4);
        from(sides, 0, shape.outputs[0]);
        if (ints(sides.inputs[1]) != std::vector<std::int64_t>{2} || ints(sides.inputs[2]) != std::vector<std::int64_t>{4} ||
            ints(sides.inputs[3]) != std::vector<std::int64_t>{0})
            mismatch("Slice '" + sides.name + "' is not the frame's sides");
        const onnx::Node& size = node("Concat", 2);
        if (ints(size.inputs[0]) != std::vector<std::int64_t>{1, 1} || size.inputs[1] != sides.outputs[0] ||
            size.attributes.size() != 1 || size.attributes[0].name != "axis" || size.attributes[0].i != 0)
            mismatch("Concat '" + size.name + "' is not the time map's shape");
        const onnx::Node& expand = node("Expand", 2);
        from(expand, 0, t);
        from(expand, 1, size.outputs[0]);
        no_attributes(expand);
        const std::string t_map = expand.outputs[0];

        std::string x = concat({resize(net.img0, 1.0f / SCALES[0]), resize(net.img1, 1.0f / SCALES[0]),
                                resize(t_map, 1.0f / SCALES[0])});
        std::string flow, mask;
        for (std::size_t k = 0; k < SCALES.size(); ++k) {
            const int s = SCALES[k];
            const std::string d = block(x, k ? JOINED : FIRST_JOINED, s, net);
            if (k == 0) {
                const std::string small = with_constant("Mul", slice(d, 0, FLOWS), float(s));
                flow = resize(small, float(s));
                resize(small, float(s));  // a second copy, never read
            } else {
                std::string up = slice(d, 0, FLOWS);
                if (s > 1) up = with_constant("Mul", resize(up, float(s)), float(s));
                flow = binary("Add", flow, up);
                std::string more = slice(d, FLOWS, READ_OUTPUTS);
                if (s > 1) more = resize(more, float(s));
                mask = binary("Add", mask, more);
            }
            if (k + 1 == SCALES.size()) break;
            const int next = SCALES[k + 1];
            std::string flow_in;
            if (next > 1) flow_in = with_constant("Div", resize(flow, 1.0f / float(next)), float(next));
            const std::string w1 = warp(net.img1, slice(flow, 2, 4));
            const std::string w0 = warp(net.img0, slice(flow, 0, 2));
            if (k == 0) mask = resize(slice(d, FLOWS, READ_OUTPUTS), float(s));
            if (next > 1) {
                const float r = 1.0f / float(next);
                x = concat({concat({resize(w0, r), resize(w1, r), resize(t_map, r), resize(mask, r)}), flow_in});
            } else {
                x = concat({w0, w1, t_map, mask, flow});
            }
        }

        // The blend: frame 0 warped where the mask's sigmoid says, frame 1 elsewhere.
        const onnx::Node& sigmoid = node("Sigmoid", 1);
        from(sigmoid, 0, mask);
        no_attributes(sigmoid);
        const std::string m = sigmoid.outputs[0];
        const std::string rest = with_constant("Sub", m, 1.0f, true);
        const std::string b = binary("Mul", warp(net.img1, slice(flow, 2, 4)), rest);
        const std::string a = binary("Mul", warp(net.img0, slice(flow, 0, 2)), m);
        const std::string y = clip(binary("Add", a, b));
        const std::string first = with_constant("LessOrEqual", t, 0.0f);
        const std::string last = with_constant("GreaterOrEqual", t, 1.0f);
        const std::string out = where(first, net.img0, where(last, net.img1, y));
        const onnx::Node& identity = node("Identity", 1);
        from(identity, 0, out);
        if (_m.more()) mismatch("nodes after the network's end");
        const onnx::ValueInfo& o = _g.outputs[0];
        if (o.name != identity.outputs[0] || o.elem_type != onnx::FLOAT) mismatch("the output is not the last node's floats");
        net.output = o.name;
        return net;
    }

private:
    const onnx::Model& _model;
    const onnx::Graph& _g;
    Matcher _m;

    std::string frame_input(std::size_t i) {
        const onnx::ValueInfo& in = _g.inputs[i];
        if (in.elem_type != onnx::FLOAT || in.dims.size() != 4 || !in.dims[0].param.empty() || in.dims[0].value != 1 ||
            !in.dims[1].param.empty() || in.dims[1].value != 3)
            mismatch("input '" + in.name + "' is not 1 × 3 × height × width floats");
        return in.name;
    }

    std::vector<std::int64_t> ints(const std::string& name) const {
        auto it = _g.initializers.find(name);
        if (it == _g.initializers.end() || it->second.data_type != onnx::INT64 || it->second.external)
            mismatch("'" + name + "' is not a stored integer tensor");
        return it->second.ints;
    }

    const onnx::Node& node(const std::string& op, std::size_t inputs, const std::string& domain = "") {
        const onnx::Node& n = _m.take(op, domain);
        if (n.inputs.size() != inputs)
            mismatch(op + " '" + n.name + "' with " + std::to_string(n.inputs.size()) + " inputs");
        return n;
    }

    static void no_attributes(const onnx::Node& n) {
        if (!n.attributes.empty()) mismatch(n.op_type + " '" + n.name + "' attribute " + n.attributes[0].name);
    }

    static void from(const onnx::Node& n, std::size_t i, const std::string& name) {
        if (n.inputs[i] != name) mismatch(n.op_type + " '" + n.name + "' does not take '" + name + "'");
    }

    std::string binary(const std::string& op, const std::string& a, const std::string& b) {
        const onnx::Node& n = node(op, 2);
        from(n, 0, a);
        from(n, 1, b);
        no_attributes(n);
        return n.outputs[0];
    }

    /// op(a, value), or op(value, a) when `constant_first`.
    std::string with_constant(const std::string& op, const std::string& a, float value, bool constant_first = false) {
        const onnx::Node& n = node(op, 2);
        from(n, constant_first ? 1 : 0, a);
        no_attributes(n);
        if (_m.scalar(n.inputs[constant_first ? 0 : 1]) != value) mismatch(op + " '" + n.name + "' by another constant");
        return n.outputs[0];
    }

    std::string clip(const std::string& a) {
        const onnx::Node& n = node("Clip", 3);
        from(n, 0, a);
        no_attributes(n);
        if (_m.scalar(n.inputs[1]) != 0.0f || _m.scalar(n.inputs[2]) != 1.0f) mismatch("Clip '" + n.name + "' bounds");
        return n.outputs[0];
    }

    std::string where(const std::string& condition, const std::string& yes, const std::string& no) {
        const onnx::Node& n = node("Where", 3);
        from(n, 0, condition);
        from(n, 1, yes);
        from(n, 2, no);
        no_attributes(n);
        return n.outputs[0];
    }

    /// Channels begin .. end.
    std::string slice(const std::string& a, std::int64_t begin, std::int64_t end) {
        const onnx::Node& n = _m.take("Slice");
        if (n.inputs.size() != 4 && n.inputs.size() != 5) mismatch("Slice '" + n.name + "' inputs");
        from(n, 0, a);
        no_attributes(n);
        if (ints(n.inputs[1]) != std::vector<std::int64_t>{begin} || ints(n.inputs[2]) != std::vector<std::int64_t>{end} ||
            ints(n.inputs[3]) != std::vector<std::int64_t>{1} ||
            (n.inputs.size() == 5 && ints(n.inputs[4]) != std::vector<std::int64_t>{1}))
            mismatch("Slice '" + n.name + "' is not channels " + std::to_string(begin) + " to " + std::to_string(end));
        return n.outputs[0];
    }

    /// Bilinear with half-pixel centres, both sides by `scale`.
    std::string resize(const std::string& a, float scale) {
        const onnx::Node& n = node("Resize", 3);
        from(n, 0, a);
        if (!n.inputs[1].empty()) mismatch("Resize '" + n.name + "' with a region of interest");
        if (_m.initializer(n.inputs[2], {4}).floats != std::vector<float>{1.0f, 1.0f, scale, scale})
            mismatch("Resize '" + n.name + "' by another scale");
        bool linear = false;
        for (const auto& at : n.attributes) {
            if (at.name == "mode" && at.s == "linear") linear = true;
            else if (at.name != "coordinate_transformation_mode" || at.s != "half_pixel")
                mismatch("Resize '" + n.name + "' attribute " + at.name);
        }
        if (!linear) mismatch("Resize '" + n.name + "' is not bilinear");
        return n.outputs[0];
    }

    std::string warp(const std::string& picture, const std::string& flow) {
        const onnx::Node& n = node("Warp", 2, OWN_OPERATOR_DOMAIN);
        from(n, 0, picture);
        from(n, 1, flow);
        no_attributes(n);
        return n.outputs[0];
    }

    std::string concat(const std::vector<std::string>& parts) {
        const onnx::Node& n = _m.take("Concat");
        if (n.inputs != parts) mismatch("Concat '" + n.name + "' inputs");
        if (n.attributes.size() != 1 || n.attributes[0].name != "axis" || n.attributes[0].i != 1)
            mismatch("Concat '" + n.name + "' is not along the channels");
        return n.outputs[0];
    }

    /// One block of `group` input channels at 1/scale: two stride-2 convolutions, a body of 3 × 3
    /// ones, each with a LeakyRelu, and the phases with their DepthToSpace (returned).
    std::string block(const std::string& in, int group, int scale, Network& net) {
        Block b;
        b.scale = scale;
        b.group = group;
        std::string x;
        const ConvWeights c0 = _m.conv(in, 3, group, std::nullopt, 2);
        const float a0 = _m.leaky(c0.output, &x);
        const ConvWeights c1 = _m.conv(x, 3, c0.cout, std::nullopt, 2);
        const float a1 = _m.leaky(c1.output, &x);
        b.convs.push_back(made(4 * group, c0, folded_weights(c0, group), a0));
        const int group1 = padded_channels(c0.cout);
        b.convs.push_back(made(4 * group1, c1, folded_weights(c1, group1), a1));
        while (_m.next_is("Conv") && _m.peek(1) && _m.peek(1)->op_type == "LeakyRelu") {
            const ConvWeights c = _m.conv(x, 3, c1.cout, c1.cout);
            const float a = _m.leaky(c.output, &x);
            b.convs.push_back(made(c.cin, c, c.weights, a));
        }
        const ConvWeights p = _m.conv(x, 3, c1.cout, std::nullopt);
        if (p.cout % PHASES || p.cout / PHASES < READ_OUTPUTS) mismatch("Conv '" + p.output + "' is not a block's phases");
        b.convs.push_back(made(p.cin, p, p.weights, std::nullopt));
        const onnx::Node& d = node("DepthToSpace", 1);
        from(d, 0, p.output);
        const onnx::Attribute* size = d.attribute("blocksize");
        const onnx::Attribute* mode = d.attribute("mode");
        if (d.attributes.size() != 2 || !size || size->i != PHASE_SIDE || !mode || mode->s != "CRD")
            mismatch("DepthToSpace '" + d.name + "' is not 4 × 4 phases in CRD order");
        net.blocks.push_back(std::move(b));
        return d.outputs[0];
    }
};

/// A bilinear tap of an enlargement by `scale` with half-pixel centres, the source held inside
/// 0 .. n − 1 as the runtime's Resize does.
struct Up {
    int i0, i1;
    float a;
};

std::vector<Up> up_taps(int out, int n, int scale) {
    std::vector<Up> taps(static_cast<std::size_t>(out));
    for (int i = 0; i < out; ++i) {
        const float at = std::clamp((float(i) + 0.5f) / float(scale) - 0.5f, 0.0f, float(n - 1));
        const int i0 = int(at);
        taps[std::size_t(i)] = {i0, std::min(i0 + 1, n - 1), at - float(i0)};
    }
    return taps;
}

/// The first of the two pixels a reduction by `scale` with half-pixel centres averages (it
/// samples midway between pixel scale · i + scale / 2 − 1 and the next).
inline int down_first(int i, int scale) { return scale * i + scale / 2 - 1; }

class RifeSession final : public Session {
public:
    RifeSession(Network net, int height, int width) : _net(std::move(net)), _height(height), _width(width) {}

    std::vector<Tensor> run(const std::vector<NamedTensor>& inputs, const std::vector<std::string>& output_names) override {
        const Tensor *a = nullptr, *b = nullptr, *t = nullptr;
        for (const auto& i : inputs) {
            if (i.name == _net.img0) a = &i.tensor;
            else if (i.name == _net.img1) b = &i.tensor;
            else if (i.name == _net.time) t = &i.tensor;
            else throw RuntimeError("invalid input name: " + i.name);
        }
        for (const auto& [given, name] : std::initializer_list<std::pair<const Tensor*, std::string>>{
                 {a, _net.img0}, {b, _net.img1}, {t, _net.time}})
            if (!given) throw RuntimeError("missing input: " + name);
        for (const auto& name : output_names)
            if (name != _net.output) throw RuntimeError("invalid output name: " + name);
        const auto& shape = a->shape();
        const bool sides = shape.size() == 4 && shape[0] == 1 && shape[1] == 3 && shape[2] > 0 && shape[3] > 0 &&
                           shape[2] % RIFE_SIDE_MULTIPLE == 0 && shape[3] % RIFE_SIDE_MULTIPLE == 0 &&
                           (_height == 0 || (shape[2] == _height && shape[3] == _width));
        if (!sides || b->shape() != shape)
            throw RuntimeError("frames of shape " + own::shape_text(shape) + " and " + own::shape_text(b->shape()) +
                               " where two of 1 × 3 × height × width belong, sides multiples of " +
                               std::to_string(RIFE_SIDE_MULTIPLE) +
                               (_height ? " (" + std::to_string(_height) + " × " + std::to_string(_width) + ")" : ""));
        if (t->shape() != std::vector<std::int64_t>{1, 1, 1, 1})
            throw RuntimeError("time of shape " + own::shape_text(t->shape()) + " where 1 × 1 × 1 × 1 belongs");
        Tensor out = forward(a->data(), b->data(), t->data()[0], int(shape[2]), int(shape[3]));
        return std::vector<Tensor>(output_names.size(), out);
    }

    std::vector<std::string> providers() const override { return {CPU_PROVIDER}; }

private:
    Network _net;
    int _height, _width;

    /// The planes at the frames' size a run keeps: the frames, the flows and the mask.
    struct Frames {
        const float* img0;
        const float* img1;
        int h, w;
        std::size_t plane;
        float* flow;  // FLOWS planes
        float* mask;
    };

    /// The buffers of a run, kept for the next pair of the same size: a video's frames come one
    /// pair after another, and fresh buffers cost a fifth of a pair in page faults.
    struct Scratch {
        int h = 0, w = 0;
        std::array<Buffer, 3> work;  // the steps of a block in turn (run_block)
        Buffer fields;               // the flows and the mask
    };
    mutable std::mutex _scratch_lock;
    mutable Scratch _scratch;

    Tensor forward(const float* img0, const float* img1, float time, int h, int w) const {
        Tensor out({1, 3, h, w});
        const std::size_t plane = std::size_t(h) * std::size_t(w);
        // Held to 0 .. 1 (NaN stays NaN); at either end the frame itself, as the graph's Where gives.
        const float t = time < 0.0f ? 0.0f : time > 1.0f ? 1.0f : time;
        if (t <= 0.0f || t >= 1.0f) {
            std::memcpy(out.data(), t <= 0.0f ? img0 : img1, 3 * plane * sizeof(float));
            return out;
        }
        std::lock_guard<std::mutex> hold(_scratch_lock);
        if (_scratch.h != h || _scratch.w != w) {
            _scratch = Scratch();
            // What run_block puts in each: the folded input, the same after the first convolution
            // and the phases; the first convolution's output and the body; the body.
            std::array<std::size_t, 3> most{};
            for (const Block& b : _net.blocks) {
                const std::size_t half = std::size_t(h / b.scale / 2) * std::size_t(w / b.scale / 2), quarter = half / 4;
                const std::size_t g = std::size_t(b.convs[0].cout_padded()), c = std::size_t(b.convs[1].cout_padded());
                most[0] = std::max({most[0], half * std::size_t(b.convs[0].cin_padded()), quarter * 4 * g,
                                    quarter * std::size_t(b.convs.back().cout_padded())});
                most[1] = std::max({most[1], half * g, quarter * c});
                most[2] = std::max(most[2], quarter * c);
            }
            for (std::size_t i = 0; i < most.size(); ++i) _scratch.work[i] = Buffer(1, int(most[i]), 1);
            _scratch.fields = Buffer(FLOWS + 1, h, w);
            _scratch.h = h;
            _scratch.w = w;
        }
        float* fields = _scratch.fields.get();
        const Frames f{img0, img1, h, w, plane, fields, fields + FLOWS * plane};
        const std::array<float*, 3> work{_scratch.work[0].get(), _scratch.work[1].get(), _scratch.work[2].get()};
        for (std::size_t k = 0; k < _net.blocks.size(); ++k) {
            const Block& b = _net.blocks[k];
            join(f, b, k == 0, t, work[0], b.convs.front().cin_padded());
            const float* phases = run_block(b, h / b.scale, w / b.scale, work);
            add_output(f, b.scale, k == 0, phases, b.convs.back().cout_padded());
        }
        blend(f, out.data());
        return out;
    }

    /// A block's input at 1/scale, folded 2 × 2 into `stride` channels a pixel (the tail zero):
    /// the first block's the frames and the time, a later one's the frames warped by the flows, the
    /// time, the mask and the flows over the scale, each reduced as the graph's Resize does.
    static void join(const Frames& f, const Block& b, bool first, float t, float* folded, int stride) {
        const int s = b.scale, bh = f.h / s, bw = f.w / s, g = b.group;
        const int taps = s == 1 ? 1 : 2;
        const float weight = s == 1 ? 1.0f : 0.25f;
        parallel_for(bh / 2, [&](int r0, int r1) {
            float v[JOINED], sample[3];
            for (int y = 2 * r0; y < 2 * r1; ++y)
                for (int x = 0; x < bw; ++x) {
                    std::fill(v, v + JOINED, 0.0f);
                    const int y0 = s == 1 ? y : down_first(y, s), x0 = s == 1 ? x : down_first(x, s);
                    for (int dy = 0; dy < taps; ++dy)
                        for (int dx = 0; dx < taps; ++dx) {
                            const int yy = y0 + dy, xx = x0 + dx;
                            const std::size_t p = std::size_t(yy) * f.w + xx;
                            if (first) {
                                for (int c = 0; c < 3; ++c) {
                                    v[c] += weight * f.img0[c * f.plane + p];
                                    v[3 + c] += weight * f.img1[c * f.plane + p];
                                }
                                continue;
                            }
                            const float* fl = f.flow + p;
                            warp::sample(f.img0, f.plane, 3, f.h, f.w, xx, yy, fl[0], fl[f.plane], sample, 1);
                            for (int c = 0; c < 3; ++c) v[c] += weight * sample[c];
                            warp::sample(f.img1, f.plane, 3, f.h, f.w, xx, yy, fl[2 * f.plane], fl[3 * f.plane], sample, 1);
                            for (int c = 0; c < 3; ++c) v[3 + c] += weight * sample[c];
                            v[7] += weight * f.mask[p];
                            for (int c = 0; c < FLOWS; ++c) v[8 + c] += weight * fl[c * f.plane];
                        }
                    v[6] = t;
                    if (!first)
                        for (int c = 0; c < FLOWS; ++c) v[8 + c] /= float(s);
                    float* dst = folded + (std::size_t(y / 2) * std::size_t(bw / 2) + std::size_t(x / 2)) * stride;
                    std::copy(v, v + g, dst + ((y % 2) * 2 + x % 2) * g);
                    if (y % 2 && x % 2) std::fill(dst + 4 * g, dst + stride, 0.0f);
                }
        });
    }

    /// The block's convolutions from its folded input (in work[0]) to its phases (bh / 4 × bw / 4),
    /// returned; the three buffers take the steps in turn.
    static const float* run_block(const Block& b, int bh, int bw, const std::array<float*, 3>& work) {
        const int h1 = bh / 2, w1 = bw / 2, h2 = bh / 4, w2 = bw / 4;
        const std::vector<Conv3x3>& convs = b.convs;
        const int g = convs[0].cout_padded();
        float *in = work[0], *half = work[1], *folded = work[0];
        convs[0].run(Plane::dense(in, h1, w1, convs[0].cin_padded()), Plane::dense(half, h1, w1, g));
        parallel_for(h2, [&](int r0, int r1) {
            for (int y = r0; y < r1; ++y)
                for (int x = 0; x < w2; ++x)
                    for (int py = 0; py < 2; ++py)
                        std::memcpy(folded + (std::size_t(y) * w2 + x) * 4 * g + std::size_t(py) * 2 * g,
                                    half + (std::size_t(2 * y + py) * w1 + 2 * x) * g, 2 * std::size_t(g) * sizeof(float));
        });
        const int c = convs[1].cout_padded();
        float *x = work[1], *y = work[2];
        convs[1].run(Plane::dense(folded, h2, w2, convs[1].cin_padded()), Plane::dense(x, h2, w2, c));
        for (std::size_t i = 2; i + 1 < convs.size(); ++i) {
            convs[i].run(Plane::dense(x, h2, w2, c), Plane::dense(y, h2, w2, c));
            std::swap(x, y);
        }
        convs.back().run(Plane::dense(x, h2, w2, c), Plane::dense(work[0], h2, w2, convs.back().cout_padded()));
        return work[0];
    }

    /// The block's flows (times the scale) and mask enlarged to the frames' size, set by the first
    /// block and added by the others. Output channel c of pixel (y, x) at 1/scale is phase
    /// (y % 4, x % 4) of channel group c at (y / 4, x / 4).
    static void add_output(const Frames& f, int s, bool first, const float* phases, int stride) {
        const int bh = f.h / s, bw = f.w / s, w4 = bw / PHASE_SIDE;
        // Where pixel x of a row and pixel row y of a channel start among the phases.
        auto column = [&](int x) { return std::size_t(x / PHASE_SIDE) * stride + x % PHASE_SIDE; };
        auto row = [&](int y) { return std::size_t(y / PHASE_SIDE) * w4 * stride + (y % PHASE_SIDE) * PHASE_SIDE; };
        struct Column {
            std::size_t i0, i1;
            float a;
        };
        std::vector<Column> xs;
        for (const Up& u : up_taps(f.w, bw, s)) xs.push_back({column(u.i0), column(u.i1), u.a});
        const std::vector<Up> ys = up_taps(f.h, bh, s);
        parallel_for(f.h, [&](int r0, int r1) {
            for (int y = r0; y < r1; ++y) {
                const Up ty = ys[std::size_t(y)];
                for (int c = 0; c < READ_OUTPUTS; ++c) {
                    const float* top = phases + row(ty.i0) + c * PHASES;
                    const float* bottom = phases + row(ty.i1) + c * PHASES;
                    float* out = (c < FLOWS ? f.flow + c * f.plane : f.mask) + std::size_t(y) * f.w;
                    const float k = c < FLOWS ? float(s) : 1.0f;
                    for (int x = 0; x < f.w; ++x) {
                        const Column& tx = xs[std::size_t(x)];
                        const float t = top[tx.i0] * (1.0f - tx.a) + top[tx.i1] * tx.a;
                        const float b = bottom[tx.i0] * (1.0f - tx.a) + bottom[tx.i1] * tx.a;
                        const float v = (t * (1.0f - ty.a) + b * ty.a) * k;
                        out[x] = first ? v : out[x] + v;
                    }
                }
            }
        });
    }

    /// out = frame 0 warped × sigmoid(mask) + frame 1 warped × (1 − sigmoid(mask)), held to 0 .. 1.
    static void blend(const Frames& f, float* out) {
        parallel_for(f.h, [&](int r0, int r1) {
            float a[3], b[3];
            for (int y = r0; y < r1; ++y)
                for (int x = 0; x < f.w; ++x) {
                    const std::size_t p = std::size_t(y) * f.w + x;
                    const float* fl = f.flow + p;
                    warp::sample(f.img0, f.plane, 3, f.h, f.w, x, y, fl[0], fl[f.plane], a, 1);
                    warp::sample(f.img1, f.plane, 3, f.h, f.w, x, y, fl[2 * f.plane], fl[3 * f.plane], b, 1);
                    const float m = 1.0f / (1.0f + std::exp(-f.mask[p]));
                    for (int c = 0; c < 3; ++c) out[c * f.plane + p] = std::clamp(a[c] * m + b[c] * (1.0f - m), 0.0f, 1.0f);
                }
        });
    }
};

}  // namespace

SessionPtr build_rife_session(const BuildRequest& request, std::string* why, const onnx::Model* file_model) {
    return own::built(request, why, [](const onnx::Model& model, int height, int width) {
        if (height % RIFE_SIDE_MULTIPLE || width % RIFE_SIDE_MULTIPLE)
            mismatch("a size whose sides are not multiples of " + std::to_string(RIFE_SIDE_MULTIPLE));
        return std::make_shared<RifeSession>(RifeMatcher(model).match(), height, width);
    }, file_model);
}

}  // namespace brisora::session
