// brisora_bench video: frames from the reader straight to the writer, then the sound mux, beside one FFmpeg doing the same.
#include "bench.h"

// standard library
#include <filesystem>

// system
#include <sys/resource.h>

// ours
#include "platform/child_process.h"
#include "video/video_io.h"

namespace brisora::bench {
namespace {

long long children_peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);  // the largest child waited for
    return static_cast<long long>(usage.ru_maxrss) * 1024;
}

/// One FFmpeg with the same decode and encode as the loop: the speed to match.
double reference_ms(const video_io::VideoInfo& info, const std::string& encoder, const std::filesystem::path& out) {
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

int video_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv, {"no-ref"});
    if (args.positional.size() != 2) return fail("usage: video IN OUTDIR [--no-ref]", 2);
    const std::filesystem::path in = args.positional[0], folder = args.positional[1];
    auto info = video_io::probe(in);
    if (!info) return fail("cannot read the video '" + in.string() + "'");
    std::filesystem::create_directories(folder);
    const std::filesystem::path out = video_io::output_path(in, folder);
    const std::filesystem::path part = out.string() + ".video.part";
    const std::string encoder = video_io::pick_encoder(false);

    const double t0 = now_ms();
    double read_ms = 0, write_ms = 0;
    int frames = 0;
    {
        video_io::FrameReader reader(*info);
        video_io::FrameWriter writer(part, reader.width, reader.height, info->rate(), info->fps, encoder);
        Array frame;  // one buffer for the whole run
        for (;;) {
            double t = now_ms();
            bool got = reader.next(frame);
            read_ms += now_ms() - t;
            if (!got) break;
            t = now_ms();
            writer.write(frame);
            write_ms += now_ms() - t;
            ++frames;
        }
        if (!writer.close()) return fail("the encoder failed");
        if (frames == 0 || !reader.report().clean_exit)
            return fail("the decoder failed: " + reader.report().last_error);
    }
    const double loop_ms = now_ms() - t0;
    double t = now_ms();
    const std::string sound = video_io::mux_audio(part, *info, out);
    const double mux_ms = now_ms() - t;
    std::filesystem::remove(part);
    const long long child_rss = children_peak_rss_bytes();

    nlohmann::json result = {{"frames", frames},
                             {"fps", frames / (loop_ms / 1000.0)},
                             {"read_blocked_ms", read_ms},
                             {"write_blocked_ms", write_ms},
                             {"loop_ms", loop_ms},
                             {"mux_ms", mux_ms},
                             {"sound", sound},
                             {"encoder", encoder},
                             {"peak_rss_mb", peak_rss_bytes() / 1048576.0},
                             {"child_peak_rss_mb", child_rss / 1048576.0},
                             {"path", out.string()}};
    if (!args.flag("no-ref")) {
        const std::filesystem::path ref = folder / "reference.mp4";
        const double ref_ms = reference_ms(*info, encoder, ref);
        std::filesystem::remove(ref);
        result["ref_fps"] = frames / (ref_ms / 1000.0);
        result["ratio"] = ref_ms / loop_ms;
    }
    print_json(result);
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(video, "video", "IN OUTDIR [--no-ref]", brisora::bench::video_command);
