// brisora_bench qimage: a picture to a Qt image (RGB888 copy and RGB32 pass) against a plain memcpy.
#include "bench.h"

// standard library
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

// ours
#include "engine/core.h"
#include "ui/ui.h"

namespace brisora::bench {
namespace {

/// Best of `repeat` timings of `fn`, in milliseconds.
template <typename Fn> double best_ms(int repeat, Fn&& fn) {
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const double t0 = now_ms();
        fn();
        best = std::min(best, now_ms() - t0);
    }
    return best;
}

int qimage_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    int width = 0, height = 0;
    if (args.positional.size() != 1 || std::sscanf(args.positional[0].c_str(), "%dx%d", &width, &height) != 2 ||
        width <= 0 || height <= 0)
        return fail("usage: qimage WIDTHxHEIGHT [--repeat N]", 2);
    const int repeat = std::max(1, int(args.number_or("repeat", 5)));

    Array rgb = Array::uninit(height, width, 3, DType::U8);
    std::uint8_t* p = rgb.bytes();
    for (std::size_t i = 0; i < rgb.byte_size(); ++i) p[i] = std::uint8_t(i * 7);

    // The floor: the same bytes copied into a new buffer that is touched once.
    volatile std::uint8_t sink = 0;
    const double memcpy_ms = best_ms(repeat, [&] {
        std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[rgb.byte_size()]);
        std::memcpy(copy.get(), rgb.bytes(), rgb.byte_size());
        sink = sink + copy[rgb.byte_size() / 2];
    });
    const double rgb888_ms = best_ms(repeat, [&] {
        const QImage img = ui::array_to_qimage(rgb);
        sink = sink + img.constBits()[0];
    });
    const double rgb32_ms = best_ms(repeat, [&] {
        const QImage img = ui::array_to_rgb32(rgb);
        sink = sink + img.constBits()[0];
    });
    print_json({{"width", width},
                {"height", height},
                {"repeat", repeat},
                {"memcpy_ms", memcpy_ms},
                {"qimage_ms", rgb888_ms},
                {"qimage_ratio", rgb888_ms / memcpy_ms},
                {"rgb32_ms", rgb32_ms},
                {"rgb32_ratio", rgb32_ms / memcpy_ms}});
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(qimage, "qimage", "WIDTHxHEIGHT [--repeat N]", brisora::bench::qimage_command);
