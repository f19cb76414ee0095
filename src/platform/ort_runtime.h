// Loading the ONNX Runtime library at first use, so that a missing runtime is an error, not a failed start.
#pragma once

// standard library
#include <filesystem>
#include <string>
#include <vector>

// third-party
#include <onnxruntime_cxx_api.h>

namespace brisora::ort {

/// Loads libonnxruntime.so.1 once (from program_dir()/lib, else beside the executable),
/// initialises the C++ API, switches telemetry off and makes the process's one Ort::Env
/// with errors-only logging. Returns an empty text when the runtime is ready, else why it
/// did not load (the loader's own text). Thread-safe; the work happens on the first call only.
const std::string& load_error();

/// The process's one environment. Throws EngineUnavailable when the runtime did not load.
/// The environment lives until the process ends (never destroyed, so sessions released
/// late at exit still find it).
Ort::Env& env();

/// The execution providers the loaded runtime offers; empty when it did not load.
std::vector<std::string> available_providers();

/// Tries to open a runtime library at `file` without making it the process's runtime;
/// returns the loader's error text, or empty when it opened and offers the C API we need.
/// For tests of the failure text.
std::string try_open(const std::filesystem::path& file);

}  // namespace brisora::ort
