// Will a job fit? The peak memory of one photo's export, of a model's session, and what is free.
#pragma once

// standard library
#include <cstdint>
#include <optional>
#include <string>

// ours
#include "engine/models.h"

namespace brisora::memory {

struct Size {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

/// Peak process memory, in bytes, to enhance and save one photo, the model's session not
/// counted. `fmt` is the concrete format written ("jpeg", "png", "tiff16"; others count as jpeg).
std::int64_t photo_bytes(Size source, int scale, Size written, const std::string& fmt, bool alpha = false,
                         bool restoring = false, bool natural = false);

/// Memory of one session of the model on the engine ("gpu" takes the first catalogue figure).
std::int64_t _session_size(const std::string& model_id, const std::string& engine);

/// Bytes that building the model's session on `engine` adds to what the session table holds
/// now: nothing when it is loaded, less the other models' sessions that the build drops.
std::int64_t session_bytes(const models::ModelSpec& spec, const std::string& engine);

/// Bytes the process can still commit, or none when unknown (a debug line says why).
std::optional<std::int64_t> available();

}  // namespace brisora::memory
