// brisora_bench video: frames from the reader straight to the writer, then the sound mux, beside one
// FFmpeg doing the same; with job options, the whole enhancement run (enhance_video) and its timings.
#include "bench.h"
#include "bench_timed.h"

// standard library
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

// system
#include <sys/resource.h>

// ours
#include "engine/session.h"
#include "engine/video.h"
#include "platform/child_process.h"
#include "video/video_io.h"

namespace brisora::bench {
namespace {

// The two forms are told apart by JOB_OPTIONS alone. --plain is not in that list, so given by
// itself it still runs the plain copy; --serial and --no-ref have no effect once a job option is
// present.
constexpr const char* USAGE =
    "IN OUTDIR [--no-ref] [--serial] | IN OUTDIR [--scale N] [--denoise S] [--sharpen] [--deflicker] [--colorize] [--smooth] "
    "[--trim S:E] [--engine gpu|cpu] [--models DIR] [--plain]";

/// Options that make the command run a job through enhance_video.
const char* const JOB_OPTIONS[] = {"scale", "denoise", "sharpen", "deflicker", "colorize", "smooth", "trim", "engine", "models"};

// The value covers children that have ended and been waited for, and Linux gives it in KiB, hence
// the factor 1024. It is a maximum over the life of the process and cannot be reset, so when it is
// read decides which children it includes.
long long children_peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);  // the largest child waited for
    return static_cast<long long>(usage.ru_maxrss) * 1024;
}

/// One FFmpeg with the same decode and encode as the loop: the speed to match.
double reference_ms(const video_io::VideoInfo& info, const std::string& encoder, const std::filesystem::path& out) {
    // Takes the first real video stream, not a cover picture, and drops the sound, since the
    // loop's time leaves the sound mux out too. The pad rounds odd sizes up to even ones, as 4:2:0
    // video needs: a width of 1279 becomes ceil(639.5) * 2 = 1280.
    std::vector<std::string> argv = {video_io::ffmpeg().string(), "-y", "-hide_banner", "-loglevel", "error",
                                     "-nostdin", "-i", std::filesystem::absolute(info.path).string(), "-map", "0:V:0",
                                     "-an", "-vf",
                                     "fps=" + info.rate() +
                                         ",pad=ceil(iw/2)*2:ceil(ih/2)*2,scale=out_color_matrix=bt709:out_range=tv"};
    for (auto& a : video_io::_encode_output_args(encoder, info.width, info.height, info.fps)) argv.push_back(a);
    for (const char* a : {"-f", "mp4"}) argv.push_back(a);
    argv.push_back(out.string());
    const double t0 = now_ms();
    auto r = child::run(argv, {}, -1);
    if (!r.status.ok()) throw RuntimeError("the reference transcode failed");
    return now_ms() - t0;
}

/// The plain frame path: reader to writer with nothing in between.
struct PlainRun {
    // read_ms and write_ms hold only the time the calling thread waited at each end. loop_ms runs
    // from before the reader and writer are made until the encoder has closed, so it is more than
    // the sum of the two.
    int frames = 0;
    double loop_ms = 0, read_ms = 0, write_ms = 0;
};

/// Frames from `reader` to `writer` until the end, each timed where it waits, then the close.
/// `next(reader)` gives an optional frame; `write(writer, frame)` takes it.
template <typename Reader, typename Writer, typename Next, typename Write>
PlainRun copy_frames(double t0, Reader& reader, Writer& writer, Next next, Write write) {
    // `t0` comes from the caller, taken before it made the reader and the writer, so their
    // start-up counts in loop_ms.
    PlainRun run;
    for (;;) {
        double t = now_ms();
        std::optional<Array> frame = next(reader);
        run.read_ms += now_ms() - t;
        // An empty frame means only that no more will come; whether the decoder finished or broke
        // off is checked after the loop.
        if (!frame) break;
        t = now_ms();
        write(writer, std::move(*frame));
        run.write_ms += now_ms() - t;
        ++run.frames;
    }
    // Closing waits for the encoder to finish what it still holds. That wait counts as writing,
    // otherwise a slow encoder would look faster than it is.
    const double t_close = now_ms();
    if (!writer.close()) throw RuntimeError("the encoder failed");
    run.write_ms += now_ms() - t_close;
    // A file that gave no frame at all is an error even when the decoder ended cleanly. Without
    // the check of the exit, a decoder that died halfway would pass as a short, fast run.
    if (run.frames == 0 || !reader.report().clean_exit)
        throw RuntimeError("the decoder failed: " + reader.report().last_error);
    run.loop_ms = now_ms() - t0;
    return run;
}

/// The loop without its threads: each frame read, then written, on the calling thread (the
/// earlier form, kept to measure what the threads bring).
PlainRun serial_run(const video_io::VideoInfo& info, const std::filesystem::path& part, const std::string& encoder) {
    const double t0 = now_ms();
    video_io::FrameReader reader(info);
    video_io::FrameWriter writer(part, reader.width, reader.height, info.rate(), info.fps, encoder);
    Array buffer;  // one buffer for the whole run
    // Each frame is written before the next read fills the buffer again, so the order of read and
    // write must stay strictly alternating here.
    return copy_frames(
        t0, reader, writer,
        [&](video_io::FrameReader& r) { return r.next(buffer) ? std::optional<Array>(buffer) : std::nullopt; },
        [](video_io::FrameWriter& w, Array frame) { w.write(frame); });
}

/// As the enhancement run does it: the decoder read ahead and the encoder fed behind.
PlainRun plain_run(const video_io::VideoInfo& info, const std::filesystem::path& part, const std::string& encoder) {
    const double t0 = now_ms();
    // The read-ahead owns the frame reader, so the frame size is asked through it.
    video_io::ReadAhead reader(std::make_unique<video_io::FrameReader>(info));
    const int w = reader.reader().width, h = reader.reader().height;
    video_io::FrameWriter encoder_pipe(part, w, h, info.rate(), info.fps, encoder);
    // Declared after the pipe it feeds, so it is destroyed first and the pipe outlives it. Keep
    // this order.
    video_io::WriteBehind writer(encoder_pipe, w, h);
    // Frames are moved all the way through, since reader and writer work at the same time and
    // cannot share one buffer as the serial form does.
    return copy_frames(
        t0, reader, writer, [](video_io::ReadAhead& r) { return r.next(); },
        [](video_io::WriteBehind& wb, Array frame) { wb.write(std::move(frame)); });
}

// Copies the picture into a part file, joins it with the source's sound into the final file, then
// removes the part. Loop and mux are timed apart, and the speed in frames per second counts the
// loop alone.
int plain_command(const Args& args, const video_io::VideoInfo& info, const std::filesystem::path& folder) {
    const std::filesystem::path out = video_io::output_path(info.path, folder);
    const std::filesystem::path part = out.string() + ".video.part";
    const std::string encoder = video_io::pick_encoder(false);
    const PlainRun run = args.flag("serial") ? serial_run(info, part, encoder) : plain_run(info, part, encoder);
    double t = now_ms();
    const std::string sound = video_io::mux_audio(part, info, out);
    const double mux_ms = now_ms() - t;
    std::filesystem::remove(part);
    // Read after the mux and before the reference transcode, so that the reference FFmpeg's memory
    // does not enter the figure.
    const long long child_rss = children_peak_rss_bytes();

    // 250 frames in a loop of 5000 ms give 250 / 5 = 50 frames per second.
    nlohmann::json result = {{"frames", run.frames},
                             {"fps", run.frames / (run.loop_ms / 1000.0)},
                             {"read_blocked_ms", run.read_ms},
                             {"write_blocked_ms", run.write_ms},
                             {"loop_ms", run.loop_ms},
                             {"mux_ms", mux_ms},
                             {"sound", sound},
                             {"encoder", encoder},
                             {"peak_rss_mb", peak_rss_bytes() / 1048576.0},
                             {"child_peak_rss_mb", child_rss / 1048576.0},
                             {"path", out.string()}};
    if (!args.flag("no-ref")) {
        const std::filesystem::path ref = folder / "reference.mp4";
        // The reference uses the encoder the loop used, and its output is deleted at once since
        // only the time matters. A ratio above 1 means the loop was faster: 4000 ms for FFmpeg
        // against 5000 ms for the loop gives 0.8.
        const double ref_ms = reference_ms(info, encoder, ref);
        std::filesystem::remove(ref);
        result["ref_fps"] = run.frames / (ref_ms / 1000.0);
        result["ratio"] = ref_ms / run.loop_ms;
    }
    print_json(result);
    return 0;
}

/// "S:E" or "S:" (to the end), in seconds.
std::optional<video_io::Trim> parse_trim(const std::string& text) {
    // Both numbers must use up their whole text, so "3s:10" is refused. For "12.5:20" the colon is
    // at 4 and stod reads 4 characters, then 2 of 2 for the end. An empty start, as in ":5", makes
    // stod throw and ends in the catch.
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    try {
        std::size_t used = 0;
        const double start = std::stod(text.substr(0, colon), &used);
        if (used != colon) return std::nullopt;
        const std::string rest = text.substr(colon + 1);
        if (rest.empty()) return video_io::Trim{start, std::nullopt};
        const double end = std::stod(rest, &used);
        // Written as a negation so that an end that is not a number is refused along with one at
        // or before the start.
        if (used != rest.size() || !(end > start)) return std::nullopt;
        return video_io::Trim{start, end};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Runs one whole enhancement through enhance_video, which fills the stage times in `stats`, while
// the timed backend counts the model work. `info` is taken by value because a trim replaces it.
int job_command(const Args& args, video_io::VideoInfo info, const std::filesystem::path& folder) {
    if (auto dir = args.option("models")) models::set_models_dir(*dir);
    if (auto trim = args.option("trim")) {
        const auto span = parse_trim(*trim);
        if (!span) return fail("--trim takes START:END or START: in seconds", 2);
        // From here on `info` describes only the chosen span, so the plain copy made for --plain
        // covers the same part of the video as the job.
        info = video_io::trimmed(info, span);
    }
    pipeline::EnhanceSettings s;  // only what is asked: 1×, no noise removal
    s.scale = int(args.number_or("scale", 1));
    s.denoise = args.number_or("denoise", 0.0);
    s.sharpen = args.flag("sharpen");
    s.deflicker = args.flag("deflicker");
    s.colorize = args.flag("colorize");
    s.smooth = args.flag("smooth");
    // The job runs with the adjusted settings, not with the raw options.
    s = video::settings_for(s);
    const std::string engine =
        args.option_or("engine", "cpu") == "gpu" ? session::probe(true).engine : session::ENGINE_CPU;

    const std::filesystem::path chosen = video_io::output_path(info.path, folder);
    std::filesystem::path out = chosen;
    // Has to be in place before the run builds its sessions, and is removed both after a failure
    // and before any further work.
    const auto timed = TimedBackend::install(engine);
    video::RunStats stats;
    int progress_calls = 0;
    const double t0 = now_ms();
    try {
        // The name really written: another program may take the chosen one first.
        video::enhance_video(info, s, engine, chosen, [&](double) { ++progress_calls; }, nullptr, {}, &stats,
                             platform::Naming::Fresh, &out);
    } catch (const std::exception& e) {
        timed->uninstall();
        return fail(e.what());
    }
    const double run_ms = now_ms() - t0;
    timed->uninstall();
    // Both peaks are read before the --plain copy below, which would otherwise raise them with its
    // own buffers and FFmpeg children.
    const long long rss = peak_rss_bytes();
    const long long child_rss = children_peak_rss_bytes();

    // Size, rate and frame count are read back from the finished file, not taken from what the run
    // believes it wrote. If the file cannot be probed they are printed as an empty text and zeros.
    const auto written = video_io::probe(out);
    // The mux is taken out so that the speed compares with the plain copy, whose loop time has no
    // mux either.
    const double loop_ms = run_ms - stats.mux_ms;
    // Stage times are shared among the frames written, which may differ in number from the frames
    // read; the minimum of 1 avoids a division by zero when none were.
    const double n = std::max(1, stats.frames_out);
    // What prepare spent outside its two named stages: 40 ms in all with 25 for denoise and 10 for
    // colour leaves 5.
    const double rest_ms = stats.prepare_ms - stats.denoise_ms - stats.colour_ms;
    nlohmann::json result = {
        {"input", size_text(info.width, info.height)},
        {"frames_in", stats.frames_in},
        {"frames_out", stats.frames_out},
        {"output", written ? size_text(written->width, written->height) : ""},
        {"output_fps", written ? written->fps : 0.0},
        {"output_frames", written ? written->frames() : 0},
        {"encoder", stats.encoder},
        {"attempts", stats.attempts},
        {"sound", stats.sound},
        {"engine", video::_engine(engine)},
        {"fps", stats.frames_out / (loop_ms / 1000.0)},
        {"ms_per_frame",
         {{"read_wait", stats.read_ms / n},
          {"prepare", stats.prepare_ms / n},
          {"denoise", stats.denoise_ms / n},
          {"colour", stats.colour_ms / n},
          // steadying (with noise removal it counts under denoise) and the conversions
          {"steady_and_rest", rest_ms / n},
          {"enhance_frame", stats.enhance_ms / n},
          {"model_runs", timed->run_ms() / n},
          {"write_wait", stats.write_ms / n}}},
        {"loop_ms", loop_ms},
        {"pipe_blocked_share", loop_ms > 0 ? (stats.read_ms + stats.write_ms) / loop_ms : 0.0},
        {"mux_ms", stats.mux_ms},
        {"model_runs", timed->runs()},
        {"session_builds", timed->builds()},
        {"peak_rss_mb", rss / 1048576.0},
        {"child_peak_rss_mb", child_rss / 1048576.0},
        {"path", out.string()}};
    if (args.flag("plain")) {
        // The plain frame path on the same source in the same process, for the speed ratio.
        const std::filesystem::path part = folder / "plain.video.part";
        const PlainRun plain = plain_run(info, part, video_io::pick_encoder(false));
        std::filesystem::remove(part);
        const double plain_fps = plain.frames / (plain.loop_ms / 1000.0);
        result["plain_fps"] = plain_fps;
        // The share of the plain copy's speed that the job reaches: 20 frames per second against
        // 80 gives 0.25.
        result["fps_ratio"] = plain_fps > 0 ? result["fps"].get<double>() / plain_fps : 0.0;
    }
    print_json(result);
    return 0;
}

// Probes the input first, so a file that cannot be read creates no output folder. The folder must
// then exist before either command picks a name in it.
int video_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv, {"no-ref", "serial", "sharpen", "deflicker", "colorize", "smooth", "plain"});
    if (args.positional.size() != 2) return fail(std::string("usage: video ") + USAGE, 2);
    const std::filesystem::path in = args.positional[0], folder = args.positional[1];
    const auto info = video_io::probe(in);
    if (!info) return fail("cannot read the video '" + in.string() + "'");
    std::filesystem::create_directories(folder);
    // One job option is enough to choose the enhancement run; without any, the frames are only
    // copied.
    for (const char* option : JOB_OPTIONS)
        if (args.options.count(option)) return job_command(args, *info, folder);
    return plain_command(args, *info, folder);
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(video, "video", brisora::bench::USAGE, brisora::bench::video_command);
