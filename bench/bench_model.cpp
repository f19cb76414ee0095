// Benchmark of one model file: a session built and run once on the processor over a picture of a given size.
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

int model_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    int width = 0, height = 0;
    if (args.positional.size() != 2 || std::sscanf(args.positional[1].c_str(), "%dx%d", &width, &height) != 2 ||
        width <= 0 || height <= 0)
        return fail("usage: model ID WxH", 2);
    const models::ModelSpec* spec = models::MODELS.find(args.positional[0]);
    if (!spec) return fail("unknown model '" + args.positional[0] + "'");
    if (spec->fixed_shape && (width != spec->tile || height != spec->tile))
        return fail(spec->id + " takes only " + std::to_string(spec->tile) + "x" + std::to_string(spec->tile));
    if (!spec->available()) return fail("missing model file " + spec->path().string());
    try {
        std::vector<NamedTensor> inputs = kind_inputs(*spec, height, width);
        const double t0 = now_ms();
        session::SessionPtr s = session::new_session(*spec, session::ENGINE_CPU, session::Tile(height, width));
        const double t1 = now_ms();
        std::vector<Tensor> out = s->run(inputs, {"output"});
        const double t2 = now_ms();
        print_json({{"model", spec->id},
                    {"file", spec->file},
                    {"width", width},
                    {"height", height},
                    {"output_shape", out.at(0).shape()},
                    {"build_ms", t1 - t0},
                    {"run_ms", t2 - t1},
                    {"peak_rss_mb", double(peak_rss_bytes()) / (1 << 20)}});
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return 0;
}

}  // namespace

BRISORA_BENCH_COMMAND(model, "model", "ID WxH  (one run of a catalogue model on the processor)", model_command);

}  // namespace brisora::bench
