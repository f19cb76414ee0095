// A rough duration of one photo's job before anything runs, from rates per source megapixel.
#pragma once

// standard library
#include <string>
#include <utility>

// ours
#include "engine/pipeline.h"

namespace brisora::estimate {

/// Seconds one photo of `source_size` (width, height; (0, 0) when unknown) will take with the
/// job's settings on `engine`. Pure; any thread.
double photo_seconds(const pipeline::EnhanceSettings& settings, std::pair<int, int> source_size,
                     const std::string& engine);

}  // namespace brisora::estimate
