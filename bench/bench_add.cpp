// brisora_bench add: adds generated photos to an offscreen window and follows the thumbnails in:
// the add call's time, the longest event-loop stall until the last thumbnail shows, the total,
// and the peak threads and memory.
#include "bench.h"

// standard library
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <time.h>
#include <utility>
#include <vector>

// Qt
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QThread>
#include <QTimer>

// ours
#include "app/window.h"
#include "bench_photos.h"
#include "photo/photo_io.h"

namespace brisora::bench {
namespace {

namespace fs = std::filesystem;

int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return 0;
}

// Threads of Qt's own pool, which its raster engine and image scaling start for large fills.
int qt_pool_threads() {
    int count = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "Thread (pooled)";
    }
    return count;
}

/// Times every event the GUI thread delivers, and keeps the longest: what the stalls were.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (QThread::currentThread() != thread() || depth > 0) return QApplication::notify(receiver, event);
        const int type = event->type();
        const QString what = QString::fromLatin1(receiver->metaObject()->className());
        ++depth;
        const double t0 = now_ms(), c0 = thread_cpu_ms();
        const bool done = QApplication::notify(receiver, event);
        const double ms = now_ms() - t0, cpu = thread_cpu_ms() - c0;
        --depth;
        if (watching && ms > 10) longest.push_back({ms, cpu, what.toStdString() + " event " + std::to_string(type)});
        most_cpu = std::max(most_cpu, watching ? cpu : 0.0);
        return done;
    }
    /// The `n` longest deliveries since watching began, longest first.
    nlohmann::json longest_events(std::size_t n) {
        std::sort(longest.begin(), longest.end(), [](const auto& a, const auto& b) { return a.ms > b.ms; });
        nlohmann::json out = nlohmann::json::array();
        for (std::size_t i = 0; i < std::min(n, longest.size()); ++i)
            out.push_back({{"ms", longest[i].ms}, {"gui_cpu_ms", longest[i].cpu}, {"event", longest[i].what}});
        return out;
    }
    bool watching = false;
    /// The most processor time one delivery took on the GUI thread: its own work, apart from
    /// the time other threads and programs held the processor.
    double most_cpu = 0;

    /// Processor time of the calling thread, in milliseconds.
    static double thread_cpu_ms() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    }

private:
    struct Delivery {
        double ms, cpu;
        std::string what;
    };
    int depth = 0;
    std::vector<Delivery> longest;
};

int add_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    const int count = std::max(1, int(args.number_or("count", 1000)));
    const int width = int(args.number_or("width", 2000)), height = int(args.number_or("height", 1500));
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qt_argc = 1;
    char name[] = "brisora_bench";
    char* qt_argv[] = {name, nullptr};
    TimedApplication app(qt_argc, qt_argv);
    const QString store = QDir::temp().filePath("brisora_bench_add_settings");
    QDir(store).removeRecursively();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store);
    QCoreApplication::setOrganizationName("Brisora");
    QCoreApplication::setApplicationName("Brisora");

    const fs::path folder = fs::temp_directory_path() / ("brisora_bench_add_" + std::to_string(width) + "x" +
                                                         std::to_string(height));
    const QStringList paths = photos_in(folder, count, width, height);

    // One thumbnail alone, for the expected total: as `brisora_bench thumb` makes it, and on one
    // thread as the lane's workers do.
    double thumb_ms = 1e300, thumb_one_thread_ms = 1e300;
    for (int i = 0; i < 3; ++i) {
        const double t0 = now_ms();
        photo_io::thumbnail(paths.first().toStdString(), 2 * ui::THUMB_EDGE);
        thumb_ms = std::min(thumb_ms, now_ms() - t0);
        const ParallelCap one_thread(1);
        const double t1 = now_ms();
        photo_io::thumbnail(paths.first().toStdString(), 2 * ui::THUMB_EDGE);
        thumb_one_thread_ms = std::min(thumb_one_thread_ms, now_ms() - t1);
    }

    AppWindow::_probe_for_tests = [](bool) {
        return session::EngineInfo{session::ENGINE_CPU, "processor", "", false};
    };
    AppWindow window;
    window.resize(1180, 760);
    window.show();
    for (const auto& t : window._threads) t.join(10);
    QCoreApplication::processEvents();
    const int own_threads = thread_count();

    // The heartbeat: the longest gap between its ticks is the longest stall.
    double last_beat = now_ms(), longest_stall = 0;
    int peak_threads = own_threads, peak_qt_pool = qt_pool_threads();
    QTimer heartbeat;
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const double now = now_ms();
        longest_stall = std::max(longest_stall, now - last_beat);
        last_beat = now;
        if (const int threads = thread_count(); threads > peak_threads) {
            peak_threads = threads;
            peak_qt_pool = qt_pool_threads();
        }
    });

    const double t0 = now_ms(), add_cpu0 = TimedApplication::thread_cpu_ms();
    window.add_photos(paths);
    const double add_ms = now_ms() - t0, add_gui_cpu_ms = TimedApplication::thread_cpu_ms() - add_cpu0;
    heartbeat.start();
    app.watching = true;
    last_beat = now_ms();
    const double deadline = t0 + 600'000;
    while (window.thumbs.size() < count && now_ms() < deadline) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const bool running = std::any_of(window._threads.begin(), window._threads.end(),
                                         [](const WorkerHandle& h) { return h.running(); });
        if (running) continue;
        // The workers are done: what they sent, and what the window queued, is taken in a few passes.
        while (window.thumbs.size() < count && now_ms() < deadline) {
            QCoreApplication::processEvents();
            if (window._thumbs_due.isEmpty()) QCoreApplication::processEvents();
            if (window._thumbs_due.isEmpty()) break;
        }
        if (window.thumbs.size() < count) break;
    }
    const double total_ms = now_ms() - t0;
    heartbeat.stop();
    const int lane = WorkLane::default_limit();
    const double expected_ms = thumb_ms * count / lane;
    print_json({{"count", count},
                {"size", std::to_string(width) + "x" + std::to_string(height)},
                {"add_ms", add_ms},
                {"add_gui_cpu_ms", add_gui_cpu_ms},
                {"longest_stall_ms", longest_stall},
                {"total_ms", total_ms},
                {"thumbnails", window.thumbs.size()},
                {"thumb_ms", thumb_ms},
                {"lane", lane},
                {"thumb_one_thread_ms", thumb_one_thread_ms},
                {"total_over_expected", total_ms / expected_ms},
                {"total_over_expected_one_thread", total_ms / (thumb_one_thread_ms * count / lane)},
                {"threads_before", own_threads},
                {"peak_threads", peak_threads},
                {"qt_pool_threads_at_peak", peak_qt_pool},
                {"peak_rss_mb", double(peak_rss_bytes()) / (1 << 20)},
                {"longest_event_gui_cpu_ms", app.most_cpu},
                {"longest_events", app.longest_events(5)}});
    window._close_confirmed = true;
    window.close();
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(add, "add", "[--count N] [--width W] [--height H]", brisora::bench::add_command);
