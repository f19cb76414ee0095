// The system's list of graphics adapters, behind the card choice's narrow interface.
#pragma once

// standard library
#include <memory>

// ours
#include "engine/gpu.h"

namespace brisora::platform {

/// The adapter source of this system. Thread-safe to create; each instance is used by one thread.
std::unique_ptr<gpu::AdapterSource> make_adapter_source();

}  // namespace brisora::platform
