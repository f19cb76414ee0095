// 3 × 3 convolutions (stride 1, zero padding 1) on channels-last float planes by Winograd's
// F(4×4, 3×3): four times fewer multiplications than a direct convolution, with the bias, a
// per-channel PReLU and a residual add done as the outputs are written.
#pragma once

// standard library
#include <cstddef>
#include <string>
#include <vector>

namespace brisora::winograd {

/// Channel counts are padded to a multiple of this (one 512-bit register of floats).
inline constexpr int CHANNEL_STEP = 16;

/// The next multiple of CHANNEL_STEP.
constexpr int padded_channels(int channels) { return (channels + CHANNEL_STEP - 1) / CHANNEL_STEP * CHANNEL_STEP; }

/// A channels-last picture or a slice of one: channel c of pixel (y, x) is at
/// data[y * row_stride + x * pixel_stride + c]. A slice of a wider buffer is a pointer to its first
/// channel with the wider buffer's strides.
struct Plane {
    float* data = nullptr;
    int height = 0;
    int width = 0;
    std::ptrdiff_t pixel_stride = 0;  ///< floats from a pixel to the next
    std::ptrdiff_t row_stride = 0;    ///< floats from a row to the next

    /// A dense plane: pixels `pixel_stride` floats apart, rows one after the other.
    static Plane dense(float* data, int height, int width, std::ptrdiff_t pixel_stride) {
        return {data, height, width, pixel_stride, pixel_stride * width};
    }
};

/// What the convolution does to each output value after its bias.
enum class Activation {
    IDENTITY,
    PRELU,  ///< v < 0 ? slope[c] * v : v (a LeakyReLU is the same with equal slopes)
};

/// The vector kernels this processor runs: "avx512", "avx2" or "" (none: callers use another way).
std::string variant();
/// Tests and benchmarks: forces a variant ("avx512", "avx2"; one the processor lacks is refused
/// and gives false) or, with "", goes back to the best one.
bool _force_variant(const std::string& name);

/// One convolution with its weights transformed once. Immutable after construction, so one may run
/// on several threads at once.
class Conv3x3 {
public:
    /// `weights` as ONNX stores them, [cout][cin][3][3]; `bias` cout values or null; `slopes` cout
    /// values for PRELU (ignored otherwise). Throws ValueError on a non-positive channel count.
    Conv3x3(int cin, int cout, const float* weights, const float* bias, Activation activation,
            const float* slopes = nullptr);

    int cin() const { return _cin; }
    int cout() const { return _cout; }
    /// The channels read from each input pixel and written to each output pixel.
    int cin_padded() const { return padded_channels(_cin); }
    int cout_padded() const { return padded_channels(_cout); }

    /// out = activation(conv(in) + bias) (+ residual), at in's size. Reads cin_padded() channels of
    /// every input pixel (the channels past cin must be finite: their weights are zero) and writes
    /// cout_padded() channels of every output pixel, those past cout as zero (plus the residual's),
    /// and nothing else. `out` must not overlap `in`; `residual` (cout_padded() channels) may be
    /// `out` itself. Runs on parallel_for's threads. Throws RuntimeError when no variant runs here.
    void run(const Plane& in, const Plane& out, const Plane* residual = nullptr) const;

    /// Tests: the same result by a plain direct convolution in double precision, from `weights` as
    /// given to the constructor (a session does not keep them: x4plus's would hold 67 MB more).
    void run_direct(const float* weights, const Plane& in, const Plane& out, const Plane* residual = nullptr) const;

private:
    int _cin;
    int _cout;
    Activation _activation;
    std::vector<float> _u;        // transformed: [36][cin_padded][cout_padded]
    std::vector<float> _bias;     // cout_padded
    std::vector<float> _slopes;   // cout_padded
};

}  // namespace brisora::winograd
