// brisora_bench crop-drag: a corner drag on the crop canvas with a synchronous repaint per move,
// the first paint (pixmap build) and straightening steps.
// standard library
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

// Qt
#include <QApplication>
#include <QMouseEvent>
#include <QSlider>

// ours
#include "bench.h"
#include "engine/core.h"
#include "photo/edits.h"
#include "ui/crop_dialog.h"

namespace brisora::bench {
namespace {

bool parse_size(const std::string& text, int& w, int& h) {
    return std::sscanf(text.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0;
}

/// A picture with detail everywhere, so smooth scaling does real work.
Array draw_picture(int w, int h) {
    Array a = Array::uninit(h, w, 3, DType::U8);
    parallel_for(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            std::uint8_t* row = a.row<std::uint8_t>(y);
            for (int x = 0; x < w; ++x) {
                row[3 * x] = std::uint8_t(x * 255 / std::max(1, w - 1));
                row[3 * x + 1] = std::uint8_t(y * 255 / std::max(1, h - 1));
                row[3 * x + 2] = std::uint8_t(((x / 16) ^ (y / 16)) & 1 ? 200 : 40);
            }
        }
    });
    return a;
}

/// Processor time of the whole process (every thread), milliseconds.
double cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

void send_mouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, w->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

int run_crop_drag(int argc, char** argv) {
    const Args args = parse_args(argc, argv, {"plain-tilt"});
    int full_w, full_h, view_w, view_h;
    if (!parse_size(args.option_or("full", "6000x4000"), full_w, full_h)) return fail("--full takes WxH", 2);
    if (!parse_size(args.option_or("size", "1280x800"), view_w, view_h)) return fail("--size takes WxH", 2);
    const std::string preview_arg = args.option_or("preview", "1600");
    const int moves = int(args.number_or("moves", 600));
    // The tilt's plain per-channel path, to compare against the vector one on the same machine.
    if (args.flag("plain-tilt")) edits::_set_plain_tilt(true);
    if (moves < 2) return fail("--moves must be at least 2", 2);

    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qt_argc = 1;
    char name[] = "brisora_bench";
    char* qt_argv[] = {name, nullptr};
    QApplication app(qt_argc, qt_argv);

    int pw = full_w, ph = full_h;
    if (preview_arg != "full") {
        const double edge = std::atof(preview_arg.c_str());
        if (!(edge >= 1)) return fail("--preview takes a number of pixels or full", 2);
        const double f = std::min(1.0, edge / std::max(full_w, full_h));
        pw = std::max(1, int(std::lround(full_w * f)));
        ph = std::max(1, int(std::lround(full_h * f)));
    }
    const Array preview = draw_picture(pw, ph);

    ui::CropDialog dialog(preview, {full_w, full_h});
    dialog.resize(view_w, view_h);
    dialog.show();
    QApplication::processEvents();
    ui::_CropCanvas* canvas = dialog._canvas;

    // First paint after a new frame: the scaled pixmap is built.
    canvas->set_frame(*canvas->_image, canvas->_fw, canvas->_fh);
    double t0 = now_ms();
    canvas->repaint();
    const double first_paint_ms = now_ms() - t0;

    // A corner drag: the bottom-right handle goes in and out along the diagonal.
    const QRectF s = canvas->_screen_rect();
    const QPointF corner = s.bottomRight();
    send_mouse(canvas, QEvent::MouseButtonPress, corner, Qt::LeftButton, Qt::LeftButton);
    canvas->repaint();
    std::vector<double> times;
    times.reserve(moves);
    const double reach = std::min(s.width(), s.height()) * 0.6;
    const double start = now_ms();
    for (int i = 0; i < moves; ++i) {
        const double phase = std::fmod(i / 120.0, 2.0);
        const double d = reach * (phase < 1 ? phase : 2 - phase);
        t0 = now_ms();
        send_mouse(canvas, QEvent::MouseMove, corner - QPointF(d, d), Qt::NoButton, Qt::LeftButton);
        canvas->repaint();
        times.push_back(now_ms() - t0);
    }
    const double total = now_ms() - start;
    send_mouse(canvas, QEvent::MouseButtonRelease, corner, Qt::LeftButton, Qt::NoButton);
    std::sort(times.begin(), times.end());
    const double p95 = times[std::min(times.size() - 1, std::size_t(times.size() * 0.95))];

    // Straightening steps of 0.1 degree as a key press makes them: the frame made again from the
    // preview, handed over and painted. The median stands for one step; the first and the slowest
    // are printed too.
    const int steps = int(args.number_or("steps", 20));
    if (steps < 1) return fail("--steps must be at least 1", 2);
    std::vector<double> step_times;
    const double cpu0 = cpu_ms();
    for (int i = 0; i < steps; ++i) {
        t0 = now_ms();
        dialog._slider->setValue(35 + i);
        canvas->repaint();
        step_times.push_back(now_ms() - t0);
    }
    // Processor time of all threads per step: what a step costs whatever else the machine runs.
    const double step_cpu_ms = (cpu_ms() - cpu0) / steps;
    const double first_step_ms = step_times.front();

    // Where a step goes: the tilt of the dialog's preview alone, then the scaled pixmap built
    // again from the frame shown and painted.
    const edits::Edit tilt(0, 3.5);
    std::vector<double> tilt_ms, pixmap_ms;
    for (int i = 0; i < steps; ++i) {
        t0 = now_ms();
        const Array frame = edits::frame_image(dialog._preview_rgb32, tilt);
        tilt_ms.push_back(now_ms() - t0);
        canvas->set_frame(*canvas->_image, canvas->_fw, canvas->_fh);
        t0 = now_ms();
        canvas->repaint();
        pixmap_ms.push_back(now_ms() - t0);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::sort(step_times.begin(), step_times.end());
    const double straighten_ms = step_times[step_times.size() / 2];

    print_json({{"setup", "crop-drag"},
                {"full", std::to_string(full_w) + "x" + std::to_string(full_h)},
                {"preview", std::to_string(pw) + "x" + std::to_string(ph)},
                {"size", std::to_string(view_w) + "x" + std::to_string(view_h)},
                {"dpr", canvas->devicePixelRatioF()},
                {"moves", moves},
                {"moves_per_s", moves / (total / 1000.0)},
                {"p95_ms", p95},
                {"max_ms", times.back()},
                {"first_paint_ms", first_paint_ms},
                {"straighten_ms", straighten_ms},
                {"straighten_first_ms", first_step_ms},
                {"straighten_max_ms", step_times.back()},
                {"straighten_steps", steps},
                {"straighten_cpu_ms", step_cpu_ms},
                {"tilt_ms", median(tilt_ms)},
                {"pixmap_paint_ms", median(pixmap_ms)},
                {"pixmap_builds", canvas->_pixmap_builds},
                {"tilt_path", args.flag("plain-tilt") ? "plain" : "default"}});
    return 0;
}

}  // namespace

BRISORA_BENCH_COMMAND(crop_drag, "crop-drag", "[--full 6000x4000] [--preview 1600|full] [--size 1280x800] [--moves 600] [--steps 20] [--plain-tilt]",
                      run_crop_drag);

}  // namespace brisora::bench
