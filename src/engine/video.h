// Video frame work: the job's settings and sizes, five-frame noise removal, steadied brightness,
// colour carried between frames, smoother motion, and a window of frames made into one output frame.
//
//   frames ──> smooth_frames ──> _windows ──> prepare ──────────────────────────> enhance_frame ──> writer
//             (Interpolator)    (2r + 1)     Denoiser → steady_gain → Colourer    (pipeline, resize)
//
// The frame work uses no Qt and no FFmpeg: frames come from any FrameSource and leave as 8-bit
// arrays; only the run (enhance_video) reads and writes files, through video_io's FFmpeg children.
// Everything runs on the caller's thread; objects (Denoiser, Colourer, Interpolator, the
// sequences) belong to one thread and hold all their state, so the time estimate can run the
// same functions on a worker of its own. Model runs go through restore::_Runner.
#pragma once

// standard library
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/models.h"
#include "engine/pipeline.h"
#include "engine/restore.h"
#include "engine/tiling.h"
#include "platform/result_file.h"
#include "video/video_io.h"

namespace brisora::video {

using pipeline::EnhanceSettings;
using restore::_Runner;
using tiling::CancelFlag;
using video_io::VideoInfo;
/// Called with a step id.
using StageFn = std::function<void(const std::string&)>;
/// The fraction of a video done, 0 to 1.
using Progress = std::function<void(double)>;

/// An 8-bit RGB frame: height × width × 3 U8.
using Frame = Array;
/// 2r + 1 frames in time order, the frame being made in the middle.
using Window = std::vector<Frame>;
/// A lazy sequence of frames pulled one at a time: the next frame, or nothing at the end.
/// Pulled once and in order; errors of the source pass through the puller.
using FrameSource = std::function<std::optional<Frame>()>;

// ---- job settings and sizes ---------------------------------------------------

/// The quality at which every video model is looked up.
inline constexpr const char* QUALITY = models::QUALITY_FAST;
/// The largest output (long side, short side), in either orientation.
inline constexpr std::pair<int, int> MAX_OUTPUT = {3840, 2160};
/// Frames either side of the frame being made with brightness steadying; 2 otherwise.
inline constexpr int STEADY_RADIUS = 7;
/// Frames per second below which smooth motion doubles the rate (20.0 itself is not doubled).
inline constexpr double SMOOTH_DOUBLE_BELOW = 20.0;

inline constexpr const char* STEP_DENOISE = "denoise";
inline constexpr const char* STEP_COLOUR = "colour";
inline constexpr const char* STEP_ENHANCE = "enhance";
inline constexpr const char* STEP_FINISH = "finish";

/// The job's settings as a video runs them: video on, quality QUALITY, no scratches, not natural.
EnhanceSettings settings_for(const EnhanceSettings& settings);
/// The output (width, height): scaled, fitted within MAX_OUTPUT, each side even and at least 2.
std::pair<int, int> output_size(int width, int height, int scale);
/// STEADY_RADIUS with brightness steadying, else 2.
int radius(const EnhanceSettings& settings);
/// The model ids a video needs loaded together, in order: video noise, colour, the plan's
/// enlarger, interpolation. Read from the role table; the files are not checked.
std::vector<std::string> _models_used(const EnhanceSettings& settings);
/// "cpu" once the card has failed in this process, else `engine`.
std::string _engine(const std::string& engine);
/// True when frames go through the enlargement pipeline: scale above 1, or sharpening with noise removal.
bool _enlarges(const EnhanceSettings& settings);

// ---- noise removal over five frames ---------------------------------------------

/// Most pixels of one model input, context included.
inline constexpr std::int64_t DENOISE_BUDGET = 600000;
/// Pixels of real context on each side of a tile.
inline constexpr int DENOISE_PAD = 32;
/// The noise level told to the model at strength 1.
inline constexpr double _NOISE_FULL = 50.0 / 255.0;
/// The key of the error when the video noise model is missing.
inline constexpr const char* NO_DENOISE_MODEL = "engine.problem.no_denoise_model";

/// Strength clipped to 0..1, times _NOISE_FULL.
double noise_level(double strength);

/// The tiling of a frame: rows × cols tiles of th × tw pixels (context included, multiples of 4).
struct Grid {
    int rows = 1, cols = 1, th = 0, tw = 0;
    bool operator==(const Grid&) const = default;
};
/// The grid that processes the fewest pixels within DENOISE_BUDGET (the whole frame when it fits;
/// 8 × 8 past the budget when nothing fits).
Grid denoise_grid(int height, int width);

/// FastDVDnet over five frames. Owns the 15-plane model input of one tile (made straight from the
/// 8-bit frames, borders mirrored) and the noise plane, and reuses them for every tile and frame,
/// so a video allocates them once. One thread at a time.
class Denoiser {
public:
    /// Throws ValueError NO_DENOISE_MODEL when the model or its file is missing. `runner` is
    /// shared with the caller and must outlive the Denoiser.
    explicit Denoiser(_Runner& runner);

    _Runner& runner;
    models::ModelSpec spec;

    /// The middle of five 8-bit frames of one size, cleaned: H × W × 3 float, not clipped.
    /// Throws ValueError for another count or mixed sizes, Cancelled before a tile's run.
    Array run(const Window& window, double strength, const CancelFlag* cancel = nullptr);

    /// One model run on a 15 × th × tw stack in `stack` (channels first); gives 1 × 3 × th × tw.
    session::Tensor _tile(float* stack, int th, int tw, double strength, const CancelFlag* cancel);

private:
    std::vector<float> _tile_buf;  // 15 × th × tw, channels first
    std::vector<float> _noise;
};

// ---- steadied brightness -----------------------------------------------------------

/// Largest mean difference of neighbouring small greys (0..255) for one shot.
inline constexpr double _CUT = 30.0;
/// The lowest and highest gain.
inline constexpr std::pair<double, double> _GAIN = {0.8, 1.25};

/// Every 8th row and column of a frame from the first, (R + G + B) / 3 as float 0..255:
/// ceil(H / 8) × ceil(W / 8) × 1 F32.
Array _small_grey(const Frame& frame);
/// The mean absolute difference of two small greys of one shape.
double _mean_difference(const Array& a, const Array& b);
/// The gain that brings the middle frame of the window to its shot's brightness: the median of
/// shot-mean / own over lit samples, clipped to _GAIN; 1.0 alone in its shot or too dark.
double steady_gain(const Window& window);

// ---- colour carried between frames ------------------------------------------------------

/// Share of a frame's own guess where it matches the frame before.
inline constexpr double COLOUR_NEW = 0.05;
/// A pixel matches when its grey differs by less than this.
inline constexpr double MATCH_TOLERANCE = 0.06;
/// A new shot: mean grey difference above this.
inline constexpr double SCENE_CUT = 40.0 / 255.0;
/// Table entries: _STEPS + 1.
inline constexpr int _STEPS = 65535;

/// The table index of a value: clipped to 0..1, × _STEPS + 0.5, truncated; NaN gives 0.
std::uint16_t _steps(float value);
/// CIE L* (0..100) of an sRGB float picture by table: H × W × 1 F32.
Array lightness(const Array& rgb);
/// sRGB 0..1 from L*, a*, b* maps (H × W × 1 each): f⁻¹ exact, the sRGB curve by table.
Array from_lab(const Array& L, const Array& a, const Array& b);
/// The mean over the (2 radius + 1)² square around each value of an H × W × 1 F32 array,
/// edges repeated.
Array _box_blur(const Array& a, int radius);

/// DDColor with the colour carried from frame to frame within a shot. One per pass over a
/// video; frames must come in order. One thread at a time.
class Colourer {
public:
    /// Throws ValueError restore::NO_RESTORE_MODEL when the colour model or its file is missing.
    /// `runner` must outlive the Colourer.
    explicit Colourer(_Runner& runner, bool carry = true);

    _Runner& runner;
    bool carry;
    models::ModelSpec spec;

    /// The frame (H × W × 3 float sRGB) coloured under its own lightness. Cancelled before the
    /// model runs leaves the carried colour as it was.
    Array run(const Array& rgb, const CancelFlag* cancel = nullptr);

    /// The colour of a frame whose grey at the model's size is `g` (S × S × 1) and whose own
    /// guess is `guess` (S × S × 2): blended with the carried colour or the guess alone;
    /// with carry on it becomes the carried colour.
    Array _carry(const Array& g, const Array& guess);

    const Array& carried_ab() const { return _ab; }
    const Array& carried_grey() const { return _grey; }

private:
    Array _ab;    // S × S × 2, empty before the first frame
    Array _grey;  // S × S × 1
};

// ---- smoother motion ------------------------------------------------------------------

/// Change below which a frame repeats the frame before its run.
inline constexpr double _REPEAT = 0.6;
/// Longest run of repeats replaced by new frames.
inline constexpr int _MAX_REPEATS = 2;

/// RIFE between two frames. Keeps nothing between runs. One thread at a time.
class Interpolator {
public:
    /// Throws ValueError restore::NO_RESTORE_MODEL when the model or its file is missing.
    explicit Interpolator(_Runner& runner);

    _Runner& runner;
    models::ModelSpec spec;

    /// The 8-bit frame at time t (0: a, 1: b) between two frames of one size. The model sees
    /// them padded to multiples of 64 with copies of the last row and column.
    Frame run(const Frame& a, const Frame& b, double t, const CancelFlag* cancel = nullptr);
};

/// How much two 8-bit frames of one size differ: the mean absolute difference of their small greys.
double _change(const Frame& a, const Frame& b);

/// The frames with smoother motion, pulled lazily from `frames`: below SMOOTH_DOUBLE_BELOW fps a
/// new frame between every two (twice as many frames); otherwise short runs of repeated frames
/// replaced by new ones. Never across a cut, never over a still. `interpolator` and `cancel`
/// must outlive the sequence.
FrameSource smooth_frames(FrameSource frames, double fps, Interpolator& interpolator,
                          const CancelFlag* cancel = nullptr);

// ---- windows of frames --------------------------------------------------------------------

/// Windows of 2 radius + 1 frames around each frame of a source read once and in order, mirrored
/// at both ends. The source runs at most `radius` frames ahead of the window handed out; the
/// buffer holds the current window's frames and frames 0..radius. Frames share their buffers.
class Windows {
public:
    Windows(FrameSource source, int radius = 2);
    /// The next (index, frames), or nothing after the last frame.
    std::optional<std::pair<int, Window>> next();
    /// Frames taken from the source so far.
    int read() const { return _read; }
    /// Frames held now.
    std::size_t buffered() const { return _buffer.size(); }

    /// Takes frames until frame `upto` is read or the source ends.
    void fetch(int upto);

private:
    FrameSource _source;
    int _radius;
    std::map<int, Frame> _buffer;
    std::optional<int> _n;
    int _read = 0;
    int _t = 0;
};
/// Windows over `source` (a named entry point for the run and the tests).
inline Windows _windows(FrameSource source, int radius = 2) { return Windows(std::move(source), radius); }

// ---- one frame ------------------------------------------------------------------------------

/// The frame at the window's middle after the whole-frame work at the source's size: noise
/// removed (five frames), brightness steadied (the whole window), coloured. H × W × 3 float 0..1
/// (noise removal alone may leave values a hair outside). `denoiser` / `colourer` are reused
/// when given, else made for this call (the colour then of this frame alone). `stage` gets
/// STEP_DENOISE and STEP_COLOUR as each starts.
Array prepare(const Window& window, const EnhanceSettings& settings, const std::string& engine,
              Denoiser* denoiser = nullptr, Colourer* colourer = nullptr, const CancelFlag* cancel = nullptr,
              const StageFn& stage = {});

/// A prepared frame enlarged or sharpened as the settings ask and brought to `out_size`
/// (width, height): 8-bit, exactly that size.
Frame enhance_frame(const Array& rgb, const EnhanceSettings& settings, const std::string& engine,
                    std::pair<int, int> out_size, const CancelFlag* cancel = nullptr);

// ---- the run ---------------------------------------------------------------------------------

/// What a run measured, for the benchmark: counts, and milliseconds summed over the frames of the
/// attempt that finished.
struct RunStats {
    std::string encoder;
    std::string sound;
    int attempts = 1;
    int frames_in = 0;   // frames the decoder delivered
    int frames_out = 0;  // frames written
    double read_ms = 0, prepare_ms = 0, denoise_ms = 0, colour_ms = 0, enhance_ms = 0, write_ms = 0, mux_ms = 0;
};

/// The source's info, with the rate doubled when smooth motion doubles it (frames follow).
VideoInfo output_info(const VideoInfo& info, const EnhanceSettings& settings);

/// Throws IoError naming the source, the frames got and expected and the decoder's last error when
/// the decoder failed (an exit status, a signal not the reader's), gave nothing, or stopped more
/// than max(2, fps) frames short of the frames the info counts while it had something to say
/// (a cut file) or did not end by itself; a decoder that ended cleanly and silently read the
/// whole picture stream, which may be shorter than the file's sound.
void _check_decoded(const VideoInfo& info, const video_io::ReadReport& report);

/// One encode attempt: decodes the source, makes every frame and writes the picture stream to
/// `path` with `encoder`. The reader is closed on every exit, the writer aborted on any failure.
void _encode(const VideoInfo& info, const EnhanceSettings& settings, const std::string& engine,
             const std::filesystem::path& path, std::pair<int, int> out_size, const std::string& encoder,
             const Progress& progress, const CancelFlag* cancel, const StageFn& stage, RunStats* stats = nullptr);

/// Enhances the (trimmed) source into the MP4 `target` with the source's sound; gives the sound
/// result ("copied", "re-encoded" or ""). The run's two part files are its own (created beside
/// `target` under names no other writer uses); the result appears only complete, as the last
/// step, taking its name as `naming` says: replacing an existing `target`, or a fresh name (the
/// next " (n)" one when `target` was taken meanwhile). `written`, when given, receives the name
/// written. Throws ValueError (a plan that cannot run, before anything starts), Cancelled,
/// video_io::EncodeFailed, IoError (among them a source cut short, and a full disk with its
/// errno) and the work's errors; whatever it throws, the part files are gone and no child it
/// started runs. Runs on the caller's thread; `progress` and `stage` are called there.
std::string enhance_video(const VideoInfo& info, const EnhanceSettings& settings, const std::string& engine,
                          const std::filesystem::path& target, const Progress& progress = {},
                          const CancelFlag* cancel = nullptr, const StageFn& stage = {}, RunStats* stats = nullptr,
                          platform::Naming naming = platform::Naming::Replace,
                          std::filesystem::path* written = nullptr);

}  // namespace brisora::video
