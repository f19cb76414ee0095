// Operators of our own that model files may use, registered with every ONNX Runtime session.
#include "engine/session.h"

// standard library
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

// third-party
#include <onnxruntime_cxx_api.h>

namespace brisora::session {
namespace {

/// The work of one warp, shared by the row jobs of the runtime's thread pool.
struct WarpJob {
    const float* picture;
    const float* flow;
    float* out;
    std::int64_t channels, height, width;
};

/// One bilinear tap position along an axis of n pixels: the sample at `at` held inside
/// 0 .. n − 1, its left (or top) neighbour and the weight of the right (or bottom) one.
/// The left neighbour stops at n − 2 so both neighbours exist; NaN counts as 0.
struct Tap {
    std::int64_t i0, i1;
    float a;
};

inline Tap tap(float at, std::int64_t n) {
    const float last = float(n - 1);
    const float s = at > 0.0f ? std::min(at, last) : 0.0f;
    std::int64_t i0 = std::int64_t(s);  // s ≥ 0: truncation is the floor
    i0 = std::min(i0, std::max<std::int64_t>(n - 2, 0));
    return {i0, std::min(i0 + 1, n - 1), s - float(i0)};
}

/// Row `r` of every batch item and channel: out(y, x) = picture at (x + fx, y + fy).
void warp_row(void* data, std::size_t r) {
    const WarpJob& job = *static_cast<const WarpJob*>(data);
    const std::int64_t h = job.height, w = job.width, c = job.channels;
    const std::int64_t n = std::int64_t(r) / h, y = std::int64_t(r) % h;
    const std::size_t plane = std::size_t(h) * std::size_t(w);
    const float* fx = job.flow + (std::size_t(n) * 2) * plane + std::size_t(y) * w;
    const float* fy = fx + plane;
    const float* pic = job.picture + std::size_t(n) * std::size_t(c) * plane;
    float* out = job.out + std::size_t(n) * std::size_t(c) * plane + std::size_t(y) * w;
    for (std::int64_t x = 0; x < w; ++x) {
        const Tap tx = tap(float(x) + fx[x], w);
        const Tap ty = tap(float(y) + fy[x], h);
        const std::size_t p00 = std::size_t(ty.i0) * w + tx.i0, p01 = std::size_t(ty.i0) * w + tx.i1;
        const std::size_t p10 = std::size_t(ty.i1) * w + tx.i0, p11 = std::size_t(ty.i1) * w + tx.i1;
        for (std::int64_t k = 0; k < c; ++k) {
            const float* p = pic + std::size_t(k) * plane;
            const float top = p[p00] * (1.0f - tx.a) + p[p01] * tx.a;
            const float bottom = p[p10] * (1.0f - tx.a) + p[p11] * tx.a;
            out[std::size_t(k) * plane + x] = top * (1.0f - ty.a) + bottom * ty.a;
        }
    }
}

/// "Warp"(picture N × C × H × W, flow N × 2 × H × W in pixels) → N × C × H × W: the backward
/// warp of the interpolation network, bilinear, positions outside held at the nearest edge.
/// ONNX's GridSample says the same with edge padding, but the runtime runs that form on one
/// thread per channel; this one splits the rows over the session's threads.
struct WarpKernel {
    // Errors go back as a status: an exception must not cross into the runtime's own frames.
    OrtStatusPtr ComputeV2(OrtKernelContext* raw) {
        try {
            compute(raw);
            return nullptr;
        } catch (const Ort::Exception& e) {
            return Ort::GetApi().CreateStatus(e.GetOrtErrorCode(), e.what());
        } catch (const std::exception& e) {
            return Ort::GetApi().CreateStatus(ORT_FAIL, e.what());
        }
    }

    void compute(OrtKernelContext* raw) {
        Ort::KernelContext context(raw);
        const Ort::ConstValue picture = context.GetInput(0);
        const Ort::ConstValue flow = context.GetInput(1);
        const std::vector<std::int64_t> ps = picture.GetTensorTypeAndShapeInfo().GetShape();
        const std::vector<std::int64_t> fs = flow.GetTensorTypeAndShapeInfo().GetShape();
        if (ps.size() != 4 || fs.size() != 4 || fs[0] != ps[0] || fs[1] != 2 || fs[2] != ps[2] || fs[3] != ps[3])
            ORT_CXX_API_THROW("Warp wants a picture N x C x H x W and a flow N x 2 x H x W", ORT_INVALID_ARGUMENT);
        Ort::UnownedValue out = context.GetOutput(0, ps);
        if (ps[0] * ps[1] * ps[2] * ps[3] == 0) return;
        WarpJob job{picture.GetTensorData<float>(), flow.GetTensorData<float>(), out.GetTensorMutableData<float>(),
                    ps[1], ps[2], ps[3]};
        context.ParallelFor(warp_row, std::size_t(ps[0] * ps[2]), 0, &job);
    }
};

struct WarpOp : Ort::CustomOpBase<WarpOp, WarpKernel, true> {
    OrtStatusPtr CreateKernelV2(const OrtApi&, const OrtKernelInfo*, void** kernel) const {
        *kernel = new WarpKernel;
        return nullptr;
    }
    const char* GetName() const { return "Warp"; }
    std::size_t GetInputTypeCount() const { return 2; }
    ONNXTensorElementDataType GetInputType(std::size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
    std::size_t GetOutputTypeCount() const { return 1; }
    ONNXTensorElementDataType GetOutputType(std::size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
    // The picture's shape, so the graph's later shapes stay known for the runtime's rewrites.
    static Ort::Status InferOutputShape(Ort::ShapeInferContext& context) {
        return context.SetOutputShape(0, context.GetInputShape(0));
    }
};

}  // namespace

void add_own_operators(OrtSessionOptions* options) {
    // The domain and its operators must outlive every session made with them: built once, kept.
    static WarpOp warp;
    static Ort::CustomOpDomain* domain = [] {
        auto* d = new Ort::CustomOpDomain(OWN_OPERATOR_DOMAIN);
        d->Add(&warp);
        return d;
    }();
    Ort::ThrowOnError(Ort::GetApi().AddCustomOpDomain(options, *domain));
}

}  // namespace brisora::session
