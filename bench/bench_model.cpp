// Benchmark of one model file on the processor: a picture of a given size run through it once, tiled for tile kinds.
#include "bench.h"

// standard library
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

// ours
#include "engine/core.h"
#include "engine/models.h"
#include "engine/session.h"
#include "engine/tiling.h"

namespace brisora::bench {
namespace {

using session::NamedTensor;
using session::Tensor;

/// The inputs of the model's kind for a height × width picture, filled with a mid grey ramp.
std::vector<NamedTensor> kind_inputs(const models::ModelSpec& spec, int height, int width) {
    auto filled = [&](std::int64_t channels, float base) {
        Tensor t({1, channels, height, width});
        for (std::size_t i = 0; i < t.size(); ++i) t.data()[i] = base + 0.25f * float(i % 97) / 97.0f;
        return t;
    };
    const std::string& k = spec.kind;
    if (k == models::SCRATCHES || k == models::COLORIZE) return {{"input", filled(1, 0.4f)}};
    if (k == models::INPAINT) return {{"input", filled(3, 0.4f)}, {"mask", filled(1, 0.0f)}};
    if (k == models::DENOISE_VIDEO) return {{"input", filled(15, 0.4f)}, {"noise", filled(1, 0.05f)}};
    if (k == models::INTERPOLATE) {
        Tensor t({1, 1, 1, 1});
        t.data()[0] = 0.5f;
        return {{"img0", filled(3, 0.3f)}, {"img1", filled(3, 0.5f)}, {"timestep", t}};
    }
    return {{"input", filled(3, 0.4f)}};
}

bool tiled_kind(const std::string& kind) {
    return kind == models::DENOISE || kind == models::UPSCALE || kind == models::UPSCALE_HALF;
}

/// A photo-like picture: gradients and a hard edge.
Array picture(int width, int height) {
    Array a = Array::uninit(height, width, 3, DType::F32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                a.at<float>(y, x, c) = 0.2f + 0.5f * float(x) / float(width) * (x > width / 3 ? 1.0f : 0.6f) +
                                       0.1f * float(c) * float(y) / float(height);
    return a;
}

/// Tile kinds: the tiled runner over the whole picture, the session built beforehand.
int run_tiled(const models::ModelSpec& spec, int width, int height) {
    const double t0 = now_ms();
    session::get_session(spec, session::ENGINE_CPU);
    const double t1 = now_ms();
    tiling::TiledRunner runner(spec, session::ENGINE_CPU);
    const Array out = runner.run(picture(width, height));
    const double t2 = now_ms();
    const int tiles = runner.tile_count(width, height);
    print_json({{"model", spec.id},
                {"file", spec.file},
                {"width", width},
                {"height", height},
                {"tile", spec.tile},
                {"tiles", tiles},
                {"output", {out.height(), out.width(), out.channels()}},
                {"build_ms", t1 - t0},
                {"run_ms", t2 - t1},
                {"ms_per_tile", (t2 - t1) / tiles},
                {"peak_rss_mb", double(peak_rss_bytes()) / (1 << 20)}});
    return 0;
}

/// The other kinds: one run of the session built for that size.
int run_whole(const models::ModelSpec& spec, int width, int height) {
    if (spec.fixed_shape && (width != spec.tile || height != spec.tile))
        return fail(spec.id + " takes only " + std::to_string(spec.tile) + "x" + std::to_string(spec.tile));
    std::vector<NamedTensor> inputs = kind_inputs(spec, height, width);
    const double t0 = now_ms();
    session::SessionPtr s = session::new_session(spec, session::ENGINE_CPU, session::Tile(height, width));
    const double t1 = now_ms();
    std::vector<Tensor> out = s->run(inputs, {"output"});
    const double t2 = now_ms();
    print_json({{"model", spec.id},
                {"file", spec.file},
                {"width", width},
                {"height", height},
                {"output_shape", out.at(0).shape()},
                {"build_ms", t1 - t0},
                {"run_ms", t2 - t1},
                {"peak_rss_mb", double(peak_rss_bytes()) / (1 << 20)}});
    return 0;
}

int model_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    int width = 0, height = 0;
    if (args.positional.size() != 2 || std::sscanf(args.positional[1].c_str(), "%dx%d", &width, &height) != 2 ||
        width <= 0 || height <= 0)
        return fail("usage: model ID WxH", 2);
    const models::ModelSpec* spec = models::MODELS.find(args.positional[0]);
    if (!spec) return fail("unknown model '" + args.positional[0] + "'");
    if (!spec->available()) return fail("missing model file " + spec->path().string());
    try {
        return tiled_kind(spec->kind) ? run_tiled(*spec, width, height) : run_whole(*spec, width, height);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace

BRISORA_BENCH_COMMAND(model, "model", "ID WxH  (a catalogue model over a WxH picture on the processor, tiled for tile kinds)", model_command);

}  // namespace brisora::bench
