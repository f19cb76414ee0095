// Benchmark of the shared resampler: one picture brought to a size with one kernel.
#include "bench.h"

// standard library
#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

// ours
#include "engine/resample.h"
#include "photo/photo_io.h"

namespace brisora::bench {
namespace {

/// A photo-like 8-bit picture: gradients, hard-edged blocks and noise.
Array synthetic_photo(int width, int height) {
    Array a = Array::uninit(height, width, 3, DType::U8);
    // The fixed seed repeats the same noise on each run with the same standard library, so timings
    // from separate runs are of the same picture.
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = a.row<std::uint8_t>(y);
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                // The sum wraps at 256, which adds sharp edges to the gradients. In a 256x256
                // picture, x = 255, y = 128, c = 1 gives 254 + 64 + 40 = 358, stored as 102 before
                // noise.
                int v = (x * 255 / width + y * 128 / height + c * 40) % 256;
                // The shifts cut the picture into 64-pixel squares, and the squares whose column
                // and row numbers add up to a multiple of 5 get one flat colour: x = 320, y = 0 is
                // column 5, row 0, so it is filled.
                if (((x >> 6) + (y >> 6)) % 5 == 0) v = c == 1 ? 20 : 235;
                // Without the clamp, a value such as 250 + 12 would wrap to 6 in the 8-bit cast.
                row[std::size_t(x) * 3 + std::size_t(c)] = std::uint8_t(std::clamp(v + noise(gen), 0, 255));
            }
    }
    return a;
}

/// "synthetic:WxH" or a photo file, as an 8-bit picture.
Array load_source(const std::string& spec) {
    int w = 0, h = 0;
    // Both numbers must be read and be positive; otherwise the whole text, "synthetic:800" for
    // instance, is treated as a file name.
    if (std::sscanf(spec.c_str(), "synthetic:%dx%d", &w, &h) == 2 && w > 0 && h > 0) return synthetic_photo(w, h);
    return resample::convert(photo_io::load_photo(spec).rgb, DType::U8);
}

int run_resize(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    if (args.positional.size() != 3)
        return fail("usage: resize FILE|synthetic:WxH W H [--kind lanczos|bicubic|bilinear] [--type u8|f32] "
                    "[--threads N] [--repeat N]",
                    2);
    // std::stoi throws on text that is no number; this is outside the try block below, so the
    // handler in main reports it.
    const int width = std::stoi(args.positional[1]), height = std::stoi(args.positional[2]);
    const std::string kind = args.option_or("kind", "lanczos");
    const std::string type = args.option_or("type", "u8");
    const int threads = int(args.number_or("threads", 0));
    const int repeats = std::max(1, int(args.number_or("repeat", 5)));
    if (kind != "lanczos" && kind != "bicubic" && kind != "bilinear") return fail("unknown kind " + kind, 2);
    if (type != "u8" && type != "f32") return fail("unknown type " + type, 2);
    if (width < 1 || height < 1) return fail("the size must be at least 1x1", 2);

    Array src;
    try {
        src = load_source(args.positional[0]);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Float input for the float kernels; bilinear always works in float.
    if (type == "f32" || kind == "bilinear") src = resample::unit_from_u8(src);
    if (kind == "bicubic" && type != "u8") return fail("bicubic is 8-bit only", 2);

    // The thread count is set before the first timed run, and the report reads it back through
    // parallel_threads() instead of repeating the option.
    set_parallel_threads(threads);
    std::vector<double> times;
    Array out;
    for (int i = 0; i < repeats; ++i) {
        const double t0 = now_ms();
        // The argument order differs: bilinear takes height before width, the other kernels width
        // before height.
        if (kind == "bilinear") out = resample::bilinear(src, height, width);
        else if (kind == "bicubic") out = resample::bicubic_u8(src, width, height);
        else if (type == "u8") out = resample::lanczos_u8(src, width, height);
        else out = resample::lanczos_f32(src, width, height);
        times.push_back(now_ms() - t0);
    }
    // Sorting puts the best time first and the median in the middle: index 2 of the default 5
    // runs. An even count takes the upper of the two middle times.
    std::sort(times.begin(), times.end());
    print_json({{"bench", "resize"},
                {"kind", kind},
                {"type", type},
                {"source", {src.width(), src.height()}},
                {"size", {out.width(), out.height()}},
                {"threads", parallel_threads()},
                {"repeats", repeats},
                {"best_ms", times.front()},
                {"median_ms", times[times.size() / 2]},
                {"peak_rss_bytes", peak_rss_bytes()}});
    return 0;
}

}  // namespace

BRISORA_BENCH_COMMAND(resize, "resize", "FILE|synthetic:WxH W H [--kind lanczos|bicubic|bilinear] [--threads N]",
                      run_resize);

}  // namespace brisora::bench
