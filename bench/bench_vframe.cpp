// brisora_bench vframe: the per-frame work of a video on synthetic windows, as a run does it (one
// Denoiser and one Colourer for every frame), with the time of each stage and inside model runs.
#include "bench.h"
#include "bench_timed.h"

// standard library
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

// ours
#include "engine/core.h"
#include "engine/session.h"
#include "engine/video.h"

namespace brisora::bench {
namespace {

constexpr const char* USAGE =
    "WxH [--denoise S] [--deflicker] [--colorize] [--scale N] [--sharpen] [--repeat N] [--models DIR] "
    "[--engine gpu|cpu]";

/// A film-like frame: soft gradients, a bar that moves with `t`, and deterministic grain.
video::Frame synthetic_frame(int w, int h, int t) {
    video::Frame f = Array::uninit(h, w, 3, DType::U8);
    // A pixel depends only on x, y and t, so the split of rows among threads cannot change the
    // picture, and every byte of the uninitialised array is written.
    parallel_for(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* row = f.row<std::uint8_t>(y);
            for (int x = 0; x < w; ++x) {
                unsigned grain = unsigned(x * 73856093) ^ unsigned(y * 19349663) ^ unsigned(t * 83492791);
                grain = (grain * 2654435761u) >> 27;  // 0..31
                // Bars are 40 pixels wide and repeat every 240, moving 7 pixels to the left per
                // frame: at t = 0 the first covers x 0 to 39, at t = 1 it covers x 0 to 32.
                const bool bar = ((x + 7 * t) / 40) % 6 == 0;
                const int base = bar ? 200 : 40 + (150 * x) / std::max(1, w) + (40 * y) / std::max(1, h);
                // Subtracting 16 centres the grain at -16 to 15, and each channel is 8 brighter
                // than the one before. On a bar with grain 31, channel 2 gets 200 + 31 - 16 + 16 =
                // 231. The clamp is needed at the bright corner of the gradient, where the sum can
                // pass 255.
                for (int c = 0; c < 3; ++c) row[3 * x + c] = std::uint8_t(std::clamp(base + int(grain) - 16 + 8 * c, 0, 255));
            }
        }
    });
    return f;
}

// Runs the same two calls for each repeat, prepare and then enhance_frame, on a window cut from a
// pool of synthetic frames. Times are summed over the repeats and divided only when the JSON is
// written.
int vframe_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv, {"deflicker", "colorize", "sharpen"});
    int w = 0, h = 0;
    if (args.positional.size() != 1 || std::sscanf(args.positional[0].c_str(), "%dx%d", &w, &h) != 2 || w < 1 || h < 1)
        return fail(std::string("usage: vframe ") + USAGE, 2);
    if (auto dir = args.option("models")) models::set_models_dir(*dir);
    pipeline::EnhanceSettings s;
    s.denoise = args.number_or("denoise", 0.0);
    s.scale = int(args.number_or("scale", 1));
    s.sharpen = args.flag("sharpen");
    s.deflicker = args.flag("deflicker");
    s.colorize = args.flag("colorize");
    // The adjusted settings replace the ones asked for, and the plan, the window radius and both
    // stages below must all use these same settings.
    s = video::settings_for(s);
    // At least one repeat runs, so the averages never divide by zero and the memory reading after
    // the first frame exists.
    const int repeat = std::max(1, int(args.number_or("repeat", 5)));
    const std::string engine = args.option_or("engine", "cpu") == "gpu" ? session::probe(true).engine : session::ENGINE_CPU;
    const pipeline::Plan plan = pipeline::plan(s);
    if (!plan.runnable()) return fail(pipeline::problems_text(plan));

    // Installed before the runner, the denoiser and the colourer are made, so that sessions they
    // build are counted too. It has to be uninstalled on the error path as well as at the end.
    const auto timed = TimedBackend::install(engine);
    const auto keep = session::keeping(video::_models_used(s));
    const auto out_size = video::output_size(w, h, s.scale);
    const int r = video::radius(s);

    // A pool of frames the windows slide over, as a run's windows do.
    std::vector<video::Frame> pool;
    // One full window plus up to 8 more frames: radius 2 and 5 repeats make 5 + 5 = 10 frames. The
    // cap keeps the pool's memory bounded for a large --repeat.
    for (int t = 0; t < 2 * r + 1 + std::min(repeat, 8); ++t) pool.push_back(synthetic_frame(w, h, t));

    video::_Runner runner(engine);
    std::unique_ptr<video::Denoiser> denoiser;
    std::unique_ptr<video::Colourer> colourer;
    double prepare_ms = 0, denoise_ms = 0, colour_ms = 0, steady_ms = 0, enhance_ms = 0, frame_ms = 0;
    long long rss_first = 0;
    try {
        // Made once and reused for all repeats. A stage that is not asked for stays null and is
        // passed to prepare as a null pointer.
        if (s.video_denoise()) denoiser = std::make_unique<video::Denoiser>(runner);
        if (s.colorize) colourer = std::make_unique<video::Colourer>(runner, true);
        for (int i = 0; i < repeat; ++i) {
            // The start wraps so that the window always ends inside the pool. With radius 2 and 20
            // repeats the pool has 13 frames and 9 starts, so repeat 9 begins at frame 0 again.
            const int at = i % (int(pool.size()) - 2 * r);
            const video::Window window(pool.begin() + at, pool.begin() + at + 2 * r + 1);
            // An extra run of the steadying alone, just to time it. Its result is dropped, and its
            // time is outside the frame total.
            if (s.deflicker) {
                const double t0 = now_ms();
                (void)video::steady_gain(window);
                steady_ms += now_ms() - t0;
            }
            double mark = 0;
            std::string current;
            // Adds the time since `mark` to the stage that was running. If denoise is announced at
            // 10 ms, colour at 35 and prepare returns at 50, denoise gets 25 and colour 15. Before
            // the first announcement `current` is empty and nothing is added.
            auto close_stage = [&](double now) {
                if (current == video::STEP_DENOISE) denoise_ms += now - mark;
                if (current == video::STEP_COLOUR) colour_ms += now - mark;
            };
            runner.engine = video::_engine(runner.engine);
            const double t0 = now_ms();
            const Array prepared = video::prepare(window, s, engine, denoiser.get(), colourer.get(), nullptr,
                                                  [&](const std::string& step) {
                                                      const double now = now_ms();
                                                      close_stage(now);
                                                      current = step;
                                                      mark = now;
                                                  });
            const double t1 = now_ms();
            // No further step is announced after the last one, so it has to be closed here or its
            // time would be lost.
            close_stage(t1);
            const video::Frame out = video::enhance_frame(prepared, s, engine, out_size);
            const double t2 = now_ms();
            prepare_ms += t1 - t0;
            enhance_ms += t2 - t1;
            frame_ms += t2 - t0;
            // The peak after the first frame, printed beside the final peak, shows whether later
            // frames need more memory.
            if (i == 0) rss_first = peak_rss_bytes();
        }
    } catch (const std::exception& e) {
        timed->uninstall();
        return fail(e.what());
    }
    const double model_ms = timed->run_ms();
    const double n = repeat;
    // The share outside the models is the part of the frame time not spent in model runs: 100 ms
    // with 80 ms in models gives 0.2. It is held at 0 should the model total exceed the frame
    // total.
    print_json({{"size", args.positional[0]},
                {"output", std::to_string(out_size.first) + "x" + std::to_string(out_size.second)},
                {"engine", runner.engine},
                {"repeat", repeat},
                {"window", 2 * r + 1},
                {"ms_per_frame",
                 {{"frame", frame_ms / n},
                  {"prepare", prepare_ms / n},
                  {"denoise", denoise_ms / n},
                  {"colour", colour_ms / n},
                  {"steady_gain", steady_ms / n},
                  {"enhance_frame", enhance_ms / n},
                  {"model_runs", model_ms / n}}},
                {"outside_models_share", frame_ms > 0 ? std::max(0.0, frame_ms - model_ms) / frame_ms : 0.0},
                {"model_runs", timed->runs()},
                {"session_builds", timed->total_builds()},
                {"peak_rss_first_mb", double(rss_first) / 1048576.0},
                {"peak_rss_mb", double(peak_rss_bytes()) / 1048576.0}});
    timed->uninstall();
    return 0;
}

BRISORA_BENCH_COMMAND(vframe, "vframe", USAGE, vframe_command);

}  // namespace
}  // namespace brisora::bench
