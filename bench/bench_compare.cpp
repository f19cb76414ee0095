// brisora_bench compare: paint and pan the compare view over a large drawn result, acting as the window.
#include "bench.h"

// standard library
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

// Qt
#include <QApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

// ours
#include "ui/compare_view.h"
#include "ui/ui.h"

namespace brisora::bench {
namespace {

using ui::BlockKey;
using ui::Blocks;
using ui::CompareView;
using ui::LevelMap;

// Drives a compare view through scripted opening, dragging, wheel zooming and repainting, and
// prints frame times and memory for each phase. Window stands between the view and the result: it
// holds the blocks, supplies those the view reports missing through viewChanged, and times each
// repaint. run() builds the photo and the result first, fixes the memory bound, and only then
// connects the signal and starts the phases. Each phase's figures are gathered between begin_phase
// and end_phase, while the two memory verdicts in the final summary cover the whole run.
constexpr int BLOCK = ui::PREVIEW_BLOCK;
constexpr long long MIB = 1024 * 1024;
/// Full levels the result entry holds from the start, around the focus.
constexpr long long ENTRY_FULL_BYTES = 192 * MIB;

/// Processor time of the whole process (all threads), in milliseconds: a frame's cost apart
/// from the other programs sharing the machine.
double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The first two fields of statm are the total and the resident size, both in pages, hence the
// multiplication. An unreadable file gives 0.
long long current_rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    long long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Both numbers must be present and positive. "1920x" fails with w already overwritten, so callers
// give up on false instead of going on with their defaults.
bool parse_size(const std::string& text, int& w, int& h) {
    return std::sscanf(text.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0;
}

/// A drawn photo: gradients, rings and fine lines, so scaling has something to do.
QImage draw_photo(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, QColor("#1E3A5F"));
    g.setColorAt(0.5, QColor("#D9A441"));
    g.setColorAt(1, QColor("#2E5E3A"));
    p.fillRect(image.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 90), 3));
    for (int r = 40; r < std::max(w, h); r += 90)
        p.drawEllipse(QPointF(w * 0.4, h * 0.45), r, r);
    p.setPen(QPen(QColor(0, 0, 0, 120), 1));
    for (int x = 0; x < w; x += 17)
        p.drawLine(x, 0, x + h / 3, h);
    return image;
}

// Odd sizes round down (375 becomes 187), and the floor of 1 keeps a long thin image from losing a
// side altogether.
QImage half_of(const QImage& image) {
    return image.scaled(std::max(1, image.width() / 2), std::max(1, image.height() / 2), Qt::IgnoreAspectRatio,
                        Qt::SmoothTransformation);
}

// With these defaults the result is 24000x16000 pixels, about 1465 MiB at 4 bytes each, so only a
// part of its full levels can be held at the start.
struct Setup {
    int view_w = 1920, view_h = 1080;
    double dpr = 1.0;
    int source_w = 6000, source_h = 4000;
    double scale = 4.0;
    QImage::Format format = QImage::Format_RGB32;
};

/// Acts as the main window: holds the result entry, answers viewChanged with the missing
/// blocks (made here in place of reading them back), and keeps the figures of one phase.
class Window {
public:
    // Only references are kept: the setup, the view and the photo must outlive this object.
    Window(const Setup& setup, CompareView& view, const QImage& photo) : _s(setup), _view(view), _photo(photo) {}

    Blocks entry;
    ui::DisplayLevels levels;

    /// The source-resolution chain of every block, and full levels around the focus.
    void make_result(QPointF focus) {
        // The loops run while a block's first pixel lies inside the source, so partial blocks at
        // the right and bottom edges are included.
        for (int by = 0; by * BLOCK < _s.source_h; ++by)
            for (int bx = 0; bx * BLOCK < _s.source_w; ++bx) {
                auto map = std::make_shared<LevelMap>();
                // Each pass halves both the resolution and the image: a block 512 wide would give
                // levels 512, 256 and so on down to 8, at 1.0 to 1/64. Only the width ends the
                // chain. An edge block narrower than 8 pixels gets an empty map but still has its
                // place in the entry.
                QImage level = _photo.copy(block_rect({bx, by}));
                for (double res = 1.0; level.width() >= 8; res /= 2, level = half_of(level))
                    map->emplace(res, level);
                entry.set({bx, by}, map);
            }
        // Nearest blocks to the focus first, until the entry's budget is spent.
        const QPointF at(focus.x() * _s.source_w, focus.y() * _s.source_h);
        std::vector<std::pair<double, BlockKey>> by_distance;
        for (const auto& [key, map] : entry) {
            const QRectF r = block_rect(key);
            by_distance.emplace_back(std::hypot(r.center().x() - at.x(), r.center().y() - at.y()), key);
        }
        // Only the distances are compared, so blocks equally far from the focus come in no fixed
        // order.
        std::sort(by_distance.begin(), by_distance.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        long long held = 0;
        for (const auto& [distance, key] : by_distance) {
            // The size is known only once the block is made, so the first one that would pass the
            // budget is made, dropped and ends the loop. Blocks farther out keep just their lower
            // levels until the view asks for more.
            QImage full = make_full(key);
            if (held + full.sizeInBytes() > ENTRY_FULL_BYTES)
                break;
            held += full.sizeInBytes();
            entry.find(key)->emplace(_s.scale, std::move(full));
        }
    }

    void on_view_changed() {
        // Counted before the check for missing blocks, so missing_calls_per_s covers the signals
        // that needed nothing too.
        ++_calls;
        const std::vector<BlockKey> missing = _view.missing_blocks();
        if (missing.empty())
            return;
        // This clock covers making the blocks only; the time the view takes to accept them in
        // add_blocks is left out of making_ms.
        const double start = now_ms();
        Blocks read_back;
        for (BlockKey key : missing) {
            // As the window does: merge into the entry (whose maps the view shares), then hand in.
            ui::LevelMapPtr map = entry.get_or_add(key);
            (*map)[_s.scale] = make_full(key);
            read_back.set(key, map);
            ++_made;
        }
        _making_ms += now_ms() - start;
        _view.add_blocks(read_back);
        note_memory();
    }

    /// Full-level bytes held and on screen; checks the budget after every add_blocks.
    void note_memory() {
        long long held = 0, on_screen = 0;
        std::vector<BlockKey> visible = _view.visible_blocks();
        for (const auto& [key, map] : _view.blocks()) {
            // Looking up a double by exact value works here because full levels are stored under
            // this same _s.scale, never under a recomputed one.
            auto it = map->find(_s.scale);
            if (it == map->end())
                continue;
            held += it->second.sizeInBytes();
            if (std::find(visible.begin(), visible.end(), key) != visible.end())
                on_screen += it->second.sizeInBytes();
        }
        _most_held = std::max(_most_held, held);
        _most_on_screen = std::max(_most_on_screen, on_screen);
        // Blocks on screen are allowed on top of the budget, since the view cannot paint without
        // them. With 100 MiB on screen, the view may hold the budget plus 100 MiB. Once set, the
        // flag stays set for the rest of the run.
        if (held > CompareView::FULL_BYTES_BUDGET + on_screen)
            _over_budget = true;
        const long long rss = current_rss_bytes();
        _peak_rss = std::max(_peak_rss, rss);
        // Full levels on screen are allowed on top of the base here as well. rss_base must be set
        // before the first call, or the whole process would count as excess. A negative figure
        // means memory stayed below the bound.
        _rss_allowed_peak_excess = std::max(_rss_allowed_peak_excess, rss - (rss_base + on_screen));
    }

    // Tells the lower levels from the full one by resolution, with a small tolerance. The result
    // goes into rss_base, where full levels are covered by the budget instead.
    long long lower_level_bytes() const {
        long long bytes = 0;
        for (const auto& [key, map] : entry)
            for (const auto& [res, image] : *map)
                if (std::abs(res - _s.scale) > 1e-9)
                    bytes += image.sizeInBytes();
        return bytes;
    }

    /// Times one synchronous repaint.
    void frame() {
        // repaint() paints before it returns, where update() would only schedule it, so the two
        // clocks enclose the painting. The slow-frame line and the memory walk come after both
        // readings and do not add to the frame's time.
        const double start = now_ms(), cpu_start = cpu_ms();
        _view.repaint();
        _frames.push_back(now_ms() - start);
        _cpu.push_back(cpu_ms() - cpu_start);
        if (_frames.back() > _slow_ms)
            print_json({{"slow_frame", _frames.size() - 1},
                        {"ms", _frames.back()},
                        {"cpu_ms", _cpu.back()},
                        {"centre", {_view.centre().x(), _view.centre().y()}},
                        {"zoom", _view.zoom()},
                        {"blocks_made", _made}});
        note_memory();
    }

    /// Frames longer than this are reported one by one, with where the view stood.
    void report_slower_than(double ms) { _slow_ms = ms; }

    // Clears the figures of one phase only. The over-budget flag and the largest memory excess are
    // left alone, because the summary reports them for the whole run.
    void begin_phase() {
        _frames.clear();
        _cpu.clear();
        _calls = 0;
        _made = 0;
        _making_ms = 0;
        _most_held = _most_on_screen = 0;
        _rss_start = current_rss_bytes();
        _peak_rss = _rss_start;
        _phase_start = now_ms();
    }

    void end_phase(const std::string& name) {
        // Read first, so the sorting below is not part of it. It also spans event handling, block
        // making and the memory walks between frames, so fps, taken from the mean frame time, can
        // be higher than frames divided by wall time.
        const double wall = now_ms() - _phase_start;
        std::vector<double> sorted = _frames;
        std::sort(sorted.begin(), sorted.end());
        double total = 0;
        for (double f : sorted)
            total += f;
        const double mean = sorted.empty() ? 0 : total / sorted.size();
        std::vector<double> cpu = _cpu;
        std::sort(cpu.begin(), cpu.end());
        double cpu_total = 0;
        for (double c : cpu)
            cpu_total += c;
        // The index is rounded down: for 30 frames 28.5 becomes 28, the 29th shortest. The empty
        // check must come first, as size() - 1 would wrap around for no frames.
        const double p95 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, size_t(sorted.size() * 0.95))];
        print_json({{"phase", name},
                    {"frames", sorted.size()},
                    {"fps", mean > 0 ? 1000.0 / mean : 0.0},
                    {"mean_ms", mean},
                    {"p95_ms", p95},
                    {"longest_ms", sorted.empty() ? 0.0 : sorted.back()},
                    {"cpu_mean_ms", cpu.empty() ? 0.0 : cpu_total / cpu.size()},
                    {"cpu_p95_ms", cpu.empty() ? 0.0 : cpu[std::min(cpu.size() - 1, size_t(cpu.size() * 0.95))]},
                    {"missing_calls_per_s", wall > 0 ? _calls * 1000.0 / wall : 0.0},
                    {"blocks_made", _made},
                    {"making_ms", _making_ms},
                    {"most_full_mib_held", double(_most_held) / MIB},
                    {"most_full_mib_on_screen", double(_most_on_screen) / MIB},
                    {"rss_mib_start", double(_rss_start) / MIB},
                    {"rss_mib_peak", double(_peak_rss) / MIB},
                    {"rss_mib_end", double(current_rss_bytes()) / MIB},
                    {"wall_ms", wall}});
    }

    long long rss_base = 0;  ///< memory before the result + its lower levels + the budget + 64 MiB
    bool over_budget() const { return _over_budget; }
    long long rss_excess() const { return _rss_allowed_peak_excess; }

private:
    // Blocks at the right and bottom edges are cut to the source. If BLOCK were 512, the last
    // column of a 6000-pixel-wide source would start at 5632 and be 368 wide.
    QRect block_rect(BlockKey key) const {
        const int x = key.bx * BLOCK, y = key.by * BLOCK;
        return QRect(x, y, std::min(BLOCK, _s.source_w - x), std::min(BLOCK, _s.source_h - y));
    }

    /// A block at the result's resolution: the source block enlarged (fast, as the pixels do not matter).
    QImage make_full(BlockKey key) const {
        const QRect r = block_rect(key);
        // Converting last makes the byte counts those of the chosen format, whatever format the
        // scaling returns.
        return _photo.copy(r)
            .scaled(int(std::lround(r.width() * _s.scale)), int(std::lround(r.height() * _s.scale)),
                    Qt::IgnoreAspectRatio, Qt::FastTransformation)
            .convertToFormat(_s.format);
    }

    const Setup& _s;
    CompareView& _view;
    const QImage& _photo;
    std::vector<double> _frames, _cpu;
    long long _calls = 0, _made = 0;
    double _making_ms = 0, _phase_start = 0, _slow_ms = 1e300;
    long long _most_held = 0, _most_on_screen = 0, _rss_start = 0, _peak_rss = 0;
    // Starts at the lowest value so that the first reading is kept even when it is negative.
    long long _rss_allowed_peak_excess = LLONG_MIN;
    bool _over_budget = false;
};

// `held` is the state after the event: left for a press or a move, none for a release. sendEvent
// delivers before it returns, so the event can live on the stack and the view has handled it
// before the next frame is timed.
void send_mouse(CompareView& view, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons held) {
    QMouseEvent event(type, pos, view.mapToGlobal(pos), button, held, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &event);
}

// The delta is in eighths of a degree, and 120 makes one notch of a common wheel, so 30 is a
// quarter notch.
void send_wheel(CompareView& view, QPointF pos, int delta) {
    QWheelEvent event(pos, view.mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&view, &event);
}

/// Drags the photo by (dx, dy) widget pixels in moves of `step`, one frame per move.
void pan(CompareView& view, Window& window, QPointF& mouse, double dx, double dy, double step) {
    // Rounding up keeps each move within `step` along the longer axis: 100 pixels in steps of 8
    // take 13 moves of about 7.7. No distance gives no moves, so the division below is not
    // reached.
    const int moves = int(std::ceil(std::max(std::abs(dx), std::abs(dy)) / step));
    for (int i = 0; i < moves; ++i) {
        // The caller's position is updated, so successive pans continue one drag. The left button
        // must already be down, and the position may run far outside the widget.
        mouse += QPointF(dx / moves, dy / moves);
        send_mouse(view, QEvent::MouseMove, mouse, Qt::NoButton, Qt::LeftButton);
        window.frame();
    }
}

int run(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    Setup s;
    if (!parse_size(args.option_or("view", "1920x1080"), s.view_w, s.view_h))
        return fail("--view takes WxH", 2);
    if (!parse_size(args.option_or("source", "6000x4000"), s.source_w, s.source_h))
        return fail("--source takes WxH", 2);
    s.dpr = args.number_or("dpr", 1.0);
    s.scale = args.number_or("scale", 4.0);
    const std::string format = args.option_or("format", "rgb32");
    if (format == "rgb888")
        s.format = QImage::Format_RGB888;
    else if (format != "rgb32")
        return fail("--format takes rgb32 or rgb888", 2);
    const double step = args.number_or("step", 8.0);
    // Phases to run, by name (all by default): open, pan_100, wheel_25_100, pan_400, fitted.
    const std::string phases = "," + args.option_or("phases", "open,pan_100,wheel_25_100,pan_400,fitted") + ",";
    // The commas around both the list and the name make only whole names match: "pan_10" does not
    // find "pan_100". A name that is not a phase selects nothing.
    auto wanted = [&](const char* phase) { return phases.find(std::string(",") + phase + ",") != std::string::npos; };
    // Written as negations so that NaN is refused too, since every comparison with it is false.
    if (!(s.dpr > 0) || !(s.scale >= 1) || !(step > 0))
        return fail("--dpr and --step must be positive, --scale at least 1", 2);

    // Freed 20 MiB images go back to the system instead of staying in the heap.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt reads this when the application object is built, so it has to be set before that.
    const std::string factor = std::to_string(s.dpr);
    ::setenv("QT_SCALE_FACTOR", factor.c_str(), 1);
    int qt_argc = 1;
    // QApplication keeps using argc and argv after construction, so these are declared before it
    // and live as long as it does.
    char name[] = "brisora_bench";
    char* qt_argv[] = {name, nullptr};
    QApplication app(qt_argc, qt_argv);

    CompareView view;
    view.resize(s.view_w, s.view_h);
    view.show();
    QApplication::processEvents();

    const QImage photo_rgb32 = draw_photo(s.source_w, s.source_h);
    const QImage photo = photo_rgb32.convertToFormat(s.format);
    Window window(s, view, photo);
    window.report_slower_than(args.number_or("slow", 1e300));
    // A 6000-pixel-wide photo gives seven levels, 6000 down to 93 wide, at resolutions 1 to 1/64;
    // the next would be 46 wide and ends the loop.
    for (QImage level = photo; level.width() >= 64; level = half_of(level))
        window.levels.push_back({window.levels.empty() ? 1.0 : window.levels.back().res / 2, level});
    // Taken after the photo and its display levels exist, so that the later comparisons measure
    // what the result adds.
    const long long rss_before_result = current_rss_bytes();

    // The centre of the rings in draw_photo, as a fraction of each side.
    const QPointF focus(0.4, 0.45);
    double start = now_ms();
    window.make_result(focus);
    const double result_ms = now_ms() - start;
    window.rss_base = rss_before_result + window.lower_level_bytes() + CompareView::FULL_BYTES_BUDGET + 64 * MIB;
    // Connected after the result is built and the bound is set, but before set_photo, so that
    // blocks the view misses on opening are supplied.
    QObject::connect(&view, &CompareView::viewChanged, [&] { window.on_view_changed(); });
    print_json({{"setup", "compare"},
                {"view", args.option_or("view", "1920x1080")},
                {"dpr", view.devicePixelRatioF()},
                {"source", args.option_or("source", "6000x4000")},
                {"scale", s.scale},
                {"format", format},
                {"blocks", window.entry.size()},
                {"result_ms", result_ms},
                {"rss_mib_before_result", double(rss_before_result) / MIB},
                {"lower_levels_mib", double(window.lower_level_bytes()) / MIB}});

    // 1. Open at 100 % on the focus.
    window.begin_phase();
    // Called inside the phase so that the blocks made for opening count towards it. It runs even
    // if "open" was not asked for, because the later phases need the photo in place; only the
    // printing is skipped.
    view.set_photo(window.levels, s.scale, focus, window.entry, true);
    for (int i = 0; i < 30; ++i)
        window.frame();
    if (wanted("open"))
        window.end_phase("open");

    // 2. The whole result at 100 %, row by row, the mouse held away from the split line.
    if (wanted("pan_100")) {
        view.zoom_actual();
        window.begin_phase();
        // Widget pixels per source pixel. At z = 4 a 6000-pixel-wide source is 24000 widget pixels
        // across, which is 3000 moves at the default step.
        const double z = view.zoom();
        QPointF mouse(view.width() * 0.25, view.height() * 0.5);
        send_mouse(view, QEvent::MouseButtonPress, mouse, Qt::LeftButton, Qt::LeftButton);
        // To the top-left corner first, then across each row and down one view height.
        pan(view, window, mouse, view.centre().x() * z, view.centre().y() * z, step * 8);
        // Moving down by nine tenths of the view makes neighbouring rows overlap by a tenth, so no
        // strip is left out.
        const double across = s.source_w * z, down = view.height() * 0.9;
        bool rightwards = true;
        for (double y = 0;; y += down) {
            // Dragging to the left brings the right side into view, hence the minus sign. The
            // direction alternates so that each row starts where the last one ended.
            pan(view, window, mouse, rightwards ? -across : across, 0, step);
            rightwards = !rightwards;
            // Stops once the view's lower edge has reached the end of the photo. At z = 4, a
            // 4000-pixel-high source and a 1080-pixel view give 17 rows.
            if ((y + view.height()) / z >= s.source_h)
                break;
            pan(view, window, mouse, 0, -down, step);
        }
        send_mouse(view, QEvent::MouseButtonRelease, mouse, Qt::LeftButton, Qt::NoButton);
        window.end_phase("pan_100");
    }

    // 3. Wheel sweeps between 25 % and 100 %, a quarter notch per frame, about the middle.
    const QPointF middle(view.width() / 2.0, view.height() / 2.0);
    if (wanted("wheel_25_100")) {
        view.zoom_actual();
        window.begin_phase();
        for (int sweep = 0; sweep < 4; ++sweep) {
            // The small margins absorb rounding from repeated zoom steps. The fitted check ends
            // the sweep when the whole photo already fits before 25 % is reached.
            while (view.zoom_percent() > 25.0 + 1e-6 && !view.is_fitted()) {
                send_wheel(view, middle, -30);
                window.frame();
            }
            while (view.zoom_percent() < 100.0 - 1e-6) {
                send_wheel(view, middle, 30);
                window.frame();
            }
        }
        window.end_phase("wheel_25_100");
    }

    // 4. One block row at 400 %.
    if (wanted("pan_400")) {
        // 100 % is one result pixel per device pixel, so the zoom is the scale over the pixel
        // ratio, times four: 16 for scale 4 at ratio 1, and 8 at ratio 2.
        view.set_zoom(4.0 * s.scale / view._dpr(), middle);
        window.begin_phase();
        const double z4 = view.zoom();
        QPointF mouse(view.width() * 0.25, view.height() * 0.5);
        send_mouse(view, QEvent::MouseButtonPress, mouse, Qt::LeftButton, Qt::LeftButton);
        pan(view, window, mouse, view.centre().x() * z4, 0, step * 8);
        pan(view, window, mouse, -s.source_w * z4, 0, step);
        send_mouse(view, QEvent::MouseButtonRelease, mouse, Qt::LeftButton, Qt::NoButton);
        window.end_phase("pan_400");
    }

    // 5. Fitted repaints.
    if (wanted("fitted")) {
        view.zoom_fit();
        window.begin_phase();
        for (int i = 0; i < 100; ++i)
            window.frame();
        window.end_phase("fitted");
    }

    // Memory once the view and the entry let the result go.
    const long long rss_peak = peak_rss_bytes();
    // The view and the entry share the block maps, so both must let go before the images are
    // freed. The display levels go as well, although they were already part of the starting
    // figure.
    view.clear();
    window.entry.clear();
    window.levels.clear();
    // Hands free heap memory back to the system before the reading; otherwise freed blocks the
    // allocator still keeps would count as resident.
    malloc_trim(0);
    const long long rss_after = current_rss_bytes();
    print_json({{"summary", "compare"},
                {"full_levels_within_budget", !window.over_budget()},
                {"rss_within_bound", window.rss_excess() <= 0},
                {"rss_over_bound_mib", double(window.rss_excess()) / MIB},
                {"rss_mib_peak", double(rss_peak) / MIB},
                {"rss_mib_after_clear", double(rss_after) / MIB},
                {"rss_back_within_64_mib", rss_after - rss_before_result <= 64 * MIB}});
    return 0;
}

}  // namespace

// This one is expanded inside the namespace, which works because the macro names register_command
// from the global scope.
BRISORA_BENCH_COMMAND(compare, "compare",
                      "[--view WxH] [--dpr R] [--source WxH] [--scale S] [--format rgb32|rgb888] [--step PX] [--phases a,b] [--slow MS]", run);

}  // namespace brisora::bench
