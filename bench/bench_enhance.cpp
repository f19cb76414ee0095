// brisora_bench enhance: a photo file to a result file without any window, with the time of each stage.
#include "bench.h"

// standard library
#include <filesystem>
#include <tuple>

// ours
#include "engine/pipeline.h"
#include "engine/restore.h"
#include "engine/session.h"
#include "photo/photo_io.h"

namespace brisora::bench {
namespace {

constexpr const char* USAGE =
    "FILE OUTDIR [--denoise 0..1] [--scale 1|2|4] [--quality fast|standard|max] [--sharpen] [--natural] "
    "[--scratches] [--colorize] [--strength gentle|normal|strong] [--format same|jpeg|png|tiff16] [--dpi N] "
    "[--engine gpu|cpu] [--int8 on|off] [--kernels auto|ort|own|own-avx2]";

// The settings are checked first, then the engine is chosen, and only then does the clock start.
// The photo is read, restored if asked, enhanced and saved, with one time stamp between stages.
int enhance_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv, {"sharpen", "natural", "scratches", "colorize"});
    if (args.positional.size() != 2) return fail(std::string("usage: enhance ") + USAGE, 2);
    const std::string& file = args.positional[0];
    const std::string& folder = args.positional[1];

    // An empty result means the options were refused. The int8 and kernels options are applied
    // only after that check, and before any engine is probed.
    const std::optional<pipeline::EnhanceSettings> chosen = photo_settings(args);
    if (!chosen || !apply_int8_option(args) || !apply_kernels_option(args)) return 2;
    pipeline::EnhanceSettings settings = *chosen;
    const std::string choice = args.option_or("format", "same");
    const double dpi = args.number_or("dpi", 0.0);
    // Only an explicit cpu skips the probe. With no option the first test sees an empty text and
    // the second sees gpu, so the probe is asked for the graphics processor.
    std::string engine = args.option_or("engine", "") == "cpu" ? session::ENGINE_CPU
                                                                     : session::probe(args.option_or("engine", "gpu") == "gpu").engine;

    // Probing the engine lies before this stamp and is not part of total_ms.
    const double t0 = now_ms();
    const photo_io::Photo photo = photo_io::load_photo(file);
    const double t_read = now_ms();
    // The format can be settled only once the photo is loaded. This falls after t_read, so its
    // small cost counts towards restore_ms.
    const std::string fmt = photo_io::resolve_format(choice, photo);
    // The sample depth is fixed before the enhancement, because enhance produces the result
    // directly in this type.
    const DType out_dtype = fmt == photo_io::FORMAT_TIFF16 ? DType::U16 : DType::U8;
    // As the export run does: an old photo is restored first, and the enhancement starts from
    // the restoration on the engine it left.
    Array source = photo.rgb;
    // The tie replaces both the picture and the engine, so the enhancement and the printed engine
    // follow what the restoration returned.
    if (settings.restoring()) std::tie(source, engine) = restore::restore(photo.rgb, settings, engine);
    const double t_restore = now_ms();
    const Array result = pipeline::enhance(source, settings, engine, out_dtype);
    const double t_enhance = now_ms();
    // Creating the folder counts towards save_ms.
    std::filesystem::create_directories(folder);
    // The printed path is the one save_photo returns. A dpi of 0, the default, or below is passed
    // on as no value.
    const std::string path =
        photo_io::save_photo(result, photo, photo_io::output_path(photo, folder, fmt), fmt,
                             dpi > 0 ? std::optional<double>(dpi) : std::nullopt, platform::Naming::Fresh);
    const double t_save = now_ms();
    // Neighbouring stages share a stamp, so the four stage times add up to total_ms.
    print_json({{"path", path},
                {"engine", engine},
                {"width", result.width()},
                {"height", result.height()},
                {"read_ms", t_read - t0},
                {"restore_ms", t_restore - t_read},
                {"enhance_ms", t_enhance - t_restore},
                {"save_ms", t_save - t_enhance},
                {"total_ms", t_save - t0},
                {"peak_rss_bytes", peak_rss_bytes()}});
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(enhance, "enhance", brisora::bench::USAGE, brisora::bench::enhance_command);
