// The offscreen window that the commands driving the window's export run on.
#pragma once

// standard library
#include <memory>
#include <string>

// Qt
#include <QApplication>
#include <QTemporaryDir>

// ours
#include "app/window.h"
#include "bench.h"

namespace brisora::bench {

/// A QApplication (offscreen without a display) unless one exists, a settings store of its own,
/// and a window whose engine probe answers `engine` at once and whose own handlers of the
/// workers' signals are disconnected, so only the bench listens. Large pictures get memory
/// mappings of their own, as in the program; `--models DIR` is honoured.
struct BenchWindow {
    std::unique_ptr<QApplication> app;
    QTemporaryDir store;
    std::unique_ptr<AppWindow> window;
};
std::unique_ptr<BenchWindow> bench_window(const Args& args, const std::string& engine);

}  // namespace brisora::bench
