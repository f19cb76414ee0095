// Benchmarks of the framing on the export path: a tilt (one bicubic pass) and a quarter turn with a crop.
#include "bench.h"

// standard library
#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

// ours
#include "photo/edits.h"

namespace brisora::bench {
namespace {

/// A synthetic photo: smooth gradients with noise, so no branch is always taken.
Array synthetic(int width, int height, DType type) {
    // Array takes rows before columns, so the height goes first. The memory starts uninitialised,
    // and the loops below have to write every sample.
    Array a = Array::uninit(height, width, 3, type);
    // The fixed seed gives each run the same noise, so timings of two runs compare the same
    // picture.
    std::mt19937 gen(1);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                // Without noise the sum runs from 0 at the top left of channel 0 to almost 1 at
                // the bottom right of channel 2. Noise can push it past either end, and the clamp
                // keeps the conversion to 8 bits in range. Halfway across and down in channel 1 it
                // is 0.25 + 0.15 + 0.1 = 0.5, stored as 128.
                const float v = std::clamp(0.5f * x / width + 0.3f * y / height + 0.1f * c + noise(gen), 0.0f, 1.0f);
                if (type == DType::U8)
                    a.at<std::uint8_t>(y, x, c) = std::uint8_t(v * 255.0f + 0.5f);
                else
                    a.at<float>(y, x, c) = v;
            }
    return a;
}

// Both numbers must be read and be above zero. On false the outputs may already have been
// overwritten, so callers must not use them.
bool parse_size(const std::string& text, int& width, int& height) {
    return std::sscanf(text.c_str(), "%dx%d", &width, &height) == 2 && width > 0 && height > 0;
}

/// Best of `repeats` runs of `apply`, in milliseconds.
double best_ms(const Array& src, const edits::Edit& edit, int threads, int repeats, Array* out) {
    // Any real time beats this start value. With no repeats it would be returned as it is, which
    // is why run_edit raises the count to at least 1.
    double best = 1e300;
    for (int i = 0; i < repeats; ++i) {
        const double t0 = now_ms();
        *out = edits::apply(src, edit, threads);
        best = std::min(best, now_ms() - t0);
    }
    return best;
}

// Both commands share this body: a tilt needs an angle as second argument and has no crop, while a
// turn keeps the angle at 0 and cuts to the middle 90 percent of each side.
int run_edit(int argc, char** argv, bool tilt) {
    const Args args = parse_args(argc, argv);
    int width = 0, height = 0;
    if (args.positional.size() < (tilt ? 2u : 1u) || !parse_size(args.positional[0], width, height))
        return fail(tilt ? "usage: tilt WxH ANGLE [--threads N] [--quarter Q] [--type u8|f32] [--repeat N]"
                         : "usage: turn WxH [--quarter Q] [--threads N] [--type u8|f32] [--repeat N]",
                    2);
    const double angle = tilt ? std::stod(args.positional[1]) : 0.0;
    const int threads = int(args.number_or("threads", 0));
    const int quarter = int(args.number_or("quarter", tilt ? 0 : 1));
    const int repeats = std::max(1, int(args.number_or("repeat", 3)));
    const std::string type_name = args.option_or("type", "u8");
    // Any name other than f32 selects 8-bit samples.
    const DType type = type_name == "f32" ? DType::F32 : DType::U8;
    const Array src = synthetic(width, height, type);
    // A crop as the crop dialog leaves it, so the cut or the coefficients are not trivial.
    const edits::Edit edit(quarter, angle, tilt ? std::nullopt : std::optional(edits::Crop{0.05, 0.05, 0.9, 0.9}));
    Array out;
    const double ms = best_ms(src, edit, threads, repeats, &out);
    // The baseline for the speedup is a single run, not the best of several. When one thread was
    // asked for, the first result is reused and the speedup is exactly 1.
    const double one_ms = threads == 1 ? ms : best_ms(src, edit, 1, 1, &out);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The rate counts output pixels: 24,000,000 of them in 100 ms give 24,000,000 / 1000 / 100 =
    // 240 megapixels per second.
    print_json({{"command", tilt ? "tilt" : "turn"},
                {"size", args.positional[0]},
                {"type", type_name},
                {"angle", angle},
                {"quarter", quarter},
                {"threads", threads ? threads : int(cores)},
                {"out", std::to_string(out.width()) + "x" + std::to_string(out.height())},
                {"ms", ms},
                {"ms_one_thread", one_ms},
                {"speedup", one_ms / ms},
                {"megapixels_per_s", double(out.pixel_count()) / 1e3 / ms},
                {"peak_rss_mb", double(peak_rss_bytes()) / (1 << 20)}});
    return 0;
}

int tilt_command(int argc, char** argv) { return run_edit(argc, argv, true); }
int turn_command(int argc, char** argv) { return run_edit(argc, argv, false); }

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(tilt, "tilt", "WxH ANGLE [--threads N] [--quarter Q] [--type u8|f32] [--repeat N]",
                      brisora::bench::tilt_command);
BRISORA_BENCH_COMMAND(turn, "turn", "WxH [--quarter Q] [--threads N] [--type u8|f32] [--repeat N]",
                      brisora::bench::turn_command);
