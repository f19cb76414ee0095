// The video enhancement run: one source video, frame by frame, into an H.264 MP4 with its sound,
// through two part files, with the software encoder taking over when the card's encoder fails.
#include "engine/video.h"

// standard library
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

// system
#include <unistd.h>

// ours
#include "engine/session.h"
#include "foundation/logging_setup.h"

namespace brisora::video {
namespace {

const logging::Logger LOG("engine.video");

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

/// A full disk is no encoder's fault: it gets the system's words and errno, as a photo's save does.
void throw_if_disk_full(const video_io::FrameWriter& writer, const std::filesystem::path& path) {
    if (const int err = writer.disk_error())
        throw IoError("cannot write '" + path.string() + "': " + std::strerror(err), err);
}

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double since(double start_ms) { return now_ms() - start_ms; }

}  // namespace

VideoInfo output_info(const VideoInfo& info, const EnhanceSettings& settings) {
    if (!settings.smooth || !(info.fps < SMOOTH_DOUBLE_BELOW)) return info;
    VideoInfo out = info;
    out.fps = info.fps * 2.0;
    return out;
}

void _check_decoded(const VideoInfo& info, const video_io::ReadReport& report) {
    const int expected = info.frames();
    const int slack = std::max(2, int(round_half_even(info.fps)));
    const bool failed = report.exit_code > 0 || (report.signal != 0 && !report.killed);
    if (!failed && report.frames > 0 && report.frames >= expected - slack) return;
    // The expected count follows the container, whose length is its longest stream: sound that
    // outlasts the picture leaves the decoder short of it. A file cut short makes the demuxer
    // complain ("partial file", "File ended prematurely"); a picture stream that simply ends does not.
    if (report.frames > 0 && report.clean_exit && report.last_error.empty()) {
        LOG.info("'%s': the picture ends after %d of %d frames; the rest of the file is other streams",
                 info.path.c_str(), report.frames, expected);
        return;
    }
    std::string text = "'" + info.path + "' could not be read to its end: " + std::to_string(report.frames) + " of " +
                       std::to_string(expected) + " frames";
    if (!report.last_error.empty()) text += " (" + report.last_error + ")";
    throw IoError(text);
}

void _encode(const VideoInfo& info, const EnhanceSettings& settings, const std::string& engine,
             const std::filesystem::path& path, std::pair<int, int> out_size, const std::string& encoder,
             const Progress& progress, const CancelFlag* cancel, const StageFn& stage, RunStats* stats) {
    const VideoInfo out = output_info(info, settings);
    video_io::FrameWriter encoder_pipe(path, out_size.first, out_size.second, out.rate(), out.fps, encoder);
    // The decoder runs ahead and the encoder is fed behind the loop, each on its own thread, so
    // the frame work never waits on a pipe that has room or a frame.
    video_io::WriteBehind writer(encoder_pipe, out_size.first, out_size.second);
    std::optional<video_io::ReadAhead> reader;
    try {
        reader.emplace(std::make_unique<video_io::FrameReader>(info));
    } catch (...) {
        writer.close(true);
        throw;
    }
    bool ok = false;
    const OnExit finish([&] {
        reader->close();
        if (!ok) writer.close(true);
    });

    _Runner runner(_engine(engine));
    std::optional<Denoiser> denoiser;
    if (settings.video_denoise()) denoiser.emplace(runner);
    std::optional<Colourer> colourer;
    if (settings.colorize) colourer.emplace(runner, true);
    std::optional<Interpolator> interpolator;
    if (settings.smooth) interpolator.emplace(runner);

    FrameSource frames = [&]() -> std::optional<Frame> {
        const double t0 = now_ms();
        std::optional<Frame> f = reader->next();
        if (stats) stats->read_ms += since(t0);
        return f;
    };
    if (interpolator) frames = smooth_frames(std::move(frames), info.fps, *interpolator, cancel);
    const int total = std::max(1, out.frames());
    bool announced = false;

    // Stage times for the benchmark only; a run reports no prepare step to its caller.
    StageFn timing;
    double mark = 0;
    std::string current;
    auto close_stage = [&](double now) {
        if (current == STEP_DENOISE) stats->denoise_ms += now - mark;
        if (current == STEP_COLOUR) stats->colour_ms += now - mark;
        current.clear();
    };
    if (stats)
        timing = [&](const std::string& step) {
            const double now = now_ms();
            close_stage(now);
            current = step;
            mark = now;
        };

    Windows windows(std::move(frames), radius(settings));
    int written = 0;
    while (auto item = windows.next()) {
        const auto& [index, window] = *item;
        if (cancel && cancel->load()) throw Cancelled();
        if (!announced && stage) {
            stage(STEP_ENHANCE);
            announced = true;
        }
        runner.engine = _engine(runner.engine);
        const double t0 = now_ms();
        const Array prepared = prepare(window, settings, runner.engine, denoiser ? &*denoiser : nullptr,
                                       colourer ? &*colourer : nullptr, cancel, timing);
        const double t1 = now_ms();
        if (stats) close_stage(t1);
        Frame frame = enhance_frame(prepared, settings, runner.engine, out_size, cancel);
        const double t2 = now_ms();
        try {
            writer.write(std::move(frame));
        } catch (const video_io::EncodeFailed&) {
            // Joined first: the encoder's words are read on the writing thread.
            writer.close(true);
            throw_if_disk_full(encoder_pipe, path);
            throw;
        }
        ++written;
        if (stats) {
            stats->prepare_ms += t1 - t0;
            stats->enhance_ms += t2 - t1;
            stats->write_ms += since(t2);
        }
        if (progress) progress(std::min(0.98, 0.98 * double(index + 1) / double(total)));
    }
    // A decoder that stopped early ends the sequence quietly; a short video is no success.
    _check_decoded(info, reader->report());
    const double t_close = now_ms();
    try {
        ok = writer.close();
    } catch (const video_io::EncodeFailed&) {
        throw_if_disk_full(encoder_pipe, path);
        throw;
    }
    if (stats) {
        stats->write_ms += since(t_close);
        stats->frames_in = reader->report().frames;
        stats->frames_out = written;
    }
    if (!ok) {
        throw_if_disk_full(encoder_pipe, path);
        throw video_io::EncodeFailed("the video encoder failed (" + encoder + ")");
    }
}

std::string enhance_video(const VideoInfo& info, const EnhanceSettings& settings_in, const std::string& engine,
                          const std::filesystem::path& target, const Progress& progress, const CancelFlag* cancel,
                          const StageFn& stage, RunStats* stats, platform::Naming naming,
                          std::filesystem::path* written) {
    const EnhanceSettings settings = settings_for(settings_in);
    const pipeline::Plan plan = pipeline::plan(settings);
    if (!plan.runnable()) throw ValueError(pipeline::problems_text(plan));
    const std::pair<int, int> out_size = output_size(info.width, info.height, settings.scale);
    std::string encoder = video_io::pick_encoder(engine == session::ENGINE_GPU);
    // Part files of this run's own, made here so that FFmpeg's -y never writes through a planted
    // link nor into another writer's file; a left-over of a crash is no concern of this run.
    std::filesystem::path video_part, final_part;
    const OnExit clean_up([&] {
        if (!video_part.empty()) remove_quietly(video_part);
        if (!final_part.empty()) remove_quietly(final_part);
    });
    for (auto [path, kind] : {std::pair{&video_part, "video.part"}, std::pair{&final_part, "part"}}) {
        const platform::TempFile made = platform::create_temp(target, kind);
        ::close(made.fd);
        *path = made.path;
    }

    {
        const auto keep = session::keeping(_models_used(settings));
        try {
            if (stats) stats->encoder = encoder;
            _encode(info, settings, engine, video_part, out_size, encoder, progress, cancel, stage, stats);
        } catch (const video_io::EncodeFailed&) {
            if (encoder != video_io::CARD_ENCODER) throw;
            const std::string software(video_io::SOFTWARE_ENCODER);
            LOG.warning("%s failed during %s; again with %s", encoder.c_str(),
                        std::filesystem::path(info.path).filename().c_str(), software.c_str());
            video_io::mark_broken(encoder);
            encoder = software;
            if (stats) {
                *stats = RunStats{};
                stats->encoder = encoder;
                stats->attempts = 2;
            }
            _encode(info, settings, engine, video_part, out_size, encoder, progress, cancel, stage, stats);
        }
    }
    if (stage) stage(STEP_FINISH);
    const double t_mux = now_ms();
    const std::string sound = video_io::mux_audio(video_part, info, final_part);
    if (stats) {
        stats->mux_ms = since(t_mux);
        stats->sound = sound;
    }
    const std::filesystem::path name = platform::take_name(final_part, target, naming);
    if (written) *written = name;
    if (progress) progress(1.0);
    LOG.info("video written: %s (%dx%d, sound %s)", name.filename().c_str(), out_size.first, out_size.second,
             sound.empty() ? "none" : sound.c_str());
    return sound;
}

}  // namespace brisora::video
