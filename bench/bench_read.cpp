// brisora_bench read: decodes photo files and reports what the reader found, with the time taken.
#include "bench.h"

// ours
#include "photo_io.h"

namespace brisora::bench {
namespace {

int read_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    if (args.positional.empty()) return fail("usage: read FILE...", 2);
    int status = 0;
    for (const std::string& path : args.positional) {
        const double start = now_ms();
        try {
            const photo_io::Photo photo = photo_io::load_photo(path);
            const double ms = now_ms() - start;
            print_json({{"path", path},
                        {"format", photo.source_format},
                        {"width", photo.size().first},
                        {"height", photo.size().second},
                        {"bits", photo.bits},
                        {"grayscale", photo.grayscale},
                        {"alpha", photo.alpha.has_value()},
                        {"orientation", photo.exif ? photo.exif->orientation().value_or(1) : 1},
                        {"exif_entries", photo.exif ? photo.exif->entry_count() : 0},
                        {"icc_bytes", photo.icc ? photo.icc->size() : 0},
                        {"ms", ms}});
        } catch (const std::exception& e) {
            print_json({{"path", path}, {"error", e.what()}});
            status = 1;
        }
    }
    return status;
}

BRISORA_BENCH_COMMAND(read, "read", "FILE...  (decode each photo; JSON line per file)", read_command);

}  // namespace
}  // namespace brisora::bench
