// The offscreen window that the commands driving the window's export run on.
#include "bench_window.h"

// standard library
#include <cstdlib>

// system
#include <malloc.h>

// Qt
#include <QSettings>

// ours
#include "engine/models.h"

namespace brisora::bench {

std::unique_ptr<BenchWindow> bench_window(const Args& args, const std::string& engine) {
    auto bench = std::make_unique<BenchWindow>();
    // As the program's entry does: large pictures get mappings of their own, freed on release.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    if (auto models_dir = args.option("models")) models::set_models_dir(*models_dir);
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!QApplication::instance()) {
        static int qt_argc = 1;
        static char name[] = "brisora_bench";
        static char* qt_argv[] = {name, nullptr};
        bench->app = std::make_unique<QApplication>(qt_argc, qt_argv);
    }
    // The window's settings store goes to a folder of its own, not the user's.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, bench->store.path());
    AppWindow::_probe_for_tests = [engine](bool) { return session::EngineInfo{engine, "bench", "", false}; };
    bench->window = std::make_unique<AppWindow>();
    QObject::disconnect(bench->window->bridge.get(), nullptr, bench->window.get(), nullptr);
    return bench;
}

}  // namespace brisora::bench
