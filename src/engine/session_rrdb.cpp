// The residual-in-residual dense network matched node by node against what tools/models writes,
// and run with the Winograd kernels. A dense block's concatenations are channel slices of one wide
// buffer, so no copy is made; its "x + k · y" sums are folded into the last convolution's weights
// and its residual add. The tail at the output's size runs in bands of rows, so a window's memory
// stays near its features'.
#include "engine/session_rrdb.h"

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

using own::Buffer;
using own::ConvWeights;
using own::Matcher;
using own::mismatch;
using winograd::Activation;
using winograd::Conv3x3;
using winograd::Plane;

/// Convolutions a dense block runs: four that grow the features, one that fuses them.
constexpr int BLOCK_CONVS = 5;
/// Dense blocks in one residual-in-residual block.
constexpr int BLOCKS = 3;

/// A convolution as read, with the activation and the per-channel scale and shift after it.
struct Folding {
    ConvWeights conv;
    Activation activation = Activation::IDENTITY;
    float slope = 1.0f;
    std::vector<double> scale, shift;  // empty: none
};

/// The network as read. convs: the first; each residual block's 3 × 5; the trunk; one per
/// upsampling; the one at the output's size; the last.
struct Network {
    std::string input_name, output_name;
    int features = 0;
    int growth = 0;
    int residuals = 0;
    int upsamplings = 0;
    float low = -INFINITY, high = INFINITY;
    std::vector<Conv3x3> convs;
    std::vector<Folding> read;  // the convolutions as matched, until they are made
    std::vector<std::vector<float>> outer;  // per residual block: its scale of the last dense block's input
};

/// The convolution with its scale and shift folded in.
Conv3x3 folded(const Folding& f) {
    const ConvWeights& c = f.conv;
    std::vector<float> weights = c.weights, bias(std::size_t(c.cout), 0.0f);
    const std::size_t per = std::size_t(c.cin) * 9;
    for (std::size_t co = 0; co < std::size_t(c.cout); ++co) {
        const double k = f.scale.empty() ? 1.0 : f.scale[co];
        for (std::size_t i = 0; i < per; ++i) weights[co * per + i] = float(k * c.weights[co * per + i]);
        bias[co] = float(k * (c.bias.empty() ? 0.0 : c.bias[co]) + (f.shift.empty() ? 0.0 : f.shift[co]));
    }
    const std::vector<float> slopes(std::size_t(c.cout), f.slope);
    return Conv3x3(c.cin, c.cout, weights.data(), bias.data(), f.activation, slopes.data());
}

bool sums(const onnx::Node& add, const std::string& a, const std::string& b) {
    return add.inputs.size() == 2 &&
           ((add.inputs[0] == a && add.inputs[1] == b) || (add.inputs[0] == b && add.inputs[1] == a));
}

/// "x + k · y" as BatchNormalization and Add: k and its shift per channel, the sum's name.
std::pair<std::vector<double>, std::vector<double>> scaled_sum(Matcher& m, const std::string& y, const std::string& x,
                                                               int channels, std::string* output) {
    std::string scaled;
    auto k = m.norm(y, channels, &scaled);
    const onnx::Node& add = m.take("Add");
    if (!sums(add, scaled, x)) mismatch("Add '" + add.name + "' is not a residual sum");
    *output = add.outputs[0];
    return k;
}

/// A nearest-neighbour doubling of `input`.
std::string doubling(Matcher& m, const std::string& input) {
    const onnx::Node& n = m.take("Resize");
    if (n.inputs.size() < 3 || n.inputs.size() > 4 || n.inputs[0] != input || !n.inputs[1].empty() ||
        (n.inputs.size() == 4 && !n.inputs[3].empty()))
        mismatch("Resize '" + n.name + "' inputs");
    if (m.initializer(n.inputs[2], {4}).floats != std::vector<float>{1, 1, 2, 2})
        mismatch("Resize '" + n.name + "' is not a doubling");
    bool nearest = false;
    for (const auto& a : n.attributes) {
        if (a.name == "mode" && a.s == "nearest") nearest = true;
        else if (!(a.name == "coordinate_transformation_mode" && a.s == "asymmetric") &&
                 !(a.name == "nearest_mode" && a.s == "floor"))
            mismatch("Resize '" + n.name + "' attribute " + a.name);
    }
    if (!nearest || !n.attribute("coordinate_transformation_mode") || !n.attribute("nearest_mode"))
        mismatch("Resize '" + n.name + "' is not the nearest pixel's");
    return n.outputs[0];
}

/// One dense block from `x`: its four growing convolutions into net.read, the fusing one into
/// `fuse` (its sum's scale still to fold), the sum's scale and shift into `sum` and its name into `x`.
void dense_block(Matcher& m, Network& net, std::string* x, ConvWeights* fuse_out,
                 std::pair<std::vector<double>, std::vector<double>>* sum_out) {
    const int f = net.features;
    const std::string input = *x;
    std::vector<std::string> parts{input};
    std::string joined = input;
    for (int i = 0; i + 1 < BLOCK_CONVS; ++i) {
        const std::optional<int> grown = net.growth ? std::optional<int>(net.growth) : std::nullopt;
        ConvWeights c = m.conv(joined, 3, f + i * net.growth, grown);
        if (!net.growth) {
            net.growth = c.cout;
            if (net.growth % winograd::CHANNEL_STEP != 0)
                mismatch("a dense block grows by " + std::to_string(net.growth) + " features");
        }
        std::string act;
        const float alpha = m.leaky(c.output, &act);
        net.read.push_back({std::move(c), Activation::PRELU, alpha, {}, {}});
        parts.push_back(act);
        const onnx::Node& cat = m.take("Concat");
        const onnx::Attribute* axis = cat.attribute("axis");
        if (cat.inputs != parts || cat.attributes.size() != 1 || !axis || axis->i != 1)
            mismatch("Concat '" + cat.name + "' is not the dense block's");
        joined = cat.outputs[0];
    }
    ConvWeights fuse = m.conv(joined, 3, f + (BLOCK_CONVS - 1) * net.growth, f);
    auto sum = scaled_sum(m, fuse.output, input, f, x);
    *fuse_out = std::move(fuse);
    *sum_out = std::move(sum);
}

/// The dense blocks at odd places read their input from the top of the session's buffer with the
/// grown features below it, last grown first: their convolutions' input channels so reordered.
void odd_block_inputs(Network& net) {
    const int f = net.features, g = net.growth;
    for (std::size_t i = 0; i < std::size_t(net.residuals) * BLOCKS * BLOCK_CONVS; ++i) {
        if (i / BLOCK_CONVS % 2 == 0) continue;
        ConvWeights& c = net.read[1 + i].conv;
        const int grown = (c.cin - f) / g;
        std::vector<float> weights(c.weights.size());
        for (int co = 0; co < c.cout; ++co) {
            for (int n = 0; n < c.cin; ++n) {
                const int from = n < grown * g ? f + (grown - 1 - n / g) * g + n % g : n - grown * g;
                const float* src = c.weights.data() + (std::size_t(co) * c.cin + std::size_t(from)) * 9;
                std::copy(src, src + 9, weights.data() + (std::size_t(co) * c.cin + std::size_t(n)) * 9);
            }
        }
        c.weights = std::move(weights);
    }
}

Network match(const onnx::Model& model) {
    const onnx::Graph& g = model.graph;
    const onnx::ValueInfo& in = own::picture_input(model);
    Network net;
    net.input_name = in.name;
    Matcher m(g);
    ConvWeights first = m.conv(in.name, 3, 3, std::nullopt);
    const int f = first.cout;
    if (f % winograd::CHANNEL_STEP != 0) mismatch(std::to_string(f) + " features");
    net.features = f;
    const std::string feat = first.output;
    net.read.push_back({std::move(first), Activation::IDENTITY, 1.0f, {}, {}});
    std::string x = feat;
    // Residual blocks while the next convolution is followed by an activation, not the trunk's sum.
    for (;;) {
        const onnx::Node* after = m.peek(1);
        if (!m.next_is("Conv") || !after || after->op_type != "LeakyRelu") break;
        const std::string block_in = x;
        ConvWeights fuse;
        std::pair<std::vector<double>, std::vector<double>> sum;
        for (int b = 0; b < BLOCKS; ++b) {
            dense_block(m, net, &x, &fuse, &sum);
            if (b + 1 < BLOCKS) net.read.push_back({fuse, Activation::IDENTITY, 1.0f, sum.first, sum.second});
        }
        // out = k2 (k1 (conv + b) + c1 + y) + c2 + in: the last conv takes k2 k1 and k2 c1 + c2, and
        // its residual is k2 y + in, made by a pass before it.
        std::string block_out;
        auto [k2, c2] = scaled_sum(m, x, block_in, f, &block_out);
        std::vector<double> scale(static_cast<std::size_t>(f)), shift(scale.size());
        std::vector<float> outer(scale.size());
        for (std::size_t c = 0; c < scale.size(); ++c) {
            scale[c] = k2[c] * sum.first[c];
            shift[c] = k2[c] * sum.second[c] + c2[c];
            outer[c] = float(k2[c]);
        }
        net.read.push_back({std::move(fuse), Activation::IDENTITY, 1.0f, std::move(scale), std::move(shift)});
        net.outer.push_back(std::move(outer));
        ++net.residuals;
        x = block_out;
    }
    if (!net.residuals) mismatch("no residual blocks");
    ConvWeights trunk = m.conv(x, 3, f, f);
    const onnx::Node& add = m.take("Add");
    if (!sums(add, trunk.output, feat)) mismatch("the trunk's Add");
    net.read.push_back({std::move(trunk), Activation::IDENTITY, 1.0f, {}, {}});
    x = add.outputs[0];
    while (m.next_is("Resize")) {
        ConvWeights c = m.conv(doubling(m, x), 3, f, f);
        const float alpha = m.leaky(c.output, &x);
        net.read.push_back({std::move(c), Activation::PRELU, alpha, {}, {}});
        if (++net.upsamplings > 3) mismatch("more than three doublings");
    }
    ConvWeights high = m.conv(x, 3, f, f);
    const float alpha = m.leaky(high.output, &x);
    net.read.push_back({std::move(high), Activation::PRELU, alpha, {}, {}});
    ConvWeights last = m.conv(x, 3, f, 3);
    net.output_name = own::picture_output(m, g, last.output, &net.low, &net.high);
    net.read.push_back({std::move(last), Activation::IDENTITY, 1.0f, {}, {}});
    odd_block_inputs(net);
    // The weight transforms of x4plus's 351 convolutions took 3 s on one thread.
    std::vector<std::optional<Conv3x3>> made(net.read.size());
    parallel_for(int(made.size()), [&](int begin, int end) {
        for (int i = begin; i < end; ++i) made[std::size_t(i)].emplace(folded(net.read[std::size_t(i)]));
    });
    net.read.clear();
    for (auto& c : made) net.convs.push_back(std::move(*c));
    return net;
}

/// The channels from `offset` on of an h × w buffer whose pixels are `stride` floats apart.
Plane slice(float* data, int h, int w, int stride, int offset = 0) {
    return Plane::dense(data + offset, h, w, stride);
}

class RrdbSession final : public own::PictureSession {
public:
    RrdbSession(Network net, int height, int width)
        : PictureSession(net.input_name, net.output_name, height, width), _net(std::move(net)) {}

private:
    Tensor forward(const float* planes, int h, int w) const override {
        const int f = _net.features, g = _net.growth, wide = f + (BLOCK_CONVS - 1) * g;
        const std::vector<Conv3x3>& convs = _net.convs;
        Buffer feat(h, w, f);
        own::run_on_planes(convs.front(), planes, h, w, slice(feat.get(), h, w, f));
        {
            // One buffer of wide + f features a pixel: a dense block's input at one end, its grown
            // features next to it, its output at the other end, where the next block starts and grows
            // the other way (odd_block_inputs laid its weights out so). Two wide buffers took a
            // third more memory.
            const int stride = wide + f;
            Buffer buf(h, w, stride), kept_buf(h, w, f);
            float *a = buf.get(), *kept = kept_buf.get();
            copy_features(feat.get(), f, a, stride, h, w, nullptr);
            int x = 0;  // the channel where the block's input starts: 0 or wide
            std::size_t k = 1;
            for (int r = 0; r < _net.residuals; ++r) {
                copy_features(a + x, stride, kept, f, h, w, nullptr);
                for (int blk = 0; blk < BLOCKS; ++blk) {
                    const bool up = x == 0;  // grown features above the input
                    for (int i = 0; i + 1 < BLOCK_CONVS; ++i) {
                        const Plane in = slice(a, h, w, stride, up ? 0 : wide - i * g);
                        convs[k++].run(in, slice(a, h, w, stride, up ? f + i * g : wide - (i + 1) * g));
                    }
                    const bool last = blk + 1 == BLOCKS;
                    // The residual block's sum over its last dense block's: kept = k2 · x + kept.
                    if (last) copy_features(a + x, stride, kept, f, h, w, _net.outer[std::size_t(r)].data());
                    const Plane residual = last ? slice(kept, h, w, f) : slice(a, h, w, stride, x);
                    const int out = up ? wide : 0;
                    convs[k++].run(slice(a, h, w, stride, up ? 0 : f), slice(a, h, w, stride, out), &residual);
                    x = out;
                }
            }
            const Plane trunk = slice(feat.get(), h, w, f);
            convs[k].run(slice(a, h, w, stride, x), trunk, &trunk);
        }
        return tail(feat.get(), h, w);
    }

    /// to[p] = from[p] (scale null) or scale · from[p] + to[p], over the features of every pixel.
    void copy_features(const float* from, int from_stride, float* to, int to_stride, int h, int w,
                       const float* scale) const {
        const int f = _net.features;
        parallel_for(h, [&](int y0, int y1) {
            for (std::size_t p = std::size_t(y0) * w; p < std::size_t(y1) * w; ++p) {
                const float* s = from + p * from_stride;
                float* d = to + p * to_stride;
                if (scale)
                    for (int c = 0; c < f; ++c) d[c] += scale[c] * s[c];
                else
                    std::copy(s, s + f, d);
            }
        });
    }

    /// The upsamplings and the two last convolutions, in bands of rows with enough context that
    /// the zero padding at a band's cut does not reach the rows kept.
    Tensor tail(float* trunk, int h, int w) const {
        const int f = _net.features, s = 1 << _net.upsamplings;
        const std::size_t first = _net.convs.size() - std::size_t(_net.upsamplings) - 2;
        int reach = 0;  // rows at the output's size a cut spoils
        for (int i = 0; i < _net.upsamplings; ++i) reach = 2 * reach + 1;
        reach += 2;
        const int context = (reach + s - 1) / s;
        const int rows = std::max(1, RRDB_TAIL_PIXELS / w);
        Tensor out({1, 3, std::int64_t(h) * s, std::int64_t(w) * s});
        const std::size_t out_w = std::size_t(w) * s, out_plane = std::size_t(h) * s * out_w;
        // The bands' buffers are made once: made again for each band, their pages were cleared by
        // the kernel each time (28 bands of 200 MB for a 668-pixel-wide window).
        const int band_pixels = std::min(h, rows + 2 * context) * w * s * s;
        const Conv3x3& last = _net.convs.back();
        const int lc = last.cout_padded();
        Buffer ping(1, band_pixels, f), pong(1, band_pixels, f), colours(1, band_pixels, lc);
        for (int y0 = 0; y0 < h; y0 += rows) {
            const int y1 = std::min(h, y0 + rows);
            const int from = std::max(0, y0 - context), to = std::min(h, y1 + context);
            int bh = to - from, bw = w;
            float* cur = trunk + std::size_t(from) * w * f;
            for (int i = 0; i < _net.upsamplings; ++i) {
                double_size(cur, bh, bw, f, ping.get());
                bh *= 2;
                bw *= 2;
                _net.convs[first + std::size_t(i)].run(slice(ping.get(), bh, bw, f), slice(pong.get(), bh, bw, f));
                cur = pong.get();
            }
            // With no upsampling the trunk itself is read.
            _net.convs[_net.convs.size() - 2].run(slice(cur, bh, bw, f), slice(ping.get(), bh, bw, f));
            last.run(slice(ping.get(), bh, bw, f), slice(colours.get(), bh, bw, lc));
            const float* col = colours.get();
            const int skip = (y0 - from) * s;
            float* o = out.data();
            parallel_for((y1 - y0) * s, [&](int r0, int r1) {
                for (int r = r0; r < r1; ++r) {
                    const float* src = col + std::size_t(skip + r) * bw * lc;
                    const std::size_t row = (std::size_t(y0) * s + r) * out_w;
                    for (std::size_t x = 0; x < out_w; ++x)
                        for (int c = 0; c < 3; ++c)
                            o[std::size_t(c) * out_plane + row + x] = std::clamp(src[x * lc + c], _net.low, _net.high);
                }
            });
        }
        return out;
    }

    /// Nearest-neighbour doubling of an h × w plane of f channels.
    static void double_size(const float* in, int h, int w, int f, float* out) {
        parallel_for(2 * h, [&](int r0, int r1) {
            for (int y = r0; y < r1; ++y) {
                const float* src = in + std::size_t(y / 2) * w * f;
                float* dst = out + std::size_t(y) * 2 * w * f;
                for (int x = 0; x < 2 * w; ++x) std::copy(src + std::size_t(x / 2) * f, src + std::size_t(x / 2 + 1) * f,
                                                          dst + std::size_t(x) * f);
            }
        });
    }

    Network _net;
};

}  // namespace

SessionPtr build_rrdb_session(const BuildRequest& request, std::string* why, const onnx::Model* file_model) {
    return own::built(request, why, [](const onnx::Model& model, int height, int width) {
        return std::make_shared<RrdbSession>(match(model), height, width);
    }, file_model);
}

bool is_rrdb_network(const onnx::Model& model) { return own::takes(model, match); }

}  // namespace brisora::session
