// Video files through FFmpeg child processes: file types, the probe, frames in and out, the sound mux.
#pragma once

// standard library
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// ours
#include "engine/core.h"
#include "platform/child_process.h"

namespace brisora::video_io {

// ---- constants ----------------------------------------------------------

/// The video file extensions, lower case with their point, in the order file pickers list them.
inline constexpr std::array<std::string_view, 14> EXTENSIONS = {
    ".mp4", ".mov", ".m4v", ".avi", ".mkv", ".wmv", ".mpg",
    ".mpeg", ".mts", ".m2ts", ".3gp", ".webm", ".vob", ".dv"};

/// The extension of every result video.
inline constexpr std::string_view OUTPUT_EXTENSION = ".mp4";
/// Sound codecs an MP4 carries unchanged.
inline constexpr std::array<std::string_view, 2> _MP4_SAFE_AUDIO = {"aac", "mp3"};
/// The most sound channels a result keeps (more are mixed down to this).
inline constexpr int _MAX_CHANNELS = 6;
/// A frame write blocked longer than this kills the encoder.
inline constexpr int _ENCODER_STALL_SECONDS = 30;
/// The lowest PSNR (dB) a test-encoded frame may come back with.
inline constexpr double _PROBE_MIN_PSNR = 27.0;
/// Time limit of the stream listing, in seconds.
inline constexpr double _LISTING_SECONDS = 30.0;

/// Encoding or finishing a video failed; carries only its message.
class EncodeFailed : public Error {
public:
    using Error::Error;
};

// ---- the FFmpeg executable ------------------------------------------------

/// FFMPEG: "assets/ffmpeg" beside the executable, or the file set by `set_ffmpeg`. Thread-safe.
std::filesystem::path ffmpeg();
/// Points every later child at another executable (tests use stand-in scripts); an empty
/// path restores the default. Call it before other threads start video work.
void set_ffmpeg(const std::filesystem::path& file);
/// True when `ffmpeg()` names an existing file.
bool available();

// ---- file types -----------------------------------------------------------

/// True when the name's extension (from its last point; ".mp4" alone has none), in lower case,
/// is one of EXTENSIONS. Looks at the name only; never fails.
bool is_video(const std::filesystem::path& path);

// ---- the probe --------------------------------------------------------------

/// What the program knows of a video: an immutable value, changed by copying.
/// Width and height are as shown (after the pixel-aspect stretch and a quarter-turn rotation).
struct VideoInfo {
    std::string path;
    int width = 0;
    int height = 0;
    double fps = 25.0;
    double duration = 0.0;              // seconds; for a trimmed part, the part's length
    std::string audio_codec;            // "" when the file has no sound, "unknown" when unnamed
    int audio_channels = 0;
    std::optional<std::string> hdr;     // "pq", "hlg" or none
    std::optional<std::string> field_order;  // "tff", "bff" or none
    std::optional<long long> bitrate;   // bits per second of the whole file
    double start = 0.0;                 // seconds into the file where the part begins
    bool cut = false;                   // a trimmed part
    bool stretch = false;               // non-square pixels scaled to width × height when decoding

    /// max(1, duration × fps rounded, halves to even).
    int frames() const;
    std::pair<int, int> size() const { return {width, height}; }
    /// The frame rate as FFmpeg takes it: "30000/1001" and its kin, else decimals without trailing zeros.
    std::string rate() const;

    bool operator==(const VideoInfo&) const = default;
};

/// A stretch to keep: start seconds, end seconds or none for the end of the video.
using Trim = std::pair<double, std::optional<double>>;

/// The facts of the video at `path`, or none when it holds no video the program can work with.
/// The first probe of a file version runs FFmpeg (up to 30 s, without holding the cache lock);
/// later ones answer from the cache, none included. Never throws or logs. Any thread.
std::optional<VideoInfo> probe(const std::filesystem::path& path);

/// The record of a part of the video: start clamped to leave at least one frame, `cut` set.
/// No trim gives `info` unchanged.
VideoInfo trimmed(const VideoInfo& info, const std::optional<Trim>& trim);

/// FFmpeg's stream listing of `path` (its error stream, bad UTF-8 replaced), or "" when FFmpeg
/// cannot start or runs past `timeout` seconds.
std::string _listing(const std::filesystem::path& path, double timeout = _LISTING_SECONDS);

/// Reads a listing into a record; none without a duration, a video stream or a size.
/// Each value comes only from its own line: streams from "Stream #" lines, the duration and
/// bit rate from the "Duration:" line, the rotation from the video stream's side data.
std::optional<VideoInfo> _parse(const std::string& path, std::string_view listing);


// ---- frames in: filter chains and the frame reader ----------------------------------

/// A part of the picture as shown: left, top, width, height.
struct Crop {
    int x = 0, y = 0, w = 0, h = 0;
};
/// A frame size: width, height.
using Size = std::pair<int, int>;

/// The filter text that turns each HDR kind into BT.709 SDR.
inline constexpr std::string_view _HDR_CHAIN_HLG = "zscale=t=bt709:m=bt709:p=bt709:r=tv:npl=203,format=gbrp";
inline constexpr std::string_view _HDR_CHAIN_PQ =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,format=gbrp";
/// The chain of an HDR kind ("pq", "hlg"); empty for any other.
std::string_view _HDR_CHAINS(std::string_view hdr);

/// The decode filter chain: deinterlace, HDR to SDR, square pixels, constant rate, crop, scale
/// (bicubic when `sharp`, else area).
std::string _filters(const VideoInfo& info, std::optional<Size> size = std::nullopt,
                     std::optional<Crop> crop = std::nullopt, bool sharp = false);

/// What a reader's sequence came to; complete once the sequence is exhausted (`ended`).
/// A decoder that fails on its own (a cut-short or damaged file) still ends the sequence quietly;
/// callers that must not save a short video compare `frames` with what they expected and look
/// at `clean_exit`, which FFmpeg keeps even on a file cut in half (it exits 0 after the frames
/// it found). `last_error` is then the best words for the user's log.
struct ReadReport {
    int frames = 0;            // frames delivered whole
    int asked = 0;             // the frame limit given to FFmpeg, or 0 when it decodes to the end
    bool ended = false;        // the sequence ran out (not closed early)
    bool clean_exit = false;   // the decoder ended by itself with status 0
    bool killed = false;       // the decoder was killed by the reader (closed early, or hung at the end)
    int exit_code = -1;        // its exit code when it exited, else -1
    int signal = 0;            // the signal that ended it, else 0
    std::string last_error;    // the last non-empty line of its error stream ("" when none)
};

/// The frames of a video (or of a run of its frames) from one FFmpeg decode child, in order.
/// Frames are Arrays of height × width × 3 bytes (RGB, U8). The child starts in the constructor
/// and is killed and reaped by `close` or the destructor, which also drop its error file.
/// Used by one thread at a time; any number of readers may run at once.
class FrameReader {
public:
    /// `start` is a frame number of the video or part; `count` none or 0: no limit of its own.
    /// Throws IoError when the child or its error file cannot be made.
    explicit FrameReader(const VideoInfo& info, int start = 0, std::optional<int> count = std::nullopt,
                         std::optional<Size> size = std::nullopt, std::optional<Crop> crop = std::nullopt);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    /// The next frame in a buffer of its own, or none once the sequence is exhausted
    /// (an incomplete last frame is dropped). Throws IoError only on a read error of the pipe.
    std::optional<Array> next();
    /// The next frame read straight into `frame`, whose buffer is reused when it is already
    /// height × width × 3 U8 (the caller makes sure no one else holds it); false at the end.
    bool next(Array& frame);
    /// Kills the child when it still runs, reaps it, closes the pipe and the error file. Idempotent.
    void close();
    /// Kills the decoder so a `next` waiting on its pipe on another thread returns at once (the
    /// sequence then ends); the reading thread still calls `close`. Any thread.
    void interrupt();
    /// The end-of-sequence report; final once `next` returned none/false (or after `close`).
    const ReadReport& report() const { return _report; }
    /// The decode command line (FFMPEG first).
    const std::vector<std::string>& args() const { return _args; }

    const VideoInfo info;
    const int width;
    const int height;

private:
    void _finish();

    std::vector<std::string> _args;
    std::mutex _proc_mutex;  // guards dropping the child against `interrupt`
    std::unique_ptr<child::Child> _proc;
    ReadReport _report;
};

/// Every frame of one reader with these arguments, read to its end; the reader is closed.
std::vector<Array> read_frames(const VideoInfo& info, int start = 0, std::optional<int> count = std::nullopt,
                               std::optional<Size> size = std::nullopt, std::optional<Crop> crop = std::nullopt);
/// Frames index − radius .. index + radius, mirrored at the ends, read in one pass.
/// Throws IoError "no frame N in PATH" when nothing came.
std::vector<Array> frame_window(const VideoInfo& info, int index, int radius = 2);
/// The frame position j stands for in a video of n frames mirrored at both ends.
int mirror(int j, int n);
/// The frame a video is shown and measured by: a third of the way in.
int preview_index(const VideoInfo& info);
/// The preview frame of the video at `path`, fitting within `edge` pixels (never enlarged);
/// none for a file that is no readable video or gives no frame.
std::optional<Array> thumbnail(const std::filesystem::path& path, int edge);

// ---- the H.264 encoder ------------------------------------------------------------------

/// The software encoder (libx264 here, the software role of the encoder choice).
inline constexpr std::string_view SOFTWARE_ENCODER = "libx264";
/// The graphics card's encoder of Windows; never listed by FFmpeg on Linux.
inline constexpr std::string_view CARD_ENCODER = "h264_mf";

/// The FFmpeg output arguments of encoder `name` at `bitrate` bits a second.
std::vector<std::string> _encoder_args(std::string_view name, long long bitrate);
/// width × height × fps × 0.2, held within 2,000,000 .. 80,000,000 bits a second.
long long target_bitrate(int width, int height, double fps);
/// n synthetic test frames of w × h: moving ramps plus fixed seeded noise.
std::vector<Array> _probe_frames(int w = 320, int h = 240, int n = 24);
/// Peak signal-to-noise ratio in dB of two 8-bit pictures of one shape; 99.0 when equal.
double _psnr(const Array& a, const Array& b);
/// Whether `name` encodes here and its file decodes back close to what went in.
bool _test_encode(std::string_view name);
/// The encoder to use: the card's only when asked, listed, not broken and tested good.
/// Lists the encoders once per program run; callers wait for one another. Worker threads only.
std::string pick_encoder(bool use_gpu = true);
/// Marks an encoder unusable for the rest of the run.
void mark_broken(std::string_view name);
/// Forgets the listing, test results and broken marks. For tests.
void _reset_encoder_choice();

// ---- frames out: the writer, the sound mux and result names ------------------------------

/// Feeds frames (height × width × 3 RGB U8) to an FFmpeg H.264 encoder writing an MP4.
/// A watchdog thread ("video-enc-wdog") kills an encoder that takes no frame for
/// `_ENCODER_STALL_SECONDS`; it is joined by `close` and the destructor. One thread writes.
class FrameWriter {
public:
    /// Starts the encoder and the watchdog. Throws IoError when the child cannot start.
    FrameWriter(const std::filesystem::path& path, int width, int height, const std::string& rate, double fps,
                const std::string& encoder);
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    /// Sends one frame from its own buffer. Throws EncodeFailed("the video encoder stopped (ENCODER)")
    /// when the encoder no longer takes input.
    void write(const Array& frame);
    /// True when the file was written whole. With `abort`, kills the encoder and returns false.
    /// After a first close, later calls return false and do nothing.
    bool close(bool abort = false);
    /// Makes a `write` under way on another thread give up within 0.2 s, and every later one fail
    /// (EncodeFailed); the writing thread then closes with `abort`. Any thread.
    void interrupt() { _stop_writes = true; }
    bool stalled() const { return _stalled.load(); }
    /// ENOSPC or EDQUOT when the encoder stopped on a full disk or quota (known once `write`
    /// failed or `close` returned false), else 0.
    int disk_error() const { return _disk_error; }
    const std::string& encoder() const { return _encoder; }
    const std::vector<std::string>& args() const { return _args; }

private:
    void _watch();

    std::string _encoder;
    std::vector<std::string> _args;
    std::unique_ptr<child::Child> _proc;
    std::atomic<bool> _stalled{false};
    std::atomic<bool> _stop_writes{false};      // set with a stall or by `interrupt`: writes give up
    std::atomic<long long> _busy_since_ns{-1};  // monotonic clock of the write under way, -1 between writes
    std::mutex _closed_mutex;
    std::condition_variable _closed_cv;
    bool _closed = false;
    bool _finished = false;
    int _disk_error = 0;
    std::thread _watchdog;
};

// ---- frames on threads of their own: decoding ahead, encoding behind ----------------------

/// How many frames of `frame_bytes` each wait between a video's threads: as many as fit in
/// 64 MiB, at least 2 and at most 6 (a 1080p frame is 6 MiB, a 4K one 24 MiB).
int queue_frames(std::size_t frame_bytes);

/// A bounded queue of frames from one thread to another. Frames are moved in and out, never
/// copied. Thread-safe.
class FrameQueue {
public:
    explicit FrameQueue(int depth);
    /// Waits for room, then queues the frame; false (the frame dropped) once the queue is stopped.
    bool push(Array frame);
    /// Waits for a frame; none once the queue is finished and empty, or stopped.
    std::optional<Array> pop();
    /// No more frames will come: `pop` hands out what waits, then none.
    void finish();
    /// Both ends give up now: what waits is dropped, `push` returns false, `pop` none.
    void stop();

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Array> _frames;
    const std::size_t _depth;
    bool _finished = false, _stopped = false;
};

/// The frames of a reader, decoded ahead on a thread of its own ("video-readahead") into a
/// queue of `queue_frames` frames, so the caller never waits on the decoder's pipe while a frame
/// is ready. One thread takes the frames; `close` (or the destructor) stops the thread and the
/// decoder, joins the thread and closes the reader.
class ReadAhead {
public:
    /// Takes over an open reader and starts the thread.
    explicit ReadAhead(std::unique_ptr<FrameReader> reader);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    /// The next frame in a buffer of its own, or none once the sequence is exhausted. Rethrows
    /// the reader's IoError (a read error of the pipe) once the frames before it are taken.
    std::optional<Array> next();
    /// Idempotent.
    void close();
    /// The reader's end report: final once `next` returned none (or after `close`).
    const ReadReport& report() const { return _reader->report(); }
    const FrameReader& reader() const { return *_reader; }

private:
    std::unique_ptr<FrameReader> _reader;
    FrameQueue _queue;
    std::exception_ptr _error;  // written by the thread before it finishes the queue
    std::thread _thread;
};

/// Frames fed to a writer's encoder by a thread of their own ("video-writebhd") from a queue
/// of `queue_frames` frames, so the caller waits on the encoder only when that queue is full.
/// The writer must outlive this. One thread calls `write` and `close`.
class WriteBehind {
public:
    /// Starts the thread for frames of width × height.
    WriteBehind(FrameWriter& writer, int width, int height);
    /// Closes with `abort` when not closed yet.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    /// Queues one frame, height × width × 3 RGB U8 (its buffer is shared, not copied: nobody may
    /// change its pixels afterwards). Throws the writer's EncodeFailed once a write on the
    /// thread failed, or after `close`.
    void write(Array frame);
    /// Without `abort`: waits until every queued frame is written, then closes the writer; true
    /// when the file was written whole; rethrows a write's EncodeFailed (the writer aborted).
    /// With `abort`: drops what waits, stops the write under way, kills the encoder; false,
    /// never throws. After a first close, later calls return false and do nothing.
    bool close(bool abort = false);

private:
    void _join();

    FrameWriter& _writer;
    FrameQueue _queue;
    std::exception_ptr _error;  // written by the thread before it stops the queue
    bool _closed = false;
    std::thread _thread;
};

/// The encode's output arguments after its filter: `_encoder_args` at `target_bitrate`, the BT.709
/// colour tags, and the bitstream filter that writes them into the H.264 stream (limited range).
std::vector<std::string> _encode_output_args(const std::string& encoder, int width, int height, double fps);

/// Shortens the stall and finish limits (seconds; 0 restores 30 and 300). For tests.
void _set_encoder_limits(double stall_seconds, double finish_seconds);

/// Muxes the video-only file with the source's sound into `out_path`: "copied", "re-encoded", or
/// "" (no sound, or every sound attempt failed and the video is finished silent). Throws
/// EncodeFailed("the video could not be finished") when not even the silent finish worked, and
/// IoError with ENOSPC or EDQUOT (no further attempt) when FFmpeg met a full disk or quota.
/// `timeout` per FFmpeg run in seconds (none or 0: 600 s plus 1 s per 5 MiB of the video).
std::string mux_audio(const std::filesystem::path& video_path, const VideoInfo& info,
                      const std::filesystem::path& out_path, std::optional<double> timeout = std::nullopt);

/// A free name in `folder` for the result of `source`: "clip_brisora.mp4", then " (2)" and on.
/// An existing folder counts as taken.
std::filesystem::path output_path(const std::filesystem::path& source, const std::filesystem::path& folder,
                                  const std::string& suffix = "_brisora");

}  // namespace brisora::video_io
