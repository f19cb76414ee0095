// Frames out: the H.264 encoder choice, the frame writer with its stall watchdog, the sound mux, result names.
#include "video/video_io.h"

// standard library
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <random>
#include <set>

// system
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

// ours
#include "video/video_io_private.h"

namespace brisora::video_io {

namespace {

// ---- state --------------------------------------------------------------------

std::mutex _encoder_lock;
// Three caches, all guarded by _encoder_lock: the encoder list FFmpeg printed, the test result for
// each encoder, and the encoders that failed in real use. They last for the whole process unless
// _reset_encoder_choice clears them.
std::optional<std::string> _encoders_listed;
std::map<std::string, bool, std::less<>> _encoder_ok;
std::set<std::string, std::less<>> _broken;

constexpr double FINISH_SECONDS = 300.0;
/// How long an encoder that stopped reading its frames is given to end and say why.
constexpr double ENDING_SECONDS = 5.0;
constexpr double TEST_ENCODE_SECONDS = 60.0;
// The time limit grows with the file: a video of 3,145,728,000 bytes adds 600 seconds to the base
// and gets 1200.
constexpr double MUX_BASE_SECONDS = 600.0;
constexpr double MUX_BYTES_PER_SECOND = 5'242'880.0;
constexpr int PIPE_BYTES = 1 << 20;

// Atomic because a watchdog thread reads the stall limit while another thread may be changing it.
std::atomic<double> g_stall_seconds{double(_ENCODER_STALL_SECONDS)};
std::atomic<double> g_finish_seconds{FINISH_SECONDS};

// Steady time, so that a change of the system clock cannot look like a stall.
long long monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Trims white space at both ends, then keeps at most the last `keep` bytes. If the cut lands
// inside a UTF-8 character, the start moves forward past its continuation bytes (10xxxxxx), so the
// result may be up to three bytes shorter but begins on a whole character.
std::string tail_text(std::string_view text, std::size_t keep) {
    std::string clean = detail::utf8_replaced(text);
    std::size_t a = clean.find_first_not_of(" \t\r\n");
    std::size_t b = clean.find_last_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    clean = clean.substr(a, b - a + 1);
    if (clean.size() > keep) {
        std::size_t from = clean.size() - keep;
        while (from < clean.size() && (static_cast<unsigned char>(clean[from]) & 0xC0) == 0x80) ++from;
        clean = clean.substr(from);
    }
    return clean;
}

/// "-9" for a child ended by SIGKILL, else its exit code.
std::string rc_text(const child::ExitStatus& s) {
    return s.exited ? std::to_string(s.code) : "-" + std::to_string(s.signal);
}

}  // namespace

// ---- the encoder choice ----------------------------------------------------------------

std::vector<std::string> _encoder_args(std::string_view name, long long bitrate) {
    // Both branches use a 4:2:0 pixel format, which stores colour at half size in each direction.
    // FrameWriter therefore pads odd pictures to even sides.
    const std::string b = std::to_string(bitrate);
    if (name == CARD_ENCODER)
        return {"-c:v", "h264_mf", "-hw_encoding", "1", "-profile:v", "100", "-b:v", b, "-pix_fmt", "nv12"};
    return {"-c:v", std::string(SOFTWARE_ENCODER), "-profile", "high", "-coder", "cabac", "-b:v", b, "-pix_fmt", "yuv420p"};
}

// Allows 0.2 bits per pixel, held between 2 and 80 Mbit/s. 1920x1080 at 30 fps gives 12,441,600;
// 640x360 at 25 fps would give 1,152,000 and is raised to 2,000,000; 3840x2160 at 60 fps would
// give 99,532,800 and is cut to 80,000,000.
long long target_bitrate(int width, int height, double fps) {
    double bits = double(width) * double(height) * fps * 0.2;
    // Written as a negated comparison because any comparison with NaN is false, so the negation
    // catches it.
    if (!(bits >= 2'000'000.0)) bits = 2'000'000.0;  // NaN too
    return (long long)std::min(bits, 80'000'000.0);
}

std::vector<Array> _probe_frames(int w, int h, int n) {
    // The fixed seed makes each test encode start from the same pictures. The noise is drawn once
    // and shared by all the frames; only the gradients move.
    std::mt19937 generator(20261103u);
    std::normal_distribution<double> normal(0.0, 2.0);
    std::vector<double> noise(std::size_t(w) * std::size_t(h) * 3);
    for (double& v : noise) v = normal(generator);
    std::vector<Array> frames;
    for (int i = 0; i < n; ++i) {
        Array frame = Array::uninit(h, w, 3, DType::U8);
        std::uint8_t* p = frame.data<std::uint8_t>();
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const std::size_t at = (std::size_t(y) * w + x) * 3;
                // Red shifts by 4 pixels per frame, green stands still and blue shifts by 6 along
                // the diagonal, so frames that come back wrong, shifted or in another order differ
                // from what was sent.
                const double rgb[3] = {double((x + 4 * i) % w) * 255.0 / w, double(y) * 255.0 / h,
                                       double((x + y + 6 * i) % (w + h)) * 255.0 / (w + h)};
                for (int c = 0; c < 3; ++c)
                    p[at + c] = std::uint8_t(std::clamp(rgb[c] + noise[at + c], 0.0, 255.0));
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// Reads both arrays as 8-bit values, so callers must pass U8 pictures. 65025 is 255 squared: a
// mean squared error of 65.025 gives 10 * log10(1000) = 30 dB. Identical pictures would divide by
// zero and are given 99 instead.
double _psnr(const Array& a, const Array& b) {
    if (!a.same_shape(b)) throw ValueError("pictures of different shapes");
    const std::uint8_t* pa = a.data<std::uint8_t>();
    const std::uint8_t* pb = b.data<std::uint8_t>();
    double sum = 0.0;
    for (std::size_t i = 0; i < a.value_count(); ++i) {
        const float d = float(pa[i]) - float(pb[i]);
        sum += double(d * d);
    }
    const double mse = a.value_count() ? sum / double(a.value_count()) : 0.0;
    if (mse == 0.0) return 99.0;
    return 10.0 * std::log10(65025.0 / mse);
}

// Encodes known pictures, decodes them with the module's own reader and compares them, because an
// encoder can exit with success and still write a wrong picture. Failures of the encoder return
// false; only a temporary file that cannot be created throws, as that says nothing about the
// encoder.
bool _test_encode(std::string_view name) {
    const auto& log = detail::log();
    const std::vector<Array> frames = _probe_frames();
    const char* env = std::getenv("TMPDIR");
    std::string path = std::string(env && *env ? env : "/tmp") + "/brisora_probe_XXXXXX.mp4";
    // mkstemps fills in the X's within path itself; the 4 is the length of ".mp4", which must stay
    // at the end. The descriptor is not needed, since FFmpeg opens the file by name and -y lets it
    // overwrite.
    int fd = ::mkstemps(path.data(), 4);
    if (fd < 0) throw IoError("cannot create a test file in the temporary folder: " + std::string(std::strerror(errno)), errno);
    ::close(fd);
    // Declared before the try block, so the test file is removed on each way out of the function.
    struct Remove {
        std::string path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{path};

    const std::string encoder(name);
    try {
        std::string input;
        input.reserve(frames.size() * frames.front().byte_size());
        for (const Array& f : frames) input.append(reinterpret_cast<const char*>(f.bytes()), f.byte_size());
        std::vector<std::string> argv = detail::command({"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo",
                                                         "-pix_fmt", "rgb24", "-s",
                                                         std::to_string(frames.front().width()) + "x" +
                                                             std::to_string(frames.front().height()),
                                                         "-r", "24", "-i", "pipe:0"});
        for (auto& a : _encoder_args(name, 2'000'000)) argv.push_back(a);
        argv.push_back(path);
        child::Options options;
        options.err = child::Stdio::Pipe;
        auto result = child::run(argv, options, TEST_ENCODE_SECONDS, input);
        if (!result.status.ok()) {
            log.info("encoder %s: test encode failed", encoder.c_str());
            return false;
        }
        std::vector<Array> back;
        if (auto info = probe(path)) back = read_frames(*info);
        // One missing frame is accepted, two are not. A failed probe leaves back empty and ends
        // here as well.
        if (back.size() + 1 < frames.size()) {
            log.info("encoder %s: %d of %d frames came back", encoder.c_str(), int(back.size()), int(frames.size()));
            return false;
        }
        double worst = 99.0;
        // The worst frame decides, so one bad picture is not hidden by the average of good ones. A
        // frame of the wrong size counts as 0 dB.
        for (std::size_t i = 0; i < std::min(back.size(), frames.size()); ++i)
            worst = std::min(worst, back[i].same_shape(frames[i]) ? _psnr(frames[i], back[i]) : 0.0);
        if (worst < _PROBE_MIN_PSNR) {
            log.warning("encoder %s encodes, but not what it was given (%.1f dB)", encoder.c_str(), worst);
            return false;
        }
        return true;
    } catch (const Error& e) {
        log.exception(logging::Level::Error, "encoder " + encoder + ": test encode did not run", e);
        return false;
    }
}

// The lock is held through the listing and the test encode, so callers arriving together wait for
// one test and share its result. The first call that considers the card encoder can therefore take
// long.
std::string pick_encoder(bool use_gpu) {
    std::lock_guard lock(_encoder_lock);
    if (!_encoders_listed) {
        // A listing that fails is remembered too and is not tried again until the caches are
        // reset.
        try {
            child::Options options;
            options.out = child::Stdio::Pipe;
            auto r = child::run(detail::command({"-hide_banner", "-loglevel", "error", "-encoders"}), options, 30.0);
            _encoders_listed = detail::utf8_replaced(r.out);
        } catch (const Error&) {
            _encoders_listed = "";
        }
    }
    const std::string software(SOFTWARE_ENCODER);
    // _broken is looked at before the test result, so an encoder that passed its test but was
    // later marked broken is not chosen again. The spaces around the name make the search match a
    // whole word in the list, not part of a longer name.
    if (!use_gpu || _broken.count(CARD_ENCODER) ||
        _encoders_listed->find(" " + std::string(CARD_ENCODER) + " ") == std::string::npos)
        return software;
    auto it = _encoder_ok.find(CARD_ENCODER);
    if (it == _encoder_ok.end()) {
        // If this throws, nothing is stored, and the next call runs the test again.
        const bool ok = _test_encode(CARD_ENCODER);  // a file that cannot be made passes its error on
        it = _encoder_ok.emplace(std::string(CARD_ENCODER), ok).first;
        detail::log().info("encoder h264_mf: %s", ok ? "usable" : "not usable");
    }
    return it->second ? std::string(CARD_ENCODER) : software;
}

void mark_broken(std::string_view name) {
    std::lock_guard lock(_encoder_lock);
    _broken.emplace(name);
}

void _reset_encoder_choice() {
    std::lock_guard lock(_encoder_lock);
    _encoders_listed.reset();
    _encoder_ok.clear();
    _broken.clear();
}

// ---- the frame writer ---------------------------------------------------------------------

void _set_encoder_limits(double stall_seconds, double finish_seconds) {
    g_stall_seconds = stall_seconds > 0 ? stall_seconds : double(_ENCODER_STALL_SECONDS);
    g_finish_seconds = finish_seconds > 0 ? finish_seconds : FINISH_SECONDS;
}

// These options only label the stream as BT.709, once for the container and once, through the
// bitstream filter, in the H.264 headers. The pixels are converted by the scale filter in
// FrameWriter, so the two must be changed together.
std::vector<std::string> _encode_output_args(const std::string& encoder, int width, int height, double fps) {
    std::vector<std::string> args = _encoder_args(encoder, target_bitrate(width, height, fps));
    for (const char* a : {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-bsf:v",
                          "h264_metadata=colour_primaries=1:transfer_characteristics=1:matrix_coefficients=1:"
                          "video_full_range_flag=0"})
        args.push_back(a);
    return args;
}

FrameWriter::FrameWriter(const std::filesystem::path& path, int width, int height, const std::string& rate,
                         double fps, const std::string& encoder)
    : _encoder(encoder) {
    // Input options must stand before -i. The padding rounds odd sides up, 1279x719 to 1280x720,
    // as 4:2:0 video needs even ones, and the scale filter turns RGB into limited range BT.709.
    _args = detail::command({"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                             std::to_string(width) + "x" + std::to_string(height), "-r", rate, "-i", "pipe:0", "-an",
                             "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2,scale=out_color_matrix=bt709:out_range=tv"});
    for (auto& a : _encode_output_args(encoder, width, height, fps)) _args.push_back(a);
    _args.push_back("-f");
    _args.push_back("mp4");
    _args.push_back(detail::absolute(path.string()));

    child::Options options;
    options.in = child::Stdio::Pipe;
    // A file rather than a pipe, since nothing reads the messages during the encode and a full
    // pipe would block the encoder.
    options.err = child::Stdio::TempFile;
    options.pipe_size = PIPE_BYTES;
    _proc = std::make_unique<child::Child>(_args, options);
    // Started last, because the thread uses _proc as soon as it runs. It holds a pointer to this
    // object, so the writer must stay where it is until the thread is joined.
    _watchdog = std::thread([this] {
        use_thread_signal_stack();
        _watch();
    });
}

FrameWriter::~FrameWriter() {
    // A writer dropped without close() is treated as abandoned: the encoder is killed and its
    // output is not to be used.
    if (!_finished) close(true);
    if (_watchdog.joinable()) _watchdog.join();
}

void FrameWriter::_watch() {
    pthread_setname_np(pthread_self(), "video-enc-wdog");
    try {
        std::unique_lock lock(_closed_mutex);
        while (!_closed) {
            // The wait releases the mutex, so close() can set _closed meanwhile. Waking early does
            // no harm, as the conditions are checked afresh each round.
            _closed_cv.wait_for(lock, std::chrono::seconds(1));
            if (_closed) return;
            const long long busy = _busy_since_ns.load();
            const double limit = g_stall_seconds.load();
            // A negative value means no write is under way. The limit applies to one write that
            // hangs, not to the time a caller takes between frames, so slow processing upstream is
            // not taken for a stall.
            if (busy < 0 || double(monotonic_ns() - busy) / 1e9 <= limit) continue;
            detail::log().error("video encoder took no frame for %d s - killing it", int(limit));
            // Both flags are set before the kill. The write that then fails sees them and throws
            // at once instead of waiting for the encoder's last words.
            _stalled = true;
            _stop_writes = true;
            _proc->kill();
            return;
        }
    } catch (const std::exception& e) {
        detail::log().exception(logging::Level::Error, "video encoder watchdog failed", e);
    }
}

// Raw video has no frame marks, so each frame must hold exactly width x height x 3 bytes; any
// other length would shift all pictures after it. Blocks while the pipe is full, under the eye of
// the watchdog.
void FrameWriter::write(const Array& frame) {
    const std::string failed = "the video encoder stopped (" + _encoder + ")";
    if (_finished || _stop_writes) throw EncodeFailed(failed);
    _busy_since_ns = monotonic_ns();
    try {
        // Straight from the frame's own contiguous buffer; a stall or an interrupt ends a write
        // that waits.
        _proc->write_in(frame.bytes(), frame.byte_size(), &_stop_writes);
    } catch (const IoError&) {
        // Cleared before the wait below, so the watchdog does not count that time as part of the
        // write.
        _busy_since_ns = -1;
        // The encoder stopped reading: it is ending, and its words say whether the disk is full.
        // A write given up on a stall or an interrupt waits for nothing: the encoder is stuck.
        if (!_stalled && !_stop_writes && _proc->wait(ENDING_SECONDS)) _disk_error = detail::disk_full_errno(_proc->err_text());
        std::throw_with_nested(EncodeFailed(failed));  // the pipe's error stays as the cause
    }
    _busy_since_ns = -1;
}

// Returns true only if the encoder ended by itself with success and never stalled. With abort it
// kills the encoder and returns false, as does a second call.
bool FrameWriter::close(bool abort) {
    if (_finished) return false;
    {
        // Set under the mutex so that the watchdog cannot miss it between its check and its wait.
        // The thread must be joined before _proc is reset further down, because it may call kill()
        // on it.
        std::lock_guard lock(_closed_mutex);
        _closed = true;
    }
    _closed_cv.notify_all();
    if (_watchdog.joinable()) _watchdog.join();
    _finished = true;
    if (abort) {
        _proc->kill();
        _proc.reset();
        return false;
    }
    // The end of input tells FFmpeg that no more frames follow; only then does it flush the
    // encoder and complete the MP4 file.
    _proc->close_in();
    bool ended = false;
    try {
        ended = _proc->wait(g_finish_seconds.load());
    } catch (const Error&) {
    }
    // An encoder that overran its time and a wait that failed are handled alike. Setting _stalled
    // makes the result false whatever the exit status says.
    if (!ended) {
        _stalled = true;
        _proc->kill();
    }
    const child::ExitStatus status = _proc->status();
    const bool ok = status.ok() && !_stalled;
    if (!ok) {
        // The messages belong to the child and must be read before the reset below.
        const std::string errors = _proc->err_text();
        _disk_error = detail::disk_full_errno(errors);
        detail::log().error("video encode failed (%s, rc=%s): %s", _encoder.c_str(), rc_text(status).c_str(),
                            tail_text(errors, 500).c_str());
    }
    _proc.reset();
    return ok;
}

// ---- the sound mux -------------------------------------------------------------------------

namespace {

/// One FFmpeg run of the mux; false when it cannot start, overruns or exits non-zero. Throws
/// IoError when it stopped on a full disk: no other attempt could do better.
bool mux_run(const std::vector<std::string>& args, const std::filesystem::path& video_path,
             const std::filesystem::path& out_path, std::optional<double> timeout) {
    double limit;
    // A timeout of 0 counts as not given. If the size cannot be read, the base time alone applies.
    if (timeout && *timeout != 0) {
        limit = *timeout;
    } else {
        std::error_code ec;
        auto bytes = std::filesystem::file_size(video_path, ec);
        limit = MUX_BASE_SECONDS + (ec ? 0.0 : double(bytes) / MUX_BYTES_PER_SECOND);
    }
    try {
        std::vector<std::string> argv = detail::command({"-y", "-hide_banner", "-loglevel", "error", "-nostdin"});
        argv.insert(argv.end(), args.begin(), args.end());
        child::Options options;
        options.err = child::Stdio::Pipe;
        const child::RunResult result = child::run(argv, options, limit);
        if (result.status.ok()) return true;
        if (const int err = detail::disk_full_errno(result.err)) detail::throw_write_error(out_path, err);
        return false;
    } catch (const Error& e) {
        // The disk error raised inside the try above passes through here too. ENOSPC and EDQUOT go
        // on to the caller; other errors become false, so that mux_audio can try its next way.
        if (const auto* io = dynamic_cast<const IoError*>(&e); io && (io->errno_value == ENOSPC || io->errno_value == EDQUOT))
            throw;
        detail::log().exception(logging::Level::Error, "mux did not run", e);
        return false;
    }
}

}  // namespace

// Tries to copy the sound, then to re-encode it, then writes the video without sound. Returns
// "copied", "re-encoded" or "" for a silent result, and throws EncodeFailed if even the silent one
// fails. Each run overwrites what an earlier attempt left at out_path.
std::string mux_audio(const std::filesystem::path& video_path, const VideoInfo& info,
                      const std::filesystem::path& out_path, std::optional<double> timeout) {
    const std::string video = detail::absolute(video_path.string());
    const std::string out = detail::absolute(out_path.string());
    if (!info.audio_codec.empty()) {
        // Position decides meaning: -ss and -t placed before the second -i apply to the source
        // file, from which the sound is taken, and bring it into line with the encoded frames. The
        // later -t limits the output.
        std::vector<std::string> common = {"-i", video};
        if (info.start > 0) {
            common.push_back("-ss");
            common.push_back(detail::fixed(info.start, 6));
        }
        if (info.cut) {
            common.push_back("-t");
            common.push_back(detail::fixed(info.duration, 6));
        }
        for (const std::string& a : {std::string("-i"), detail::absolute(info.path), std::string("-map"),
                                     std::string("0:v:0"), std::string("-map"), std::string("1:a:0?"),
                                     std::string("-c:v"), std::string("copy"), std::string("-t"),
                                     detail::fixed(info.duration, 3), std::string("-movflags"),
                                     std::string("+faststart"), std::string("-f"), std::string("mp4")})
            common.push_back(a);

        std::vector<std::string> reencode = {"-c:a", "aac", "-b:a", info.audio_channels <= 2 ? "192k" : "384k"};
        if (info.audio_channels > _MAX_CHANNELS) {
            reencode.push_back("-ac");
            reencode.push_back(std::to_string(_MAX_CHANNELS));
        }
        // Copying needs both a codec that MP4 can carry and a channel count within the limit,
        // since a copy cannot mix channels down.
        const bool may_copy = std::find(_MP4_SAFE_AUDIO.begin(), _MP4_SAFE_AUDIO.end(), info.audio_codec) !=
                                  _MP4_SAFE_AUDIO.end() &&
                              info.audio_channels <= _MAX_CHANNELS;
        std::vector<std::pair<std::string, std::vector<std::string>>> attempts;
        if (may_copy) attempts.push_back({"copied", {"-c:a", "copy"}});
        attempts.push_back({"re-encoded", reencode});
        for (const auto& [label, sound] : attempts) {
            std::vector<std::string> args = common;
            args.insert(args.end(), sound.begin(), sound.end());
            args.push_back(out);
            std::error_code ec;
            // On an error file_size returns the largest value, not 0, so the size check alone
            // would pass; ec has to be tested after it.
            if (mux_run(args, video_path, out_path, timeout) && std::filesystem::file_size(out, ec) > 0 && !ec)
                return label;
        }
        detail::log().warning("sound could not be carried into %s; the video stays silent",
                              out_path.filename().string().c_str());
    }
    if (!mux_run({"-i", video, "-map", "0:v:0", "-c:v", "copy", "-movflags", "+faststart", "-f", "mp4", out},
                 video_path, out_path, timeout))
        throw EncodeFailed("the video could not be finished");
    return "";
}

// ---- result names ------------------------------------------------------------------------------

std::filesystem::path output_path(const std::filesystem::path& source, const std::filesystem::path& folder,
                                  const std::string& suffix) {
    // Only the last extension goes: "a.tar.gz" becomes "a.tar". Leading dots do not count as the
    // start of one, so ".clip" keeps its name, and so does a name made of dots alone.
    std::string name = source.filename().string();
    const std::size_t first = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    if (first != std::string::npos && dot != std::string::npos && dot > first) name.erase(dot);
    const std::string stem = name + suffix;
    const std::string ext(OUTPUT_EXTENSION);
    auto taken = [](const std::filesystem::path& p) {
        std::error_code ec;
        // symlink_status does not follow links, so a link whose target is gone still counts as
        // taken and is not written through.
        return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    };
    std::filesystem::path candidate = folder / (stem + ext);
    // Numbering starts at 2, so the second result is named "stem (2)". The name is only looked up,
    // not reserved: two calls before either file is created give the same path.
    for (int n = 2; taken(candidate); ++n) candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    return candidate;
}

}  // namespace brisora::video_io
