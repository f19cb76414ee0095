// brisora_bench tiles: the tiled runner over a synthetic picture, time inside and outside the model runs.
#include "bench.h"

// standard library
#include <atomic>
#include <cmath>
#include <filesystem>

// ours
#include "engine/core.h"
#include "engine/models.h"
#include "engine/session.h"
#include "engine/tiling.h"

namespace brisora::bench {
namespace {

/// Times every run of the sessions it builds.
class TimedBackend : public session::Backend {
public:
    // `inner` must not be null: every override calls straight through it.
    explicit TimedBackend(session::BackendPtr inner) : _inner(std::move(inner)) {}
    std::string wanted_provider() const override { return _inner->wanted_provider(); }
    session::SessionPtr build(const session::BuildRequest& request) override;
    // Whole microseconds, added up over all sessions of this backend; atomic, so runs on several
    // threads lose no additions.
    std::atomic<long long> run_us{0};
    std::atomic<int> runs{0};

private:
    session::BackendPtr _inner;
};

// Forwards to the real session and books each run's time on the backend that built it. The owner
// is a plain pointer, so the backend must outlive every run of its sessions.
class TimedSession : public session::Session {
public:
    TimedSession(TimedBackend* owner, session::SessionPtr inner) : _owner(owner), _inner(std::move(inner)) {}
    std::vector<session::Tensor> run(const std::vector<session::NamedTensor>& inputs,
                                     const std::vector<std::string>& output_names) override {
        const double start = now_ms();
        auto outputs = _inner->run(inputs, output_names);
        // Milliseconds to microseconds, the fraction dropped: 2.3456 ms adds 2345. A run that
        // throws leaves both counters untouched.
        _owner->run_us += static_cast<long long>((now_ms() - start) * 1000.0);
        ++_owner->runs;
        return outputs;
    }
    std::vector<std::string> providers() const override { return _inner->providers(); }

private:
    TimedBackend* _owner;
    session::SessionPtr _inner;
};

// Defined down here because it needs the complete TimedSession. The build itself is not timed.
session::SessionPtr TimedBackend::build(const session::BuildRequest& request) {
    return std::make_shared<TimedSession>(this, _inner->build(request));
}

/// A smooth picture with some texture, the same at every run.
Array synthetic_picture(int width, int height) {
    // The memory starts uninitialised, so the loops below have to write all three channels of
    // every pixel.
    Array a = Array::uninit(height, width, 3, DType::F32);
    for (int y = 0; y < height; ++y) {
        float* row = a.row<float>(y);
        for (int x = 0; x < width; ++x) {
            // Stays below 1: a width of 4 gives 0, 0.25, 0.5 and 0.75.
            row[3 * x] = float(x) / float(width);
            row[3 * x + 1] = float(y) / float(height);
            // The sine swings this channel between 0.1 and 0.9, inside the 0 to 1 range of the
            // other two.
            row[3 * x + 2] = 0.5f + 0.4f * std::sin(float(x * 7 + y * 3) * 0.05f);
        }
    }
    return a;
}

/// build/models when it holds the model, else the test models (their benchmark-sized copy first).
std::filesystem::path pick_models_dir(const models::ModelSpec& spec) {
    const std::filesystem::path build = program_dir();
    for (const auto& dir : {build / "models", build / "test_models" / "bench", build / "test_models"})
        if (std::filesystem::is_regular_file(dir / spec.file)) return dir;
    // No folder holds the file; the caller still gets a path, not an error.
    return build / "models";
}

int tiles_command(int argc, char** argv) {
    Args args = parse_args(argc, argv);
    if (args.positional.size() != 2) return fail("usage: tiles MODEL_ID WxH [--scale S] [--dtype u8|u16|f32] [--budget-mb N] [--kernels auto|ort|own]", 2);
    if (!apply_kernels_option(args)) return 2;
    const models::ModelSpec* spec = models::MODELS.find(args.positional[0]);
    if (!spec) return fail("unknown model " + args.positional[0]);
    int width = 0, height = 0;
    if (std::sscanf(args.positional[1].c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0)
        return fail("size must be WxH", 2);
    // 0 stands for no scale given; the report then shows the model's own.
    const int scale = int(args.number_or("scale", 0));
    const std::string dtype_text = args.option_or("dtype", "u8");
    DType dtype = dtype_text == "u16" ? DType::U16 : dtype_text == "f32" ? DType::F32 : DType::U8;

    models::set_models_dir(args.option_or("models", pick_models_dir(*spec).string()));
    // Installed before the runner and the warm-up ask for sessions, so that those are built
    // through the timer. The local pointer is kept to read the counters afterwards.
    auto timed = std::make_shared<TimedBackend>(session::cpu_backend());
    session::set_backend(session::ENGINE_CPU, timed);
    try {
        // MiB to bytes: 512 becomes 536870912. Without the option the runner gets 0.
        const std::int64_t budget = std::int64_t(args.number_or("budget-mb", 0) * 1048576.0);
        tiling::TiledRunner runner(*spec, session::ENGINE_CPU, budget);
        const Array picture = synthetic_picture(width, height);
        // Two tiles first: the session's build and the runtime's working memory (planned at the
        // first run, allocated at the second) are not tiling work.
        const tiling::TileGrid grid = runner.grid(width, height);
        // A grid tile equal to the model's own is asked for as the default Tile, any other by
        // height and width. The warm-up has to name the size the runner will use, or it would
        // prepare a different session.
        const session::Tile size = grid.tile_h == spec->tile && grid.tile_w == spec->tile
                                       ? session::Tile()
                                       : session::Tile(grid.tile_h, grid.tile_w);
        session::Tensor window({1, 3, grid.tile_h, grid.tile_w});
        for (int i = 0; i < 2; ++i) session::get_session(*spec, session::ENGINE_CPU, size)->run({{"input", window}}, {"output"});
        // Drops the two warm-up runs from the counts, so that `runs` and `model_ms` cover the
        // timed call alone.
        timed->run_us = 0;
        timed->runs = 0;
        // A high-water mark, read after the picture and the warm-up: the later difference shows
        // only growth beyond this earlier peak.
        const long long rss_before = peak_rss_bytes();
        const double start = now_ms();
        Array out = runner.run(picture, scale, dtype);
        const double total_ms = now_ms() - start;
        // The sum over all runs. Were runs to overlap in time, it could exceed `total_ms` and turn
        // `outside_fraction` negative.
        const double model_ms = double(timed->run_us.load()) / 1000.0;
        const int s = scale ? scale : spec->scale;
        // Bytes of the model's output for an average tile: 4-byte floats, 3 channels, enlarged by
        // the model's own scale and not the requested one. A 256x256 tile at scale 4 gives 4 * 3 *
        // 65536 * 16 = 12582912.
        const long long tile_bytes = 4LL * 3 * grid.pixels() / grid.count() * spec->scale * spec->scale;
        const long long peak = peak_rss_bytes();
        // The last figure takes the finished output off the peak's growth and divides the rest by
        // one tile's output, so 2 means working memory worth two such tiles. It goes below zero
        // when the output fits partly under the earlier peak.
        print_json({{"model", spec->id},
                    {"models_dir", models::models_dir().string()},
                    {"size", std::to_string(width) + "x" + std::to_string(height)},
                    {"scale", s},
                    {"dtype", dtype_name(dtype)},
                    {"tiles", grid.count()},
                    {"tile", std::to_string(grid.tile_w) + "x" + std::to_string(grid.tile_h)},
                    {"window_pixels", static_cast<long long>(grid.pixels())},
                    {"runs", timed->runs.load()},
                    {"model_ms", model_ms},
                    {"total_ms", total_ms},
                    {"outside_fraction", (total_ms - model_ms) / total_ms},
                    {"peak_rss_bytes", peak},
                    {"peak_rss_before_run_bytes", rss_before},
                    {"output_bytes", static_cast<long long>(out.byte_size())},
                    {"input_bytes", static_cast<long long>(picture.byte_size())},
                    {"model_output_tile_bytes", tile_bytes},
                    {"growth_over_output_in_tiles",
                     double(peak - rss_before - static_cast<long long>(out.byte_size())) / double(tile_bytes)}});
    } catch (const std::exception& e) {
        // The engine's own backend has to return on this path too, or the timer would stay
        // installed after a failed run.
        session::set_backend(session::ENGINE_CPU, nullptr);
        return fail(e.what());
    }
    session::set_backend(session::ENGINE_CPU, nullptr);
    return 0;
}

}  // namespace

BRISORA_BENCH_COMMAND(tiles, "tiles", "MODEL_ID WxH [--scale S] [--dtype u8|u16|f32] [--models DIR] [--kernels auto|ort|own]", tiles_command);

}  // namespace brisora::bench
