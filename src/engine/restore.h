// Old-photo restoration: scratches found and filled, colour made from the lightness, each model
// run once per input through a single-model runner with the card-to-processor fallback.
//
//   restore ──> scratch_probability ──> scratch_mask ──> fill ──> colorize
//                 (detector, at its working size)       (LaMa, 512 windows)  (DDColor, 512²)
// The colour-space and bilinear helpers these build on live in colour.h and resample.h.
#pragma once

// standard library
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/models.h"
#include "engine/pipeline.h"
#include "engine/session.h"
#include "engine/tiling.h"

namespace brisora::restore {

using tiling::CancelFlag;
/// The fraction of the work done, 0 to 1.
using Progress = std::function<void(double)>;
/// Called with a step id as each step starts.
using StageFn = std::function<void(const std::string&)>;

// ---- constants ---------------------------------------------------------------

/// Context, in pixels, on each side of a filling window's core.
inline constexpr int LAMA_PAD = 64;

/// The scratch strengths, in their order.
inline constexpr const char* STRENGTHS[] = {"gentle", "normal", "strong"};
/// Probability at or above which a pixel is a scratch, by strength.
inline constexpr std::pair<const char*, double> THRESHOLDS[] = {{"gentle", 0.7}, {"normal", 0.4}, {"strong", 0.25}};
/// The threshold of a strength not in THRESHOLDS, and the mask's default.
inline constexpr double SCRATCH_THRESHOLD = 0.4;

/// Shares of the whole progress: detection, filling, colouring (reported only by the final 1.0).
inline constexpr double _DETECT = 0.05;
inline constexpr double _FILL = 0.75;
inline constexpr double _COLOUR = 0.2;

inline constexpr const char* STEP_SCRATCHES = "scratches";
inline constexpr const char* STEP_COLOUR = "colour";

/// The error text when a restoration model is missing (a message key).
inline constexpr const char* NO_RESTORE_MODEL = "engine.problem.no_restore_model";

/// The detector's working short side when its model file names none: the size the published
/// detection network was trained at.
inline constexpr int DETECT_SHORT = 256;
/// The metadata key under which a detector's model file names the short side it was trained to
/// see (a whole number, a multiple of 16 from 16 to DETECT_MAX_SHORT). tools/models/nets.py
/// writes it with the weights.
inline constexpr const char* DETECT_SHORT_KEY = "working_short_side";
inline constexpr int DETECT_MAX_SHORT = 2048;
/// The metadata key under which a detector's model file names how many passes it wants: 1 (the
/// picture), 2 (and its left-right mirror image) or 4 (and both upside-down ones); absent, 1.
inline constexpr const char* DETECT_PASSES_KEY = "mirror_passes";

/// The most detector pixels run at once. The working size has no bound on the long side (a
/// 16 × 20000 panorama asks for 256 × 320000 at a short side of 256), so beyond this the detector
/// runs over strips along the long side, all of one size (one session): DETECT_STRIP long at a
/// short side of 256, and as long as the budget allows (a multiple of 16) at a larger one.
inline constexpr std::int64_t DETECT_BUDGET_PIXELS = 256 * 4096;
inline constexpr int DETECT_STRIP = 4096;
/// Detector pixels of context kept on each side of a strip's part of the result.
inline constexpr int DETECT_OVERLAP = 128;

// ---- the single-model runner ---------------------------------------------------

/// Runs one model once on inputs the caller prepared, one inference at a time in the process
/// (under session::run_lock), on the card until it fails and then on the processor for good.
/// One runner per job, used by one thread; it owns no session and no buffer.
class _Runner {
public:
    explicit _Runner(std::string engine) : engine(std::move(engine)) {}

    /// "gpu" or "cpu": where the next run goes. Turns from "gpu" to "cpu" when the card throws
    /// or gives a non-finite value (logged, noted with session::note_gpu_failed, run again on
    /// the processor); never back.
    std::string engine;

    /// The model's output "output" (batch axis included), as the session gives it. `feeds` are
    /// handed to the session unchanged and must live until the call returns; `shape` is the
    /// session's input size (an edge or a height × width pair). Throws Cancelled when `cancel`
    /// is set once run_lock is held (no session built), and the processor's errors unchanged.
    session::Tensor run(const models::ModelSpec& spec, const std::vector<session::NamedTensor>& feeds,
                        session::Tile shape, const CancelFlag* cancel = nullptr);
};

/// The model of `kind` at quality "standard"; RuntimeError NO_RESTORE_MODEL when it is missing.
models::ModelSpec _spec(const char* kind);

// ---- scratch filling ---------------------------------------------------------------

/// The multiple of 16 nearest to v (halves to even), at least 16.
int _round16(double v);

/// The marked pixels of `rgb` (H × W × 3 float 0..1) filled by LaMa, window by window, only
/// cells whose core holds a mark; every unmarked pixel keeps its value. `mask` is H × W × 1
/// U8, nonzero = fill. With nothing marked, gives `rgb` itself (no copy, no run, no progress).
/// `progress` gets (i + 1) / n after window i of n. Throws RuntimeError NO_RESTORE_MODEL
/// (even for an empty mask), ValueError for a mask of another size, Cancelled before a window.
Array fill(const Array& rgb, const Array& mask, _Runner& runner, const Progress& progress = {},
           const CancelFlag* cancel = nullptr);

// ---- scratch detection ---------------------------------------------------------------

/// The working short side the detector's model file names (DETECT_SHORT_KEY), or 0 when it
/// names none. Throws RuntimeError for a value that is not a multiple of 16 from 16 to
/// DETECT_MAX_SHORT and for a file that cannot be read.
int _named_short(const models::ModelSpec& spec);

/// The passes the detector's model file names (DETECT_PASSES_KEY): 1 when it names none. Throws
/// RuntimeError for a value other than 1, 2 or 4 and for a file that cannot be read.
int _named_passes(const models::ModelSpec& spec);

/// The detector's working size (height, width) for a photo of height × width: the sides
/// rounded by _round16, the shorter one then brought to 256. With `named` (a model's own
/// working short side, not 0) a photo whose rounded short side is at most `named` keeps its
/// rounded size, and a larger one is shrunk to a short side of `named`.
std::pair<int, int> _working_size(int height, int width, int named = 0);

/// The detector's probability map of a photo (H × W × 3 float 0..1) at its working size
/// (sh × sw × 1 float), the one its model file names (_named_short): the mean of the maps of
/// the picture and of its mirror images, each mirrored back, as _named_passes says.
/// Deterministic. A working size over DETECT_BUDGET_PIXELS is detected in overlapping strips.
/// Throws RuntimeError NO_RESTORE_MODEL before any run, the errors of _named_short and
/// _named_passes, Cancelled.
Array scratch_probability(const Array& rgb, _Runner& runner, const CancelFlag* cancel = nullptr);

/// The dilation radius of a photo's mask, a little more than half the photo pixels one detector
/// pixel covers: max(2, round-half-even(0.6 × min(h, w) / short)), `short` the short side of
/// the detector's map.
int _mask_radius(int height, int width, int short_side = DETECT_SHORT);

/// The mask of pixels to fill (height × width × 1 U8, 0 or 1): the map scaled up bilinearly,
/// values ≥ `threshold` set, then widened by _mask_radius of `short_side` (the map's short side
/// as the detector saw it).
Array scratch_mask(const Array& probability, int height, int width, double threshold = SCRATCH_THRESHOLD,
                   int short_side = DETECT_SHORT);

// ---- colouring ---------------------------------------------------------------------

/// The colour model's guess for `grey` (S × S × 1 float, S the model's tile; the model reads it
/// in place): S × S × 2 (a*, b*). Throws Cancelled before the run, RuntimeError on a wrong output.
Array _colour_guess(Array& grey, _Runner& runner, const models::ModelSpec& spec, const CancelFlag* cancel = nullptr);

/// a*, b* (any size × 2) scaled bilinearly to height × width and split into two H × W × 1 maps.
std::pair<Array, Array> _ab_planes(const Array& ab, int height, int width);

/// The photo coloured by the colour model from its lightness: the model sees the grey squeezed
/// to its square tile; its a*, b* are scaled back to H × W and put under the full-resolution
/// L*; out-of-gamut colours clip in linear light. H × W × 3 float 0..1.
Array colorize(const Array& rgb, _Runner& runner, const CancelFlag* cancel = nullptr);

// ---- the restoration --------------------------------------------------------------

/// The threshold of a scratch strength (SCRATCH_THRESHOLD for an unknown one).
double threshold_for(const std::string& strength);

/// True when the settings ask for scratch removal or colour.
bool needed(const pipeline::EnhanceSettings& settings);

/// Restores `rgb` (H × W × 3 float 0..1, never changed) as the settings ask: (the restored
/// picture, the engine left — "cpu" after a card failure, else `engine`). With nothing asked,
/// `rgb` itself and one progress report of 1.0. `stage` gets STEP_SCRATCHES and STEP_COLOUR as
/// each step starts. Throws RuntimeError NO_RESTORE_MODEL, Cancelled, the processor's errors.
/// Runs on the caller's thread; several calls may run at once (their runs take turns).
std::pair<Array, std::string> restore(const Array& rgb, const pipeline::EnhanceSettings& settings,
                                      const std::string& engine, const Progress& progress = {},
                                      const CancelFlag* cancel = nullptr, const StageFn& stage = {});

}  // namespace brisora::restore
