// brisora_bench export: the export worker of an offscreen window over photo and video files, with
// the time of each stage of each item and the run's wall time and peak memory.
#include "bench.h"
#include "bench_window.h"

// standard library
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

// ours
#include "app/window.h"
#include "engine/session.h"
#include "engine/video.h"
#include "video/video_io.h"

namespace brisora::bench {
namespace {

constexpr const char* USAGE =
    "OUTDIR FILE... [--denoise 0..1] [--scale 1|2|4] [--quality fast|standard|max] [--sharpen] [--natural] "
    "[--scratches] [--colorize] [--strength gentle|normal|strong] [--format same|jpeg|png|tiff16] "
    "[--engine gpu|cpu] [--models DIR]";

// One request is built from all the files and handed to the window's export worker. Two callbacks
// collect what it reports for each item, and the lines are printed after the run.
int export_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv, {"sharpen", "natural", "scratches", "colorize"});
    if (args.positional.size() < 2) return fail(std::string("usage: export ") + USAGE, 2);
    const std::string folder = args.positional[0];

    const std::optional<pipeline::EnhanceSettings> chosen = photo_settings(args);
    if (!chosen) return 2;
    pipeline::EnhanceSettings settings = *chosen;

    // The processor is the default here, and only gpu starts a probe. The engine the probe names
    // is then used for both the window and the request.
    const std::string engine = args.option_or("engine", "cpu") == "gpu" ? session::probe(true).engine
                                                                         : std::string(session::ENGINE_CPU);
    // The window belongs to bench, so the reference below is valid only while bench lives.
    const std::unique_ptr<BenchWindow> bench = bench_window(args, engine);
    AppWindow& window = *bench->window;

    auto request = std::make_shared<ExportRequest>();
    // Argument 0 is the output folder, so the files start at 1.
    for (std::size_t i = 1; i < args.positional.size(); ++i) {
        const QString path = QString::fromStdString(std::filesystem::absolute(args.positional[i]).string());
        Job job;
        if (video_io::is_video(path.toStdString())) {
            // The video flag goes on a copy, so photos later in the list still get the plain
            // settings.
            pipeline::EnhanceSettings video_settings = settings;
            video_settings.video = true;
            job.settings = video::settings_for(video_settings);
            const auto info = video_io::probe(path.toStdString());
            // If the probe gives nothing, the size keeps its default and the file is still queued.
            if (info) job.size = video::output_size(info->width, info->height, job.settings.scale);
        } else {
            job.settings = settings;
            const auto [w, h] = AppWindow::_raw_size(path);
            // The size is that of the result: a 3000x2000 photo at scale 2 gives 6000x4000.
            job.size = {w * settings.scale, h * settings.scale};
        }
        // The position in paths is the index the callbacks report, while the job is found by the
        // path itself.
        request->paths << path;
        request->jobs.insert(path, job);
    }
    std::filesystem::create_directories(folder);
    request->fmt_choice = args.option_or("format", "same");
    request->folder = QString::fromStdString(std::filesystem::absolute(folder).string());
    request->engine = engine;
    request->values = window.values;

    // Guards items, which both callbacks write.
    std::mutex lock;
    std::map<int, nlohmann::json> items;
    request->timing = [&](int index, const char* stage, double seconds) {
        std::lock_guard guard(lock);
        // The stage name becomes the key and seconds become milliseconds: 0.25 s of decode is
        // stored as decode_ms 250. A stage reported again for the same item replaces its earlier
        // time.
        items[index][std::string(stage) + "_ms"] = seconds * 1000.0;
    };
    // Connected without a receiver object, the lambda runs directly in the thread that emits the
    // signal. It therefore needs no event loop, but it does need the lock. A later state
    // overwrites an earlier one, so the last one is printed.
    QObject::connect(window.bridge.get(), &_Bridge::exportItem, [&](int index, const QString& state, const QString& detail) {
        std::lock_guard guard(lock);
        items[index]["state"] = state.toStdString();
        items[index]["detail"] = detail.toStdString();
    });

    const double t0 = now_ms();
    // The worker is called directly on this thread, so the wall time spans the whole call. The
    // loop below reads items without the lock and relies on no callback coming after this returns.
    window._export_job(request, new_cancel_flag());
    const double wall = now_ms() - t0;
    // The map is ordered by index, so lines follow the order of the files. An item that reported
    // nothing has no line.
    for (auto& [index, item] : items) {
        item["index"] = index;
        item["file"] = request->paths[index].toStdString();
        print_json(item);
    }
    print_json({{"items", request->paths.size()}, {"wall_ms", wall}, {"peak_rss_bytes", peak_rss_bytes()}});
    // Threads the window started are waited for, up to the limit, before bench and its window are
    // destroyed on return.
    for (const auto& t : window._threads) t.join(30);
    return 0;
}

}  // namespace
}  // namespace brisora::bench

// The identifier is export_run because export is a C++ keyword; the command typed by the user is
// still export.
BRISORA_BENCH_COMMAND(export_run, "export", brisora::bench::USAGE, brisora::bench::export_command);
