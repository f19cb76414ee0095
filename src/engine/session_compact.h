// The fast enlargers (a compact network: 3 × 3 convolutions with PReLUs, a pixel shuffle over a
// 1 × 1 convolution of the input) on the processor with our own Winograd kernels, read from their
// ONNX files.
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
/// exactly that network (every node, attribute and shape checked; `why` says what differed) or
/// no vector kernels run on this processor. Throws ValueError for a damaged file, IoError for
/// one that cannot be read. The session reports CPU_PROVIDER, takes the input "input" as
/// 1 × 3 × height × width (the request's size when it fixes one) and gives "output".
/// A run holds (16 + 2 × features) floats a window pixel, 576 bytes for 64 features, and its output.
/// `model`: the file's model when the caller has read it already (null: read here).
SessionPtr build_compact_session(const BuildRequest& request, std::string* why, const onnx::Model* model = nullptr);

/// Whether `model` is exactly that network, so a session of it runs on our kernels.
bool is_compact_network(const onnx::Model& model);

}  // namespace brisora::session
