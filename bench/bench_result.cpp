// brisora_bench result: a large 4× result shown as the window shows it: the entry's build, its
// first painted comparison, the read-back of a 100 % corner and its memory, the display cache.
#include "bench.h"

// standard library
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

// Qt
#include <QApplication>
#include <QImage>

// ours
#include "app/results.h"
#include "photo/photo_io.h"
#include "ui/compare_view.h"
#include "ui/ui.h"

namespace brisora::bench {
namespace {

namespace fs = std::filesystem;

long long current_rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// A drawn picture at `scale` times the source's size: gradients with a fine texture, so the
// JPEG holds detail everywhere. The source and its result draw the same scene.
bool write_scene(const fs::path& path, int w, int h, int scale) {
    QImage img(w * scale, h * scale, QImage::Format_RGB888);
    if (img.isNull()) return false;
    for (int y = 0; y < img.height(); ++y) {
        uchar* row = img.scanLine(y);
        const int sy = y / scale;
        for (int x = 0; x < img.width(); ++x) {
            const int sx = x / scale;
            row[3 * x] = uchar(sx * 255 / w);
            row[3 * x + 1] = uchar(sy * 255 / h);
            row[3 * x + 2] = uchar(96 + (((sx / 3) ^ (sy / 3)) & 63) + ((x + y) & 3));
        }
    }
    return img.save(QString::fromStdString(path.string()), "JPEG", 90);
}

// Makes the files once, in a child process, so this process's peak memory stays its own.
bool ensure_files(const fs::path& source, const fs::path& result, int w, int h, int scale) {
    if (fs::exists(source) && fs::exists(result)) return true;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const bool ok = write_scene(source, w, h, 1) && write_scene(result, w, h, scale);
        std::_Exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<ui::BlockKey> corner_keys(QSize size) {
    const int b = ui::PREVIEW_BLOCK;
    return {{(size.width() - 1) / b, (size.height() - 1) / b}};
}

int result_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    const fs::path dir = args.option_or("--dir", (fs::temp_directory_path() / "brisora_bench_result").string());
    const int w = int(args.number_or("--width", 6000)), h = int(args.number_or("--height", 4000));
    const int scale = int(args.number_or("--scale", 4));
    fs::create_directories(dir);
    const std::string stem = std::to_string(w) + "x" + std::to_string(h);
    const fs::path source = dir / (stem + ".jpg"), result = dir / (stem + "_x" + std::to_string(scale) + ".jpg");
    if (!ensure_files(source, result, w, h, scale)) return fail("could not make the files in " + dir.string());

    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qt_argc = 1;
    char name[] = "brisora_bench";
    char* qt_argv[] = {name, nullptr};
    QApplication app(qt_argc, qt_argv);
    const QString file = QString::fromStdString(result.string());
    const QSize size(w, h);
    const std::pair<double, double> view{double(scale), double(scale)};

    // Memory of the read-back of one corner block, above what the process holds idle.
    const long long idle = current_rss_bytes();
    double t0 = now_ms();
    {
        const Array after = _read_saved(file);
        const ui::Blocks cut = _result_blocks(after, size, view, {0.5, 0.5}, _RESULT_FULL_BYTES, corner_keys(size));
    }
    const double readback_cold_ms = now_ms() - t0;
    const long long readback_peak = peak_rss_bytes() - idle;
    const long long file_bytes_8bit = 3LL * w * scale * h * scale;

    // The decode alone, as the reader does it.
    t0 = now_ms();
    Array after = _read_saved(file);
    const double read_ms = now_ms() - t0;
    const Array before = photo_io::load_rgb8(source.string());

    t0 = now_ms();
    ResultEntryPtr entry = _result_entry(before, after, view, file);
    const double entry_ms = now_ms() - t0;
    after = Array();

    // From the entry's arrival to the first painted comparison.
    ui::CompareView compare;
    compare.resize(1280, 800);
    compare.show();
    QApplication::processEvents();
    t0 = now_ms();
    compare.set_photo(entry->before, entry->scale, QPointF(entry->focus.first, entry->focus.second), entry->blocks, true);
    QImage shot = compare.grab().toImage();
    const double first_paint_ms = now_ms() - t0;

    // Zoomed to 100 % at the far corner: read back what is missing there and paint it.
    compare.zoom_actual();
    compare._set_view_for_tests(compare.zoom(), QPointF(w, h), false);
    compare._clamp();
    QApplication::processEvents();
    const std::vector<ui::BlockKey> missing = compare.missing_blocks();
    t0 = now_ms();
    {
        const Array again = _read_saved(file);
        const ui::Blocks cut = _result_blocks(again, size, entry->view, entry->focus, _RESULT_FULL_BYTES, missing);
        _merge_blocks(entry->blocks, cut);
        compare.add_blocks(cut);
    }
    shot = compare.grab().toImage();
    const double corner_ms = now_ms() - t0;

    // The display cache after nine photos of 2560 px: eight entries of levels stay.
    OrderedMap<QString, ui::DisplayLevels> cache;
    Array picture(1707, 2560, 3, DType::U8);
    long long one = 0;
    for (int i = 0; i < 9; ++i) {
        cache.insert(QString::number(i), _source_levels(picture));
        while (cache.size() > _DISPLAY_CACHE) cache.pop_front();
    }
    long long cached = 0;
    for (const auto& [key, levels] : cache)
        for (const auto& level : levels) cached += level.image.sizeInBytes();
    for (const auto& level : cache.begin()->second) one += level.image.sizeInBytes();

    print_json({{"source", source.string()},
                {"result", result.string()},
                {"result_pixels", (long long)w * scale * h * scale},
                {"entry_build_ms", entry_ms},
                {"entry_bytes", _entry_bytes(*entry)},
                {"first_paint_ms", first_paint_ms},
                {"read_ms", read_ms},
                {"corner_blocks", missing.size()},
                {"corner_readback_paint_ms", corner_ms},
                {"corner_vs_read", corner_ms / read_ms},
                {"readback_cold_ms", readback_cold_ms},
                {"readback_peak_above_idle_bytes", readback_peak},
                {"file_8bit_bytes", file_bytes_8bit},
                {"readback_peak_vs_8bit", double(readback_peak) / double(file_bytes_8bit)},
                {"display_cache_bytes", cached},
                {"display_cache_vs_one_2560", double(cached) / double(one)}});
    return 0;
}

}  // namespace

BRISORA_BENCH_COMMAND(result, "result",
                      "[--dir DIR] [--width 6000] [--height 4000] [--scale 4]  (a large result shown and read back)",
                      result_command);

}  // namespace brisora::bench
