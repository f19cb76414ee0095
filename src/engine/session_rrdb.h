// The "standard" enlarger (residual-in-residual dense blocks, ESRGAN's generator) on the processor
// with our own Winograd kernels, read from its ONNX file.
#pragma once

// standard library
#include <string>

// ours
#include "engine/session.h"

namespace brisora::onnx {
struct Model;
}

namespace brisora::session {

/// A processor session running `request.file` on our own kernels, or null when the file is not
/// exactly that network (every node, attribute and shape checked; `why` says what differed) or no
/// vector kernels run on this processor. Throws ValueError for a damaged file, IoError for one
/// that cannot be read. The session reports CPU_PROVIDER, takes the input as 1 × 3 × height × width
/// (the request's size when it fixes one) and gives the output at the network's scale.
/// A run holds (16 + 4 × features + 8 × growth) floats a window pixel, 2.1 KB for 64 and 32, its
/// output, and the tail's few rows at the output's size (RRDB_TAIL_PIXELS).
/// `model`: the file's model when the caller has read it already (null: read here).
SessionPtr build_rrdb_session(const BuildRequest& request, std::string* why, const onnx::Model* model = nullptr);

/// Whether `model` is exactly that network, so a session of it runs on our kernels.
bool is_rrdb_network(const onnx::Model& model);

/// Window pixels whose tail (the upsampling convolutions) runs at once: about 9 KB each at 4x.
inline constexpr int RRDB_TAIL_PIXELS = 16384;

}  // namespace brisora::session
