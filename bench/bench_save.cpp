// brisora_bench save: reads a photo, then times saving it as a result (JPEG, PNG or 16-bit TIFF).
#include "bench.h"

// ours
#include "photo/photo_io.h"

namespace brisora::bench {
namespace {

int save_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    if (args.positional.size() != 3) return fail("usage: save FILE FORMAT OUTDIR [--dpi N]", 2);
    const std::string& file = args.positional[0];
    const std::string& choice = args.positional[1];
    const std::string& folder = args.positional[2];
    const double dpi = args.number_or("dpi", 0.0);

    const photo_io::Photo photo = photo_io::load_photo(file);
    const std::string fmt = photo_io::resolve_format(choice, photo);
    // The export hands the writer the engine's output at the depth of the format; so does this.
    const Array pixels = photo_io::_to_uint(photo.rgb, fmt == photo_io::FORMAT_TIFF16 ? 16 : 8);
    const double t0 = now_ms();
    // The name really written: another program may take the chosen one first.
    const std::string path = photo_io::save_photo(pixels, photo, photo_io::output_path(photo, folder, fmt), fmt,
                                                  dpi > 0 ? std::optional<double>(dpi) : std::nullopt,
                                                  platform::Naming::Fresh);
    const double ms = now_ms() - t0;
    print_json({{"path", path}, {"format", fmt}, {"width", pixels.width()}, {"height", pixels.height()},
                {"ms", ms}, {"peak_rss_bytes", peak_rss_bytes()}});
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(save, "save", "FILE FORMAT OUTDIR [--dpi N]", brisora::bench::save_command);
