// brisora_bench vdenoise: the noise removal of a video run over a folder of frames (PNG, in name
// order), or with --photo the photo denoiser on each frame alone, each result written as PNG under
// the frame's own name. For tools/video_denoise_quality.py, which makes the clips and scores them.
#include "bench.h"

// standard library
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/resample.h"
#include "engine/session.h"
#include "engine/video.h"
#include "photo/photo_io.h"

namespace brisora::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* USAGE = "IN_DIR OUT_DIR [--denoise S] [--photo] [--models DIR]";

// Loads the whole clip into memory first, so that neither reading nor saving PNGs counts in the
// measured time. Both paths then hand their result to the same save step.
int vdenoise_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv, {"photo"});
    if (args.positional.size() != 2) return fail(std::string("usage: vdenoise ") + USAGE, 2);
    if (auto dir = args.option("models")) models::set_models_dir(*dir);
    const fs::path in = args.positional[0], out = args.positional[1];
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(in, ec))
        if (e.path().extension() == ".png") files.push_back(e.path());
    if (ec || files.empty()) return fail("no PNG frames in " + in.string());
    // A folder is listed in no set order, and the video path needs neighbours in time next to each
    // other. The order is by text, so frame numbers need leading zeros: "10.png" sorts before
    // "2.png".
    std::sort(files.begin(), files.end());
    // A missing OUT_DIR makes this comparison false with the error in `ec`, so the run goes on and
    // creates the folder on the next line.
    if (fs::equivalent(in, out, ec)) return fail("the results would overwrite the frames: choose another OUT_DIR");
    fs::create_directories(out);

    pipeline::EnhanceSettings s;
    s.denoise = args.number_or("denoise", 0.5);
    s.scale = 1;
    // This one setting goes into the plan and also chooses the branch below, so the plan that was
    // checked is the one that runs.
    s.video = !args.flag("photo");
    const pipeline::Plan plan = pipeline::plan(s);
    if (!plan.runnable()) return fail(pipeline::problems_text(plan));

    std::vector<photo_io::Photo> photos;
    double ms = 0;
    try {
        for (const fs::path& f : files) photos.push_back(photo_io::load_photo(f.string()));
        // `t` picks both the loaded photo and the file name, so a result must be saved under the
        // index of its own source frame.
        auto save = [&](std::size_t t, const Array& rgb) {
            photo_io::save_photo(rgb, photos[t], (out / files[t].filename()).string(), "png");
        };
        if (s.video) {
            std::size_t next = 0;
            // Feeds the frames one by one as 8-bit arrays; the empty optional tells the windows
            // that the clip has ended.
            video::Windows windows([&]() -> std::optional<video::Frame> {
                if (next >= photos.size()) return std::nullopt;
                return resample::convert(photos[next++].rgb, DType::U8);
            }, 2);
            video::_Runner runner(session::ENGINE_CPU);
            // One denoiser serves the whole clip. It is declared after the runner it was built on,
            // so it is destroyed before it.
            video::Denoiser denoiser(runner);
            while (auto w = windows.next()) {
                const double t0 = now_ms();
                Array frame = video::prepare(w->second, s, session::ENGINE_CPU, &denoiser);
                ms += now_ms() - t0;
                // The window says which frame it is for, so the name comes from that index and not
                // from a count of windows.
                save(std::size_t(w->first), frame);
            }
        } else {
            for (std::size_t t = 0; t < photos.size(); ++t) {
                const double t0 = now_ms();
                Array result = pipeline::enhance(photos[t].rgb, s, session::ENGINE_CPU, DType::F32);
                ms += now_ms() - t0;
                save(t, result);
            }
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // The division is sound because an empty folder was refused above: 600 ms over 12 frames gives
    // 50.
    print_json({{"frames", files.size()},
                {"mode", s.video ? "video" : "photo"},
                {"denoise", s.denoise},
                {"ms_per_frame", ms / double(files.size())}});
    return 0;
}

BRISORA_BENCH_COMMAND(vdenoise, "vdenoise", USAGE, vdenoise_command);

}  // namespace
}  // namespace brisora::bench
