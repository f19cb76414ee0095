// The graph matcher and the run checks our own kernels' sessions share.
#include "engine/session_own.h"

// standard library
#include <cmath>

// ours
#include "engine/core.h"
#include "engine/winograd.h"

namespace brisora::session::own {

// Matches an ONNX graph, node by node, against the layout our kernels expect, copies out the
// weights, and checks each run of the finished session. A builder checks the input with
// picture_input, calls the Matcher's methods in the graph's node order, and ends with
// picture_output. They share one cursor, which each take moves on, so a call out of order fails. A
// difference is thrown as Mismatch, which built turns into a null session with a reason;
// PictureSession::run throws RuntimeError instead.
void mismatch(const std::string& why) { throw Mismatch{why}; }

// {64,3,3,3} gives "[64,3,3,3]", and no dimensions give "[]".
std::string shape_text(const std::vector<std::int64_t>& dims) {
    std::string text = "[";
    for (std::size_t i = 0; i < dims.size(); ++i) text += (i ? "," : "") + std::to_string(dims[i]);
    return text + "]";
}

// The cursor moves before the operator is checked, so a failed take leaves it past the refused
// node; the message subtracts one to name that node. The reference points into the graph and lasts
// only as long as it does.
const onnx::Node& Matcher::take(const std::string& op, const std::string& domain) {
    if (_next >= _g.nodes.size()) mismatch("the graph ends before a " + op);
    const onnx::Node& n = _g.nodes[_next++];
    // ONNX spells the standard domain two ways, empty and "ai.onnx"; any other domain must match
    // exactly.
    const bool in_domain = domain.empty() ? n.domain.empty() || n.domain == "ai.onnx" : n.domain == domain;
    if (n.op_type != op || !in_domain)
        mismatch("node " + std::to_string(_next - 1) + " is " + n.op_type + " where " + op + " belongs");
    // Callers read outputs[0] without a check of their own, relying on this one.
    if (n.outputs.size() != 1 || n.outputs[0].empty()) mismatch(op + " node with other than one output");
    return n;
}

// The dimensions are compared exactly, rank included: [1,8] does not pass for [8].
const onnx::Tensor& Matcher::initializer(const std::string& name, const std::vector<std::int64_t>& dims) {
    auto it = _g.initializers.find(name);
    if (it == _g.initializers.end()) mismatch("'" + name + "' is not a stored tensor");
    const onnx::Tensor& t = it->second;
    if (t.data_type != onnx::FLOAT || t.external) mismatch("'" + name + "' is not a stored float tensor");
    if (t.dims != dims) mismatch("'" + name + "' is " + shape_text(t.dims) + ", not " + shape_text(dims));
    return t;
}

float Matcher::scalar(const std::string& name) {
    auto it = _g.initializers.find(name);
    if (it == _g.initializers.end() || it->second.data_type != onnx::FLOAT || it->second.floats.size() != 1 ||
        it->second.dims.size() > 1)
        mismatch("'" + name + "' is not a stored float scalar");
    return it->second.floats[0];
}

// An empty `cin` or `cout` accepts the file's own count, which the caller then reads from the
// result. The weights and bias are copied, so the result does not depend on the graph's lifetime.
ConvWeights Matcher::conv(const std::string& input, int k, std::optional<int> cin, std::optional<int> cout,
                          int stride) {
    const onnx::Node& n = take("Conv");
    if (n.inputs.size() < 2 || n.inputs.size() > 3 || n.inputs[0] != input)
        mismatch("Conv '" + n.name + "' does not take '" + input + "'");
    // Only the rank is checked here, because dims[0] and dims[1] are read next; element type and
    // kernel size are left to initializer() below.
    auto it = _g.initializers.find(n.inputs[1]);
    if (it == _g.initializers.end() || it->second.dims.size() != 4) mismatch("Conv '" + n.name + "' weights");
    ConvWeights c;
    c.cout = int(it->second.dims[0]);
    c.cin = int(it->second.dims[1]);
    if ((cin && c.cin != *cin) || (cout && c.cout != *cout) || c.cout <= 0 || c.cin <= 0)
        mismatch("Conv '" + n.name + "' has " + shape_text(it->second.dims) + " weights");
    // This compares the int counts with the stored 64-bit sizes again, so a size cut short by the
    // conversion to int is refused.
    c.weights = initializer(n.inputs[1], {c.cout, c.cin, k, k}).floats;
    if (n.inputs.size() == 3 && !n.inputs[2].empty()) c.bias = initializer(n.inputs[2], {c.cout}).floats;
    // 1 for a 3 × 3 kernel, 0 for a 1 × 1.
    const std::int64_t pad = k / 2;
    for (const auto& a : n.attributes) {
        // Starting from false refuses every attribute not named below, so nothing that could
        // change the result is silently ignored.
        bool ok = false;
        if (a.name == "kernel_shape") ok = a.ints == std::vector<std::int64_t>{k, k};
        else if (a.name == "pads") ok = a.ints == std::vector<std::int64_t>{pad, pad, pad, pad};
        else if (a.name == "strides") ok = a.ints == std::vector<std::int64_t>{stride, stride};
        else if (a.name == "dilations") ok = a.ints == std::vector<std::int64_t>{1, 1};
        else if (a.name == "group") ok = a.i == 1;
        else if (a.name == "auto_pad") ok = a.s == "NOTSET";
        if (!ok) mismatch("Conv '" + n.name + "' attribute " + a.name);
    }
    // ONNX takes absent pads as zero and absent strides as one, so leaving them out is harmless
    // only where those defaults are what is wanted.
    if (k == 3 && !n.attribute("pads")) mismatch("Conv '" + n.name + "' without padding");
    if (stride != 1 && !n.attribute("strides")) mismatch("Conv '" + n.name + "' without its stride");
    c.output = n.outputs[0];
    return c;
}

float Matcher::leaky(const std::string& input, std::string* output) {
    const onnx::Node& n = take("LeakyRelu");
    if (n.inputs.size() != 1 || n.inputs[0] != input) mismatch("LeakyRelu '" + n.name + "' input");
    // ONNX's default slope, kept when the node has no alpha.
    float alpha = 0.01f;
    for (const auto& a : n.attributes) {
        if (a.name != "alpha" || a.type != 1) mismatch("LeakyRelu attribute " + a.name);
        alpha = a.f;
    }
    *output = n.outputs[0];
    return alpha;
}

// Folds the normalization into x * scale + shift. With s = 2, b = 1, m = 3, v = 4 and epsilon
// neglected, scale is 2 / 2 = 1 and shift is 1 - 3 * 1 = -2; x = 5 gives 3, as does 2 * (5 - 3) /
// 2 + 1.
std::pair<std::vector<double>, std::vector<double>> Matcher::norm(const std::string& input, int channels,
                                                                  std::string* output) {
    const onnx::Node& n = take("BatchNormalization");
    if (n.inputs.size() != 5 || n.inputs[0] != input) mismatch("BatchNormalization '" + n.name + "' inputs");
    double epsilon = 1e-5;
    for (const auto& a : n.attributes) {
        // Momentum matters only in training, so its value is skipped, while a training_mode other
        // than 0 is refused.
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
        // Written as a negation so that a NaN variance fails too, before the square root and the
        // division.
        if (!(double(v[c]) + epsilon > 0)) mismatch("BatchNormalization '" + n.name + "' variance");
        scale[c] = double(s[c]) / std::sqrt(double(v[c]) + epsilon);
        shift[c] = double(b[c]) - double(m[c]) * scale[c];
    }
    *output = n.outputs[0];
    return {scale, shift};
}

namespace {
// A symbolic dimension fits any value.
bool is_free_or(const onnx::Dim& d, std::int64_t value) { return d.param.empty() ? d.value == value : true; }
}  // namespace

const onnx::ValueInfo& picture_input(const onnx::Model& model) {
    bool standard = false;
    // From version 11 on, Clip takes its bounds as inputs, the form picture_output reads.
    for (const auto& [domain, version] : model.opsets)
        if ((domain.empty() || domain == "ai.onnx") && version >= 11) standard = true;
    if (!standard) mismatch("no standard operator set from version 11 on");
    const onnx::Graph& g = model.graph;
    if (g.inputs.size() != 1 || g.outputs.size() != 1) mismatch("not one input and one output");
    const onnx::ValueInfo& in = g.inputs[0];
    // The batch may be symbolic, but the channel count must be a literal 3. Height and width are
    // not looked at here.
    if (in.elem_type != onnx::FLOAT || in.dims.size() != 4 || !is_free_or(in.dims[0], 1) ||
        !in.dims[1].param.empty() || in.dims[1].value != 3)
        mismatch("the input is not 1 × 3 × height × width floats");
    return in;
}

// `low` and `high` are written only for bounds the Clip really has, so the caller must set them
// beforehand.
std::string picture_output(Matcher& m, const onnx::Graph& g, std::string last, float* low, float* high) {
    if (m.next_is("Clip")) {
        const onnx::Node& clip = m.take("Clip");
        if (clip.inputs.empty() || clip.inputs.size() > 3 || clip.inputs[0] != last || !clip.attributes.empty())
            mismatch("Clip '" + clip.name + "'");
        if (clip.inputs.size() > 1 && !clip.inputs[1].empty()) *low = m.scalar(clip.inputs[1]);
        if (clip.inputs.size() > 2 && !clip.inputs[2].empty()) *high = m.scalar(clip.inputs[2]);
        last = clip.outputs[0];
    }
    if (m.next_is("Identity")) {
        const onnx::Node& identity = m.take("Identity");
        if (identity.inputs.size() != 1 || identity.inputs[0] != last) mismatch("Identity input");
        last = identity.outputs[0];
    }
    // Nodes left over would mean work the kernels do not do, even on a side branch.
    if (m.more()) mismatch("nodes after the network's end");
    const onnx::ValueInfo& out = g.outputs[0];
    if (out.name != last || out.elem_type != onnx::FLOAT) mismatch("the output is not the last node's floats");
    if (out.has_shape && (out.dims.size() != 4 || !is_free_or(out.dims[1], 3))) mismatch("the output's shape");
    return out.name;
}

// Turns planes into interleaved pixels. For h = 2, w = 4, the pixel at row 1, column 2 has p = 6;
// its channel 1 is read from planes[1 * 8 + 6] and written to px[6 * ci + 1].
void run_on_planes(const winograd::Conv3x3& first, const float* planes, int h, int w, const winograd::Plane& out) {
    const std::size_t pixels = std::size_t(h) * std::size_t(w);
    const int ci = first.cin_padded();
    Buffer x(h, w, ci);
    float* px = x.get();
    parallel_for(h, [&](int y0, int y1) {
        // The buffer starts uninitialized, so the padding channels from 3 up need their zeros
        // written. Each range of rows touches only its own pixels.
        for (std::size_t p = std::size_t(y0) * w; p < std::size_t(y1) * w; ++p)
            for (int c = 0; c < ci; ++c) px[p * ci + c] = c < 3 ? planes[std::size_t(c) * pixels + p] : 0.0f;
    });
    first.run(winograd::Plane::dense(px, h, w, ci), out);
}

SessionPtr built(const BuildRequest& request, std::string* why,
                 const std::function<SessionPtr(const onnx::Model&, int height, int width)>& make,
                 const onnx::Model* model) {
    // Tested before the file is read, so an unsupported processor costs no parsing.
    if (winograd::variant().empty()) {
        if (why) *why = "the processor has no AVX2";
        return nullptr;
    }
    // Declared out here so the model outlives the call to `make`. The read is outside the try: its
    // errors reach the caller, not `why`.
    onnx::Model read;
    if (!model) {
        read = onnx::read(request.file);
        model = &read;
    }
    try {
        return make(*model, request.override_dims ? request.height : 0, request.override_dims ? request.width : 0);
    } catch (const Mismatch& m) {
        if (why) *why = m.why;
        return nullptr;
    }
}

std::vector<Tensor> PictureSession::run(const std::vector<NamedTensor>& inputs,
                                        const std::vector<std::string>& output_names) {
    const Tensor* input = nullptr;
    for (const auto& i : inputs) {
        // One unknown name fails the run; if the right name comes twice, the last tensor is used.
        if (i.name != _input_name) throw RuntimeError("invalid input name: " + i.name);
        input = &i.tensor;
    }
    if (!input) throw RuntimeError("missing input: " + _input_name);
    for (const auto& name : output_names)
        if (name != _output_name) throw RuntimeError("invalid output name: " + name);
    const auto& shape = input->shape();
    // A session built for 720 × 1280 refuses 720 × 640, while one with height 0 takes any positive
    // size.
    if (shape.size() != 4 || shape[0] != 1 || shape[1] != 3 || shape[2] <= 0 || shape[3] <= 0 ||
        (_height > 0 && (shape[2] != _height || shape[3] != _width)))
        throw RuntimeError("input '" + _input_name + "' of shape " + shape_text(shape) + " where " +
                           (_height > 0 ? "1 × 3 × " + std::to_string(_height) + " × " + std::to_string(_width)
                                       : std::string("1 × 3 × height × width")) +
                           " belongs");
    Tensor out = forward(input->data(), int(shape[2]), int(shape[3]));
    // The network runs once however often the output is named; an empty list of names returns no
    // tensors.
    return std::vector<Tensor>(output_names.size(), out);
}

}  // namespace brisora::session::own
