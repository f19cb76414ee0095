// Will a job fit? The peak memory of one photo's export, of a model's session, and what is free.
#include "engine/memory.h"

// standard library
#include <algorithm>
#include <iterator>
#include <string_view>

// ours
#include "foundation/logging_setup.h"
#include "engine/session.h"
#include "engine/tiling.h"
#include "platform/meminfo.h"

namespace brisora::memory {
namespace {

const logging::Logger LOG("engine.memory");

// Measured process memory per pixel, rounded up.
std::int64_t save_per_pixel(const std::string& fmt) {
    if (fmt == "png") return 8;
    if (fmt == "tiff16") return 11;
    return 16;
}

std::int64_t resize_per_pixel(const std::string& fmt) { return fmt == "tiff16" ? 24 : 12; }

constexpr std::int64_t SHOWN_CAP_BYTES = 201'326'592;  // 192 MiB

// The growth of the peak process memory per window pixel on the processor at 2x (the runner's
// resize included), between two window sizes, and what the process holds with the model's session
// built and run at the smallest window; measured with `brisora_bench tiles`, rounded up.
// A model our own kernels run has its figures on them apart: x4plus's window holds 1536 bytes a
// pixel there (against ONNX Runtime's 11 KB), and its transformed weights (four times the file's)
// hold more beside. With 2048 bytes a pixel of buffers its windows took the 12 MP job to 2.12 GB at
// the figure 2048 and to 1.89-1.93 GB at 2560; with a quarter less a pixel, 2048 took it to 1.76 GB.
struct TileFigure {
    const char* model;
    std::int64_t bytes_per_pixel;
    std::int64_t fixed_bytes;
    bool own_kernels = false;  ///< the figures on our own kernels, when they run it
};
constexpr TileFigure TILE_FIGURES[] = {
    {"realesr-general-x4v3", 1024, 96LL << 20},
    {"realesr-general-x4v3-half", 1024, 96LL << 20},
    {"realesrgan-x4plus", 11264, 256LL << 20},
    {"realesrgan-x4plus", 2048, 576LL << 20, true},
    {"hat-real-x4", 11264, 256LL << 20},
};

const TileFigure& tile_figure(const models::ModelSpec& spec) {
    // The 8-bit copies stay on ONNX Runtime, and so does a file that is not the network our kernels
    // run: its windows must be sized for ONNX Runtime's memory.
    const bool own = session::processor_file(spec) == spec.path() && session::own_kernels_take(spec.path());
    const TileFigure* largest = &TILE_FIGURES[0];
    const TileFigure* found = nullptr;
    for (const auto& f : TILE_FIGURES) {
        if (spec.id == f.model && (!found || f.own_kernels == own)) found = &f;
        if (f.bytes_per_pixel > largest->bytes_per_pixel ||
            (f.bytes_per_pixel == largest->bytes_per_pixel && f.fixed_bytes > largest->fixed_bytes))
            largest = &f;
    }
    return found ? *found : *largest;
}

// The models whose planned session takes a megapixel's job over SMALL_JOB_PEAK (x4plus at its
// fixed 256 tile: 1.01-1.02 GB at 1152 x 864 and 2x, 0.96 GB at 256 x 192); every other model's
// job peaked under it planned (README, "Speed on the processor").
constexpr std::string_view LEAN_WHEN_SMALL[] = {"hat-real-x4"};

// What a job holds per picture pixel beside the windows at 2x: the decoded photo, its float copy,
// the result and the written file's buffers; measured with `brisora_bench enhance`, rounded up.
constexpr std::int64_t JOB_BYTES_PER_PIXEL = 64;

// A large photo's least window: a core of four times the context on each side.
constexpr std::int64_t WIDE_WINDOW_CONTEXTS = 6;

}  // namespace

std::int64_t photo_bytes(Size source, int scale, Size written, const std::string& fmt, bool alpha, bool restoring,
                         bool natural) {
    const std::int64_t n = source.width * source.height;
    const std::int64_t made = n * scale * scale;
    const std::int64_t out = written.width * written.height;
    std::int64_t need = (scale == 1 || natural) ? n * 64 : n * 24;
    std::int64_t save = out * save_per_pixel(fmt);
    if (scale > 1 && made != out) save = std::max(save, made * resize_per_pixel(fmt));
    if (natural && scale > 1) need = std::max({need, 12 * n + 19 * made, save});
    else need += save;
    const std::int64_t shown = 12 * n + 20 * n + (fmt == "tiff16" ? 9 : 3) * out + std::min(3 * out, SHOWN_CAP_BYTES);
    need = std::max(need, shown);
    if (alpha) need += 4 * n + 8 * out;
    if (restoring) need = std::max(110 * n, need + 12 * n);
    return need;
}

std::int64_t _session_size(const std::string& model_id, const std::string& engine) {
    const auto& spec = models::MODELS.at(model_id);
    const int mb = engine == session::ENGINE_GPU ? spec.session_mb.first : spec.session_mb.second;
    return std::int64_t(mb) * 1'048'576;
}

std::int64_t session_bytes(const models::ModelSpec& spec, const std::string& engine) {
    const auto loaded = session::loaded();
    if (loaded.count({spec.id, engine})) return 0;
    std::int64_t freed = 0;
    for (const auto& [model, on] : loaded)
        if (model != spec.id) freed += _session_size(model, on);
    return std::max<std::int64_t>(0, _session_size(spec.id, engine) - freed);
}

std::int64_t tile_bytes_per_pixel(const models::ModelSpec& spec) { return tile_figure(spec).bytes_per_pixel; }

std::int64_t tile_fixed_bytes(const models::ModelSpec& spec, int width, int height) {
    return tile_figure(spec).fixed_bytes + JOB_BYTES_PER_PIXEL * width * height;
}

std::int64_t tile_budget_bytes(const models::ModelSpec& spec, int width, int height) {
    const std::int64_t n = std::int64_t(width) * height;
    const std::int64_t wide = WIDE_WINDOW_CONTEXTS * tiling::pad_of(spec);
    const std::int64_t least = std::max(TILE_BUDGET_LEAST, wide * wide * tile_bytes_per_pixel(spec));
    const std::int64_t large = std::clamp(TILE_BUDGET_PER_PIXEL * n, least, std::max(least, TILE_BUDGET_MOST));
    // A larger photo may take more in all, in step with its size, so the cap fades out above a megapixel.
    const std::int64_t job = std::max(SMALL_JOB_PEAK, SMALL_JOB_PEAK / SMALL_JOB_PIXELS * n);
    return std::max<std::int64_t>(1, std::min(large, job - tile_fixed_bytes(spec, width, height)));
}

session::Footprint session_footprint(const models::ModelSpec& spec, const std::string& engine, int width,
                                     int height) {
    if (session::normalise_engine(engine) != session::ENGINE_CPU) return session::Footprint::PLANNED;
    if (std::int64_t(width) * height > SMALL_JOB_PIXELS) return session::Footprint::PLANNED;
    const bool listed = std::find(std::begin(LEAN_WHEN_SMALL), std::end(LEAN_WHEN_SMALL), spec.id) !=
                        std::end(LEAN_WHEN_SMALL);
    return listed ? session::Footprint::LEAN : session::Footprint::PLANNED;
}

std::int64_t tile_pixels(const models::ModelSpec& spec, std::int64_t budget_bytes) {
    return budget_bytes / tile_bytes_per_pixel(spec);
}

std::optional<std::int64_t> available() {
    std::string why;
    auto bytes = platform::available_commit_bytes(&why);
    if (!bytes) LOG.debug("GlobalMemoryStatusEx unavailable: %s", why.c_str());
    return bytes;
}

}  // namespace brisora::memory
