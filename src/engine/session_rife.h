// Smooth motion's frame interpolation network (RIFE 4.6 as tools/models writes it) on the
// processor with our own Winograd kernels, read from its ONNX file.
#pragma once

// standard library
#include <string>

// ours
#include "engine/session.h"

namespace brisora::onnx {
struct Model;
}

namespace brisora::session {

/// Frame sides must be multiples of this: each block works at up to 1/8 of the frame and halves
/// that twice more before its output is enlarged by 4.
inline constexpr int RIFE_SIDE_MULTIPLE = 32;

/// A processor session running `request.file` on our own kernels, or null when the file is not
/// exactly that network (every node, attribute and constant checked; `why` says what differed) or
/// no vector kernels run on this processor. Throws ValueError for a damaged file, IoError for one
/// that cannot be read. The session reports CPU_PROVIDER and takes the file's inputs (two frames
/// 1 × 3 × height × width, sides multiples of RIFE_SIDE_MULTIPLE and the request's size when it fixes
/// one, and the time 1 × 1 × 1 × 1) and gives its one output. `model`: the file's model when the
/// caller has read it already (null: read here).
SessionPtr build_rife_session(const BuildRequest& request, std::string* why, const onnx::Model* model = nullptr);

}  // namespace brisora::session
