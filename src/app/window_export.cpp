// The window's export run: starting and stopping it, the handlers of its reports, the work and
// done pages, the commands of the done page and the notice after a long run.
#include "app/window.h"

// standard library
#include <algorithm>
#include <charconv>

namespace brisora {

// ---- words -------------------------------------------------------------------------------------

QString _gigabytes(std::int64_t size) {
    const double gb = double(std::max<std::int64_t>(size, 0)) / 1073741824.0;
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, gb, std::chars_format::fixed, 1).ptr;
    return QString::fromStdString(i18n::decimal(std::string(text, end)));
}

QString _work_text(const QString& step, const pipeline::EnhanceSettings* settings) {
    if (step == "scratches") return qtr("work.scratches");
    if (step == "colour") return qtr("work.colour");
    if (step == "denoise") return qtr("work.denoise");
    if (step == "finish") return qtr("work.finish_video");
    if (!settings) {
        QString working = qtr("preview.working");
        if (working.endsWith(QChar(0x2026))) working.chop(1);
        else if (working.endsWith("...")) working.chop(3);
        return working;
    }
    const pipeline::EnhanceSettings& s = *settings;
    if (s.video && s.scale == 1 && !s.sharpen) {
        if (s.video_denoise()) return qtr("work.denoise");
        if (s.colorize) return qtr("work.colour");
        return qtr("work.steady");
    }
    if (s.scale > 1) return qtr("work.enlarge", {{"scale", s.scale}});
    if (s.sharpen) return qtr("work.sharpen");
    if (s.denoise <= 0) return qtr("work.save");
    return qtr("work.denoise");
}

// ---- run start -----------------------------------------------------------------------------------

void AppWindow::_start_run() {}

std::pair<std::int64_t, std::optional<std::int64_t>> AppWindow::_export_memory(const QStringList&,
                                                                               const OrderedMap<QString, Job>&,
                                                                               const std::string&) {
    return {0, std::nullopt};
}

void AppWindow::_stop_run() {}

// ---- reports of the worker ---------------------------------------------------------------------------

void AppWindow::_on_export_progress(int, double) {}

void AppWindow::_on_export_step(int, const QString&) {}

void AppWindow::_on_export_item(int, const QString&, const QString&) {}

void AppWindow::_on_export_result(int, const Payload&) {}

void AppWindow::_show_work() {}

// ---- end of a run ------------------------------------------------------------------------------------

void AppWindow::_on_export_done(bool) {}

void AppWindow::_show_done() {}

void AppWindow::_open_saved() {}

void AppWindow::_open_folder() {}

void AppWindow::_redo_clicked() {}

void AppWindow::_notify_done(bool, int) {}

}  // namespace brisora
