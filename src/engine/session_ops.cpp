// Operators of our own that model files may use, registered with every ONNX Runtime session.
#include "engine/session.h"

// standard library
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

// third-party
#include <onnxruntime_cxx_api.h>

// ours
#include "engine/warp.h"

namespace brisora::session {
namespace {

/// Runs a kernel's work; errors go back as a status: an exception must not cross into the
/// runtime's own frames.
template <class Work>
OrtStatusPtr guarded(Work&& work) {
    try {
        work();
        return nullptr;
    } catch (const Ort::Exception& e) {
        return Ort::GetApi().CreateStatus(e.GetOrtErrorCode(), e.what());
    } catch (const std::exception& e) {
        return Ort::GetApi().CreateStatus(ORT_FAIL, e.what());
    }
}

inline std::int64_t clamp_index(std::int64_t i, std::int64_t n) { return std::clamp<std::int64_t>(i, 0, n - 1); }
inline std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

/// A whole-pixel vector component, rounded to even and held within ±limit; NaN counts as 0.
/// Anything further would only be held at the edge anyway, and the sums stay far from overflow.
inline std::int64_t whole(float v, std::int64_t limit) {
    if (!(std::abs(v) <= float(limit))) return std::isnan(v) ? 0 : (v > 0 ? limit : -limit);
    return std::int64_t(std::nearbyint(v));
}

/// The work of one warp, shared by the row jobs of the runtime's thread pool.
struct WarpJob {
    const float* picture;
    const float* flow;
    float* out;
    std::int64_t channels, height, width;
};

/// Row `r` of every batch item and channel: out(y, x) = picture at (x + fx, y + fy).
void warp_row(void* data, std::size_t r) {
    const WarpJob& job = *static_cast<const WarpJob*>(data);
    const std::int64_t h = job.height, w = job.width, c = job.channels;
    const std::int64_t n = std::int64_t(r) / h, y = std::int64_t(r) % h;
    const std::size_t plane = std::size_t(h) * std::size_t(w);
    const float* fx = job.flow + (std::size_t(n) * 2) * plane + std::size_t(y) * w;
    const float* pic = job.picture + std::size_t(n) * std::size_t(c) * plane;
    float* out = job.out + std::size_t(n) * std::size_t(c) * plane + std::size_t(y) * w;
    warp::row(pic, c, h, w, y, fx, fx + plane, out);
}

/// "Warp"(picture N × C × H × W, flow N × 2 × H × W in pixels) → N × C × H × W: the backward
/// warp of the interpolation network, bilinear, positions outside held at the nearest edge.
/// ONNX's GridSample says the same with edge padding, but the runtime runs that form on one
/// thread per channel; this one splits the rows over the session's threads.
struct WarpKernel {
    OrtStatusPtr ComputeV2(OrtKernelContext* raw) { return guarded([&] { compute(raw); }); }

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

/// A float tensor a kernel reads, with its shape.
struct Input {
    const float* data;
    std::vector<std::int64_t> shape;
};

Input input(Ort::KernelContext& context, std::size_t i) {
    const Ort::ConstValue v = context.GetInput(i);
    return {v.GetTensorData<float>(), v.GetTensorTypeAndShapeInfo().GetShape()};
}

/// An integer attribute of at least `lowest`; the operator's name in the error.
std::int64_t int_attribute(const OrtKernelInfo* info, const char* op, const char* name, std::int64_t lowest) {
    const std::int64_t v = Ort::ConstKernelInfo(info).GetAttribute<std::int64_t>(name);
    if (v < lowest)
        ORT_CXX_API_THROW(std::string(op) + " wants " + name + " of at least " + std::to_string(lowest),
                          ORT_INVALID_ARGUMENT);
    return v;
}

/// The work of one block search, shared by the row jobs (one row of cells of one picture each).
struct SearchJob {
    const float* ref;
    const float* others;
    const float* guess;
    float* out;
    std::int64_t height, width, gh, gw, rows, cols;
    std::int64_t radius, cell, margin, scale;
    float penalty;
};

/// The summed squared difference of the reference's rows y0 .. y1 − 1 and columns x0 .. x1 − 1
/// against the other picture moved by (vy, vx), in floats and in row order, as the numpy reference
/// sums it. `inside`: every position read lies in the picture, so none is held.
float window_cost(const SearchJob& job, const float* other, std::int64_t y0, std::int64_t y1, std::int64_t x0,
                  std::int64_t x1, std::int64_t vy, std::int64_t vx, bool inside) {
    const std::int64_t h = job.height, w = job.width;
    float sum = 0;
    for (std::int64_t y = y0; y < y1; ++y) {
        const float* rr = job.ref + std::size_t(y) * std::size_t(w);
        if (inside) {
            const float* orow = other + std::size_t(y + vy) * std::size_t(w) + vx;
            for (std::int64_t x = x0; x < x1; ++x) {
                const float d = rr[x] - orow[x];
                sum += d * d;
            }
        } else {
            const float* orow = other + std::size_t(clamp_index(y + vy, h)) * std::size_t(w);
            for (std::int64_t x = x0; x < x1; ++x) {
                const float d = rr[x] - orow[clamp_index(x + vx, w)];
                sum += d * d;
            }
        }
    }
    return sum;
}

/// Row `r` of cells of one other picture: each cell's best vector near its guess.
void search_row(void* data, std::size_t r) {
    const SearchJob& job = *static_cast<const SearchJob*>(data);
    const std::int64_t h = job.height, w = job.width, rad = job.radius;
    const std::int64_t n = std::int64_t(r) / job.rows, i = std::int64_t(r) % job.rows;
    const std::size_t plane = std::size_t(h) * std::size_t(w), cells = std::size_t(job.rows) * std::size_t(job.cols);
    const std::size_t gplane = std::size_t(job.gh) * std::size_t(job.gw);
    const float* other = job.others + std::size_t(n) * plane;
    const float* gy = job.guess + std::size_t(n) * 2 * gplane;
    const float* gx = gy + gplane;
    float* oy = job.out + std::size_t(n) * 2 * cells + std::size_t(i) * std::size_t(job.cols);
    float* ox = oy + cells;
    const std::int64_t y0 = std::max<std::int64_t>(i * job.cell - job.margin, 0);
    const std::int64_t y1 = std::min((i + 1) * job.cell + job.margin, h);
    const std::size_t g_row = std::size_t(i * job.gh / job.rows) * std::size_t(job.gw);
    for (std::int64_t j = 0; j < job.cols; ++j) {
        const std::int64_t x0 = std::max<std::int64_t>(j * job.cell - job.margin, 0);
        const std::int64_t x1 = std::min((j + 1) * job.cell + job.margin, w);
        const std::size_t g = g_row + std::size_t(j * job.gw / job.cols);
        const std::int64_t by = whole(gy[g], h) * job.scale, bx = whole(gx[g], w) * job.scale;
        // Most cells read only inside the picture for every vector tried: no position to hold.
        const bool inside = y0 + by - rad >= 0 && y1 + by + rad <= h && x0 + bx - rad >= 0 && x1 + bx + rad <= w;
        const float area = float((y1 - y0) * (x1 - x0));
        float best = std::numeric_limits<float>::infinity();
        std::int64_t best_a = 0, best_b = 0;
        for (std::int64_t a = -rad; a <= rad; ++a)
            for (std::int64_t b = -rad; b <= rad; ++b) {
                const float cost = window_cost(job, other, y0, y1, x0, x1, by + a, bx + b, inside) / area +
                                   job.penalty * float(std::abs(a) + std::abs(b));
                if (cost < best) {
                    best = cost;
                    best_a = a;
                    best_b = b;
                }
            }
        oy[j] = float(by + best_a);
        ox[j] = float(bx + best_b);
    }
}

/// "BlockSearch"(ref 1 × 1 × H × W, others N × 1 × H × W, guess N × 2 × gh × gw, penalty) →
/// N × 2 × ceil(H / cell) × ceil(W / cell): for every cell of `cell` × `cell` pixels, the whole-pixel
/// vector (dy, dx) within `radius` of its guess along which the other picture best matches the
/// reference, by the mean squared difference over the cell widened by `margin` (cut at the edges),
/// plus `penalty` (its first element) per pixel the vector strays from the guess. Positions outside
/// are held at the edge. A cell's guess is the guess grid's cell over it (row i of R reads row
/// i × gh / R) times `scale`, so a search at a coarser size guides this one. Ties go to the first
/// vector in row order from (−radius, −radius).
struct SearchKernel {
    std::int64_t radius, cell, margin, scale;

    OrtStatusPtr ComputeV2(OrtKernelContext* raw) { return guarded([&] { compute(raw); }); }

    void compute(OrtKernelContext* raw) {
        Ort::KernelContext context(raw);
        const Input ref = input(context, 0), others = input(context, 1), guess = input(context, 2);
        const Input penalty = input(context, 3);
        const auto& rs = ref.shape;
        const auto& os = others.shape;
        const auto& gs = guess.shape;
        if (rs.size() != 4 || os.size() != 4 || gs.size() != 4 || rs[0] != 1 || rs[1] != 1 || os[1] != 1 ||
            os[2] != rs[2] || os[3] != rs[3] || gs[0] != os[0] || gs[1] != 2 || gs[2] < 1 || gs[3] < 1)
            ORT_CXX_API_THROW(
                "BlockSearch wants a reference 1 x 1 x H x W, others N x 1 x H x W and a guess N x 2 x h x w",
                ORT_INVALID_ARGUMENT);
        std::int64_t elements = 1;
        for (std::int64_t d : penalty.shape) elements *= d;
        if (elements < 1) ORT_CXX_API_THROW("BlockSearch wants a penalty", ORT_INVALID_ARGUMENT);
        const std::int64_t rows = ceil_div(rs[2], cell), cols = ceil_div(rs[3], cell);
        Ort::UnownedValue out = context.GetOutput(0, {os[0], 2, rows, cols});
        if (os[0] * rows * cols == 0) return;
        const SearchJob job{ref.data, others.data, guess.data, out.GetTensorMutableData<float>(),
                            rs[2], rs[3], gs[2], gs[3], rows, cols, radius, cell, margin, scale, penalty.data[0]};
        context.ParallelFor(search_row, std::size_t(os[0] * rows), 0, const_cast<SearchJob*>(&job));
    }
};

struct BlockSearchOp : Ort::CustomOpBase<BlockSearchOp, SearchKernel, true> {
    OrtStatusPtr CreateKernelV2(const OrtApi&, const OrtKernelInfo* info, void** kernel) const {
        return guarded([&] {
            *kernel = new SearchKernel{int_attribute(info, "BlockSearch", "radius", 0),
                                       int_attribute(info, "BlockSearch", "cell", 1),
                                       int_attribute(info, "BlockSearch", "margin", 0),
                                       int_attribute(info, "BlockSearch", "scale", 1)};
        });
    }
    const char* GetName() const { return "BlockSearch"; }
    std::size_t GetInputTypeCount() const { return 4; }
    ONNXTensorElementDataType GetInputType(std::size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
    std::size_t GetOutputTypeCount() const { return 1; }
    ONNXTensorElementDataType GetOutputType(std::size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

/// The work of one aligned mean, shared by the row jobs.
struct MeanJob {
    const float* frames;
    const float* vectors;
    const float* variance;
    float* differences;  // per other frame: its moved picture's squared difference from the middle
    float* mean;
    float* count;
    std::int64_t frames_n, channels, height, width, vh, vw, cell;
    float offset, soft;
};

std::int64_t frame_of(const MeanJob& job, std::int64_t other) { return other < job.frames_n / 2 ? other : other + 1; }

/// Where each pixel of row y of another frame is read: its cell's vector, held inside.
void moved_row(const MeanJob& job, std::int64_t other, std::int64_t y, std::vector<std::size_t>& at) {
    const std::int64_t w = job.width;
    const std::size_t vplane = std::size_t(job.vh) * std::size_t(job.vw);
    const float* vy = job.vectors + std::size_t(other) * 2 * vplane +
                      std::size_t(std::min(y / job.cell, job.vh - 1)) * std::size_t(job.vw);
    const float* vx = vy + vplane;
    at.resize(std::size_t(w));
    // One vector serves a run of `cell` pixels (the last runs to the row's end).
    for (std::int64_t v = 0, x0 = 0; v < job.vw; ++v) {
        const std::int64_t x1 = v + 1 == job.vw ? w : std::min(x0 + job.cell, w);
        const std::size_t row = std::size_t(clamp_index(y + whole(vy[v], job.height), job.height)) * std::size_t(w);
        const std::int64_t dx = whole(vx[v], w);
        for (std::int64_t x = x0; x < x1; ++x) at[std::size_t(x)] = row + std::size_t(clamp_index(x + dx, w));
        x0 = x1;
    }
}

/// Row `r` of one other frame: the channel mean of its moved picture's squared difference from the middle.
void difference_row(void* data, std::size_t r) {
    const MeanJob& job = *static_cast<const MeanJob*>(data);
    const std::int64_t h = job.height, w = job.width, c = job.channels;
    const std::int64_t other = std::int64_t(r) / h, y = std::int64_t(r) % h;
    const std::size_t plane = std::size_t(h) * std::size_t(w), frame = std::size_t(c) * plane;
    const std::size_t row = std::size_t(y) * std::size_t(w);
    const float* mid = job.frames + std::size_t(job.frames_n / 2) * frame + row;
    const float* pic = job.frames + std::size_t(frame_of(job, other)) * frame;
    float* out = job.differences + std::size_t(other) * plane + row;
    thread_local std::vector<std::size_t> at;
    moved_row(job, other, y, at);
    for (std::int64_t x = 0; x < w; ++x) out[x] = 0.0f;
    for (std::int64_t k = 0; k < c; ++k) {
        const float* p = pic + std::size_t(k) * plane;
        const float* m = mid + std::size_t(k) * plane;
        for (std::int64_t x = 0; x < w; ++x) {
            const float d = p[at[std::size_t(x)]] - m[x];
            out[x] += d * d;
        }
    }
    for (std::int64_t x = 0; x < w; ++x) out[x] /= float(c);
}

/// Row `r` of the result: each other frame weighs in by how far the mean of its differences over
/// the 3 × 3 pixels around (cut at the edges) lies beyond what the noise explains.
void mean_row(void* data, std::size_t r) {
    const MeanJob& job = *static_cast<const MeanJob*>(data);
    const std::int64_t h = job.height, w = job.width, c = job.channels, y = std::int64_t(r);
    const std::size_t plane = std::size_t(h) * std::size_t(w), frame = std::size_t(c) * plane;
    const std::size_t row = std::size_t(y) * std::size_t(w);
    const float* mid = job.frames + std::size_t(job.frames_n / 2) * frame + row;
    const float* var = job.variance + row;
    float* total = job.count + row;
    float* mean = job.mean + row;
    const std::int64_t ya = std::max<std::int64_t>(y - 1, 0), yb = std::min<std::int64_t>(y + 2, h);
    thread_local std::vector<std::size_t> at;
    thread_local std::vector<float> column;
    column.resize(std::size_t(w));
    for (std::int64_t x = 0; x < w; ++x) total[x] = 1.0f;
    for (std::int64_t k = 0; k < c; ++k)
        for (std::int64_t x = 0; x < w; ++x) mean[std::size_t(k) * plane + x] = mid[std::size_t(k) * plane + x];
    for (std::int64_t other = 0; other < job.frames_n - 1; ++other) {
        // The 3 × 3 mean in two passes: the column sums of the rows around, then across.
        const float* e = job.differences + std::size_t(other) * plane;
        for (std::int64_t x = 0; x < w; ++x) column[std::size_t(x)] = 0.0f;
        for (std::int64_t yy = ya; yy < yb; ++yy)
            for (std::int64_t x = 0; x < w; ++x) column[std::size_t(x)] += e[std::size_t(yy) * std::size_t(w) + x];
        moved_row(job, other, y, at);
        const float* pic = job.frames + std::size_t(frame_of(job, other)) * frame;
        for (std::int64_t x = 0; x < w; ++x) {
            const std::int64_t xa = std::max<std::int64_t>(x - 1, 0), xb = std::min<std::int64_t>(x + 2, w);
            float sum = 0;
            for (std::int64_t xx = xa; xx < xb; ++xx) sum += column[std::size_t(xx)];
            const float d = sum / float((yb - ya) * (xb - xa));
            const float beyond = std::max(d - job.offset * var[x], 0.0f) / (job.soft * job.soft * var[x] + 1e-6f);
            // A view that does not match (weight below 1e-7) adds nothing worth its reads.
            if (beyond > 16.0f) continue;
            const float wt = beyond > 0.0f ? std::exp(-beyond) : 1.0f;
            total[x] += wt;
            for (std::int64_t k = 0; k < c; ++k)
                mean[std::size_t(k) * plane + x] += wt * pic[std::size_t(k) * plane + at[std::size_t(x)]];
        }
    }
    for (std::int64_t k = 0; k < c; ++k)
        for (std::int64_t x = 0; x < w; ++x) mean[std::size_t(k) * plane + x] /= total[x];
}

/// The shapes both aligned-frame operators take: frames F × C × H × W and vectors (F − 1) × 2 × h × w.
void check_aligned(const char* op, const Input& frames, const Input& vectors) {
    const auto& fs = frames.shape;
    const auto& vs = vectors.shape;
    if (fs.size() != 4 || vs.size() != 4 || fs[0] < 2 || fs[1] < 1 || vs[0] != fs[0] - 1 || vs[1] != 2 || vs[2] < 1 ||
        vs[3] < 1)
        ORT_CXX_API_THROW(std::string(op) + " wants frames F x C x H x W and vectors (F - 1) x 2 x h x w",
                          ORT_INVALID_ARGUMENT);
}

/// "MovedDifference"(frames F × C × H × W, vectors (F − 1) × 2 × vh × vw) → (F − 1) × 1 × H × W:
/// for each frame but the middle (F / 2), in order, the channel mean of the squared difference
/// between it, read at its whole-pixel vectors (dy, dx; one per cell of `cell` × `cell` pixels,
/// held inside), and the middle frame.
struct DifferenceKernel {
    std::int64_t cell;

    OrtStatusPtr ComputeV2(OrtKernelContext* raw) { return guarded([&] { compute(raw); }); }

    void compute(OrtKernelContext* raw) {
        Ort::KernelContext context(raw);
        const Input frames = input(context, 0), vectors = input(context, 1);
        check_aligned("MovedDifference", frames, vectors);
        const auto& fs = frames.shape;
        Ort::UnownedValue out = context.GetOutput(0, {fs[0] - 1, 1, fs[2], fs[3]});
        if (fs[2] * fs[3] == 0) return;
        const MeanJob job{frames.data, vectors.data, nullptr, out.GetTensorMutableData<float>(), nullptr, nullptr,
                          fs[0], fs[1], fs[2], fs[3], vectors.shape[2], vectors.shape[3], cell, 0.0f, 0.0f};
        context.ParallelFor(difference_row, std::size_t((fs[0] - 1) * fs[2]), 0, const_cast<MeanJob*>(&job));
    }
};

/// "AlignedMean"(frames, vectors, differences (F − 1) × 1 × H × W, variance 1 × 1 × H × W) →
/// (mean 1 × C × H × W, count 1 × 1 × H × W): the middle frame averaged with the others, each read
/// at its vectors as MovedDifference reads it and weighed by
/// exp(−max(d − offset × variance, 0) / (soft² × variance + 1e-6)), where d is the mean of its
/// differences (MovedDifference's) over the 3 × 3 pixels around, cut at the edges; count is 1 plus
/// the weights. In one pass where the graph's own operators would take a dozen over four moved copies.
struct MeanKernel {
    std::int64_t cell;
    float offset, soft;

    OrtStatusPtr ComputeV2(OrtKernelContext* raw) { return guarded([&] { compute(raw); }); }

    void compute(OrtKernelContext* raw) {
        Ort::KernelContext context(raw);
        const Input frames = input(context, 0), vectors = input(context, 1);
        const Input differences = input(context, 2), variance = input(context, 3);
        check_aligned("AlignedMean", frames, vectors);
        const auto& fs = frames.shape;
        const std::vector<std::int64_t> plane_of_each = {fs[0] - 1, 1, fs[2], fs[3]}, plane = {1, 1, fs[2], fs[3]};
        if (differences.shape != plane_of_each || variance.shape != plane)
            ORT_CXX_API_THROW("AlignedMean wants differences (F - 1) x 1 x H x W and a variance 1 x 1 x H x W",
                              ORT_INVALID_ARGUMENT);
        Ort::UnownedValue mean = context.GetOutput(0, {1, fs[1], fs[2], fs[3]});
        Ort::UnownedValue count = context.GetOutput(1, plane);
        if (fs[2] * fs[3] == 0) return;
        const MeanJob job{frames.data, vectors.data, variance.data, const_cast<float*>(differences.data),
                          mean.GetTensorMutableData<float>(), count.GetTensorMutableData<float>(),
                          fs[0], fs[1], fs[2], fs[3], vectors.shape[2], vectors.shape[3], cell, offset, soft};
        context.ParallelFor(mean_row, std::size_t(fs[2]), 0, const_cast<MeanJob*>(&job));
    }
};

/// The operator classes around a kernel that takes float tensors and a `cell` attribute.
template <class Op, class Kernel>
struct AlignedOp : Ort::CustomOpBase<Op, Kernel, true> {
    std::size_t GetInputTypeCount() const { return Op::INPUTS; }
    ONNXTensorElementDataType GetInputType(std::size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
    std::size_t GetOutputTypeCount() const { return Op::OUTPUTS; }
    ONNXTensorElementDataType GetOutputType(std::size_t) const { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
};

struct MovedDifferenceOp : AlignedOp<MovedDifferenceOp, DifferenceKernel> {
    static constexpr std::size_t INPUTS = 2, OUTPUTS = 1;
    OrtStatusPtr CreateKernelV2(const OrtApi&, const OrtKernelInfo* info, void** kernel) const {
        return guarded([&] { *kernel = new DifferenceKernel{int_attribute(info, "MovedDifference", "cell", 1)}; });
    }
    const char* GetName() const { return "MovedDifference"; }
};

struct AlignedMeanOp : AlignedOp<AlignedMeanOp, MeanKernel> {
    static constexpr std::size_t INPUTS = 4, OUTPUTS = 2;
    OrtStatusPtr CreateKernelV2(const OrtApi&, const OrtKernelInfo* info, void** kernel) const {
        return guarded([&] {
            const Ort::ConstKernelInfo k(info);
            *kernel = new MeanKernel{int_attribute(info, "AlignedMean", "cell", 1), k.GetAttribute<float>("offset"),
                                     k.GetAttribute<float>("soft")};
        });
    }
    const char* GetName() const { return "AlignedMean"; }
};

}  // namespace

void add_own_operators(OrtSessionOptions* options) {
    // The domain and its operators must outlive every session made with them: built once, kept.
    static WarpOp warp;
    static BlockSearchOp search;
    static MovedDifferenceOp difference;
    static AlignedMeanOp mean;
    static Ort::CustomOpDomain* domain = [] {
        auto* d = new Ort::CustomOpDomain(OWN_OPERATOR_DOMAIN);
        d->Add(&warp);
        d->Add(&search);
        d->Add(&difference);
        d->Add(&mean);
        return d;
    }();
    Ort::ThrowOnError(Ort::GetApi().AddCustomOpDomain(options, *domain));
}

}  // namespace brisora::session
