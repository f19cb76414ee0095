// What our own kernels' sessions share: the graph walked node by node against what tools/models
// writes, and the checks of a run's names and input shape.
#pragma once

// standard library
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/onnx_reader.h"
#include "engine/session.h"
#include "engine/winograd.h"

namespace brisora::session::own {

/// What differs from the expected graph.
struct Mismatch {
    std::string why;
};

[[noreturn]] void mismatch(const std::string& why);

std::string shape_text(const std::vector<std::int64_t>& dims);

struct ConvWeights {
    std::vector<float> weights;  // [cout][cin][k][k]
    std::vector<float> bias;     // cout values, or empty
    int cout = 0;
    int cin = 0;
    std::string output;
};

/// Walks the nodes in their order, each one taken once; every method throws Mismatch.
class Matcher {
public:
    explicit Matcher(const onnx::Graph& graph) : _g(graph) {}

    /// The next node, which must be `op` of `domain` ("": the standard operators).
    const onnx::Node& take(const std::string& op, const std::string& domain = "");
    bool more() const { return _next < _g.nodes.size(); }
    bool next_is(const std::string& op) const { return more() && _g.nodes[_next].op_type == op; }
    /// The node `ahead` places after the next one is taken, or null past the end.
    const onnx::Node* peek(std::size_t ahead) const {
        return _next + ahead < _g.nodes.size() ? &_g.nodes[_next + ahead] : nullptr;
    }

    const onnx::Tensor& initializer(const std::string& name, const std::vector<std::int64_t>& dims);
    /// A scalar initializer ([] or [1]).
    float scalar(const std::string& name);
    /// A convolution of `input` with a k × k kernel, the padding k / 2 (at stride 1 the size kept).
    ConvWeights conv(const std::string& input, int k, std::optional<int> cin, std::optional<int> cout,
                     int stride = 1);
    /// One LeakyRelu of `input`: its slope.
    float leaky(const std::string& input, std::string* output);
    /// One BatchNormalization of `input`: (scale, shift) per channel.
    std::pair<std::vector<double>, std::vector<double>> norm(const std::string& input, int channels,
                                                             std::string* output);

private:
    const onnx::Graph& _g;
    std::size_t _next = 0;
};

/// The model's one input, checked to be 1 × 3 × height × width floats under a standard operator
/// set from version 11 on.
const onnx::ValueInfo& picture_input(const onnx::Model& model);

/// The graph's end after `last`: an optional Clip (its bounds into low and high) and Identity, then
/// the one float output of three channels. Returns the output's name.
std::string picture_output(Matcher& m, const onnx::Graph& g, std::string last, float* low, float* high);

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

/// A session `make` builds from the file's model and the size the request fixes (0 × 0: any), or
/// null with `why` when the processor has no vector kernels or `make` throws Mismatch. `model`: the
/// file's model when the caller has read it already (null: read here).
SessionPtr built(const BuildRequest& request, std::string* why,
                 const std::function<SessionPtr(const onnx::Model&, int height, int width)>& make,
                 const onnx::Model* model);

/// Whether `match` takes `model` without a Mismatch (it builds nothing).
template <class Match>
bool takes(const onnx::Model& model, Match match) {
    try {
        match(model);
        return true;
    } catch (const Mismatch&) {
        return false;
    }
}

/// `first` run on three colour planes (h × w each) into `out`.
void run_on_planes(const winograd::Conv3x3& first, const float* planes, int h, int w, const winograd::Plane& out);

/// A session of one picture in (1 × 3 × height × width) and one out, on the processor: run() checks
/// the names and the size it was built for (height 0: any), throwing RuntimeError, then forwards.
class PictureSession : public Session {
public:
    PictureSession(std::string input_name, std::string output_name, int height, int width)
        : _input_name(std::move(input_name)), _output_name(std::move(output_name)), _height(height), _width(width) {}

    std::vector<Tensor> run(const std::vector<NamedTensor>& inputs,
                            const std::vector<std::string>& output_names) override;
    std::vector<std::string> providers() const override { return {CPU_PROVIDER}; }

protected:
    /// The output of the three colour planes `planes`, h × w.
    virtual Tensor forward(const float* planes, int h, int w) const = 0;

private:
    std::string _input_name, _output_name;
    int _height;
    int _width;
};

}  // namespace brisora::session::own
