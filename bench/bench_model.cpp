// Benchmark of one model file on the processor: a picture of a given size run through it once, tiled for tile kinds.
#include "bench.h"

// standard library
#include <algorithm>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

/// The convolutions' floating-point operations per input pixel of a model file, as the model tool
/// counted them (model_checks/flops.json beside the models folder); 0 when not counted.
double flops_per_pixel(const models::ModelSpec& spec) {
    std::ifstream in(models::models_dir().parent_path() / "model_checks" / "flops.json");
    const nlohmann::json flops = nlohmann::json::parse(in, nullptr, false);
    if (flops.is_discarded() || !flops.contains(spec.file)) return 0;
    return flops[spec.file].get<double>();
}

/// The processor's peak estimate: cores × float lanes of its widest vector unit × 2 (a fused
/// multiply-add is two operations) × clock. Cores with two FMA units per core double it.
nlohmann::json processor_peak() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, flags;
    double mhz = 0;
    while (std::getline(in, line) && (flags.empty() || mhz == 0)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (line.starts_with("flags") && flags.empty()) flags = " " + line.substr(colon + 1) + " ";
        if (line.starts_with("cpu MHz") && mhz == 0) std::istringstream(line.substr(colon + 1)) >> mhz;
    }
    const int lanes = flags.find(" avx512f ") != std::string::npos ? 16
                      : flags.find(" avx2 ") != std::string::npos ? 8
                                                                   : 4;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return {{"cores", cores},
            {"float_lanes", lanes},
            {"fma", flags.find(" fma ") != std::string::npos},
            {"ghz", mhz / 1000},
            {"peak_gflops", double(cores) * lanes * 2 * mhz / 1000}};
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
    const double gflop = flops_per_pixel(spec) * spec.tile * spec.tile * tiles / 1e9;
    print_json({{"model", spec.id},
                {"file", session::processor_file(spec).filename().string()},
                {"width", width},
                {"height", height},
                {"tile", spec.tile},
                {"tiles", tiles},
                {"output", {out.height(), out.width(), out.channels()}},
                {"build_ms", t1 - t0},
                {"run_ms", t2 - t1},
                {"ms_per_tile", (t2 - t1) / tiles},
                {"ms_per_output_megapixel", (t2 - t1) / (double(out.height()) * out.width() / 1e6)},
                {"gflops", gflop / ((t2 - t1) / 1000)},
                {"processor", processor_peak()},
                {"peak_rss_mb", double(peak_rss_bytes()) / (1 << 20)}});
    return 0;
}

/// The other kinds: `runs` runs of the session built for that size; the first (cold) run, and
/// the median of the later (warm) ones when there are any.
int run_whole(const models::ModelSpec& spec, int width, int height, int runs) {
    if (spec.fixed_shape && (width != spec.tile || height != spec.tile))
        return fail(spec.id + " takes only " + std::to_string(spec.tile) + "x" + std::to_string(spec.tile));
    std::vector<NamedTensor> inputs = kind_inputs(spec, height, width);
    const double t0 = now_ms();
    session::SessionPtr s = session::new_session(spec, session::ENGINE_CPU, session::Tile(height, width));
    const double t1 = now_ms();
    std::vector<Tensor> out = s->run(inputs, {"output"});
    const double t2 = now_ms();
    std::vector<double> warm;
    for (int i = 1; i < runs; ++i) {
        const double a = now_ms();
        s->run(inputs, {"output"});
        warm.push_back(now_ms() - a);
    }
    std::sort(warm.begin(), warm.end());
    const double warm_ms = warm.empty() ? t2 - t1 : warm[warm.size() / 2];
    print_json({{"model", spec.id},
                {"file", session::processor_file(spec).filename().string()},
                {"width", width},
                {"height", height},
                {"output_shape", out.at(0).shape()},
                {"build_ms", t1 - t0},
                {"run_ms", t2 - t1},
                {"warm_runs", warm.size()},
                {"warm_ms", warm_ms},
                {"gflops", flops_per_pixel(spec) * width * height / 1e9 / (warm_ms / 1000)},
                {"processor", processor_peak()},
                {"peak_rss_mb", double(peak_rss_bytes()) / (1 << 20)}});
    return 0;
}

int model_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    int width = 0, height = 0;
    if (args.positional.size() != 2 || std::sscanf(args.positional[1].c_str(), "%dx%d", &width, &height) != 2 ||
        width <= 0 || height <= 0)
        return fail("usage: model ID[,ID...] WxH [--models DIR] [--runs N] [--int8 on|off] [--kernels auto|ort|own|own-avx2]", 2);
    if (!apply_int8_option(args) || !apply_kernels_option(args)) return 2;
    if (auto dir = args.option("models")) models::set_models_dir(*dir);
    const int runs = std::max(1, int(args.number_or("runs", 1)));
    // Several models in one run share the machine's state, so their figures compare.
    std::vector<const models::ModelSpec*> specs;
    std::istringstream ids(args.positional[0]);
    for (std::string id; std::getline(ids, id, ',');) {
        const models::ModelSpec* spec = models::MODELS.find(id);
        if (!spec) return fail("unknown model '" + id + "'");
        if (!spec->available()) return fail("missing model file " + spec->path().string());
        specs.push_back(spec);
    }
    int status = 0;
    for (const models::ModelSpec* spec : specs) {
        try {
            const int rc = tiled_kind(spec->kind) ? run_tiled(*spec, width, height)
                                                  : run_whole(*spec, width, height, runs);
            status = std::max(status, rc);
        } catch (const std::exception& e) {
            status = std::max(status, fail(e.what()));
        }
    }
    return status;
}

}  // namespace

BRISORA_BENCH_COMMAND(model, "model", "ID[,ID...] WxH [--models DIR] [--runs N] [--int8 on|off] [--kernels auto|ort|own|own-avx2]  (catalogue models over a WxH picture on the processor, "
                      "tiled for tile kinds; time, GFLOP/s and the processor's peak; whole-picture kinds N runs, the warm median)", model_command);

}  // namespace brisora::bench
