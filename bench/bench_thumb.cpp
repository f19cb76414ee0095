// brisora_bench thumb: times the thumbnail of a photo file (reduced-scale decoding, then Lanczos).
#include "bench.h"

// standard library
#include <algorithm>

// ours
#include "photo/photo_io.h"

namespace brisora::bench {
namespace {

// Nothing is written to disk: the last thumbnail is kept only for its size in the report.
int thumb_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    if (args.positional.size() != 2) return fail("usage: thumb FILE EDGE [--repeat N]", 2);
    const std::string& file = args.positional[0];
    const int edge = std::stoi(args.positional[1]);
    const int repeat = std::max(1, int(args.number_or("repeat", 1)));
    // Larger than a run can plausibly take, so the first timing replaces it. With times of 12, 9
    // and 10 ms the report says 9.
    double best = 1e300;
    std::optional<Array> picture;
    for (int i = 0; i < repeat; ++i) {
        const double t0 = now_ms();
        picture = photo_io::thumbnail(file, edge);
        best = std::min(best, now_ms() - t0);
    }
    // Tested after the loop, outside the timing. `repeat` is at least 1, so an empty picture here
    // means the last call gave none.
    if (!picture) return fail("no thumbnail for '" + file + "'");
    print_json({{"path", file}, {"edge", edge}, {"width", picture->width()}, {"height", picture->height()},
                {"ms", best}, {"repeat", repeat}});
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(thumb, "thumb", "FILE EDGE [--repeat N]", brisora::bench::thumb_command);
