// brisora_bench jobs: times the job of an item and its print text under a print and a pixel target.
// brisora_bench refresh: times one choices-panel refresh over many ticked photos.
#include "bench.h"

// standard library
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

// Qt
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>

// ours
#include "app/window.h"
#include "ui/theme.h"

namespace brisora::bench {
namespace {

/// The application and a window on a settings store of its own, with the processor as engine.
struct Bench {
    std::unique_ptr<QApplication> app;
    QTemporaryDir store;
    std::unique_ptr<AppWindow> window;

    Bench() {
        if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        if (!QApplication::instance()) {
            static int qt_argc = 1;
            static char name[] = "brisora_bench";
            static char* qt_argv[] = {name, nullptr};
            app = std::make_unique<QApplication>(qt_argc, qt_argv);
        }
        QCoreApplication::setOrganizationName("Brisora");
        QCoreApplication::setApplicationName("Brisora");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, store.path());
        AppWindow::_probe_for_tests = [](bool) {
            return session::EngineInfo{session::ENGINE_CPU, "processor", "", false};
        };
        window = std::make_unique<AppWindow>();
        for (const auto& t : window->_threads) t.join(10);
        QCoreApplication::processEvents();
    }
    ~Bench() {
        if (window)
            for (const auto& t : window->_threads) t.join(30);
    }
};

/// Microseconds per call of `fn` over `count` calls.
template <class Fn>
double us_per_call(int count, Fn&& fn) {
    const double t0 = now_ms();
    for (int i = 0; i < count; ++i) fn(i);
    return (now_ms() - t0) * 1000.0 / count;
}

int jobs_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    const int count = std::max(1, int(args.number_or("count", 20000)));
    Bench bench;
    AppWindow& w = *bench.window;
    w.values.update({{"goal", "big"}});
    int sink = 0;
    const struct {
        const char* name;
        std::vector<std::pair<const char*, QVariant>> values;
    } targets[] = {
        {"print", {{"big_mode", "print"}, {"print_size", "a4"}}},
        {"pixels", {{"big_mode", "screen"}, {"screen_size", "uhd_4k"}}},
    };
    for (const auto& target : targets) {
        for (const auto& [key, value] : target.values) w.values.insert(key, value);
        // Sizes vary so no answer repeats the one before.
        const double job_us = us_per_call(count, [&](int i) { sink += w._job_for(1000 + i % 3000, 750).size.first; });
        const double text_us =
            us_per_call(count, [&](int i) { sink += int(w._print_text(1000 + i % 3000, 750).first.size()); });
        print_json({{"target", target.name}, {"calls", count}, {"job_for_us", job_us}, {"print_text_us", text_us}});
    }
    return sink == 42 ? 1 : 0;
}

int refresh_command(int argc, char** argv) {
    const Args args = parse_args(argc, argv);
    const int count = std::max(1, int(args.number_or("count", 1000)));
    Bench bench;
    AppWindow& w = *bench.window;
    // Photos of a few sizes, each file its own item; small JPEGs, so the headers are read quickly.
    QTemporaryDir folder;
    QStringList items;
    for (int i = 0; i < count; ++i) {
        QImage image(64 + i % 7, 48 + i % 5, QImage::Format_RGB32);
        image.fill(Qt::gray);
        const QString path = normal_path(folder.filePath(QString("photo_%1.jpg").arg(i)));
        if (!image.save(path, "JPG", 70)) return fail("cannot write " + path.toStdString());
        items << path;
    }
    w.photos = items;
    w.current = items.front();
    w.selected = QSet<QString>(items.begin(), items.end());
    w.mode = shell::MODE_CHOOSE;
    w.values.update({{"goal", "big"}, {"big_mode", "print"}, {"print_size", "a4"}});

    double first = now_ms();
    w._refresh_panel();
    first = now_ms() - first;
    double second = now_ms();
    w._refresh_panel();
    second = now_ms() - second;
    // The estimate line alone, over the same items and jobs, as a refresh makes it: the sizes
    // were read for the jobs just before.
    double line = 0.0;
    QString text;
    {
        const AppWindow::_SizeMemo memo(w);
        const OrderedMap<QString, Job> jobs = w._jobs_for(items);
        line = now_ms();
        text = w._estimate_text(items, jobs);
        line = now_ms() - line;
    }
    print_json({{"photos", count},
                {"first_refresh_ms", first},
                {"second_refresh_ms", second},
                {"estimate_line_ms", line},
                {"line", text.toStdString()}});
    return 0;
}

}  // namespace
}  // namespace brisora::bench

BRISORA_BENCH_COMMAND(jobs, "jobs", "[--count N]", brisora::bench::jobs_command);
BRISORA_BENCH_COMMAND(refresh, "refresh", "[--count N]", brisora::bench::refresh_command);
