// Will a job fit? The peak memory of one photo's export, of a model's session, and what is free.
#pragma once

// standard library
#include <cstdint>
#include <optional>
#include <string>

// ours
#include "engine/models.h"
#include "engine/session.h"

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

/// The working memory one window of a tiled run of `spec` over a width × height picture may take
/// on the processor (the session's activations, its output and the runner's buffers for that
/// window). A large photo's job already holds gigabytes: TILE_BUDGET_PER_PIXEL bytes per pixel of
/// the picture, within TILE_BUDGET_LEAST (or a window whose core is four times the context, if
/// more) and TILE_BUDGET_MOST, so its windows recompute the least context. A small photo's whole
/// job (the model's fixed memory, the picture's buffers and one window) stays within
/// SMALL_JOB_PEAK for each SMALL_JOB_PIXELS of the picture (at least SMALL_JOB_PEAK), so a photo
/// of a megapixel or less stays under a gigabyte at any quality.
inline constexpr std::int64_t TILE_BUDGET_PER_PIXEL = 100;
inline constexpr std::int64_t TILE_BUDGET_LEAST = 700LL << 20;
inline constexpr std::int64_t TILE_BUDGET_MOST = 1200LL << 20;
inline constexpr std::int64_t SMALL_JOB_PEAK = 1'000'000'000;
inline constexpr std::int64_t SMALL_JOB_PIXELS = 1'000'000;
std::int64_t tile_budget_bytes(const models::ModelSpec& spec, int width, int height);

/// The peak process memory of a tiled run on the processor beside its windows: the process, the
/// model's session and the weights it holds, and the picture's own buffers at 2x. Measured with
/// `brisora_bench tiles` and `enhance`, rounded up; a model not measured gets the largest figures.
std::int64_t tile_fixed_bytes(const models::ModelSpec& spec, int width, int height);

/// The working memory a processor session of the model takes per pixel of its window, measured
/// and rounded up (a model not measured gets the largest figure).
std::int64_t tile_bytes_per_pixel(const models::ModelSpec& spec);

/// How a processor session of `spec` holds its tensors for a width × height photo: LEAN for a
/// photo of SMALL_JOB_PIXELS or less with a model whose planned session alone takes such a job
/// over SMALL_JOB_PEAK (the fixed-shape enlarger, whose tile no budget shrinks); PLANNED, the
/// faster, for every other job and on the card.
session::Footprint session_footprint(const models::ModelSpec& spec, const std::string& engine, int width, int height);

/// The most window pixels the model may run at on the processor within `budget_bytes`.
std::int64_t tile_pixels(const models::ModelSpec& spec, std::int64_t budget_bytes);

/// Bytes the process can still commit, or none when unknown (a debug line says why).
std::optional<std::int64_t> available();

}  // namespace brisora::memory
