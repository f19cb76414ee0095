// Screenshots of the export run: the window at work on three photos, and its done page.
#include "shots.h"
#include "shots_app.h"

// Qt
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStackedWidget>

// ours
#include "app/window.h"
#include "photo/photo_io.h"

namespace {

using namespace brisora;

// Three small photos in a folder of their own, made once.
QStringList photos() {
    static QStringList paths;
    if (!paths.isEmpty()) return paths;
    const QString folder = QDir::temp().filePath("brisora_shots_export");
    QDir().mkpath(folder);
    for (const char* name : {"harbour.jpg", "market.jpg", "station.jpg"}) {
        Array rgb(300, 400, 3, DType::U8);
        for (int y = 0; y < 300; ++y)
            for (int x = 0; x < 400; ++x)
                for (int c = 0; c < 3; ++c) rgb.at<std::uint8_t>(y, x, c) = std::uint8_t((x / 2 + y / 3 + c * 60 + name[0]) % 256);
        photo_io::Photo photo;
        photo.path = name;
        photo.rgb = rgb;
        const QString path = folder + "/" + name;
        photo_io::save_photo(rgb, photo, path.toStdString(), "jpeg");
        paths << path;
    }
    return paths;
}

// A window on a settings store of its own, the three photos listed, a run of them set up.
std::unique_ptr<AppWindow> run_window() {
    auto w = shots::app_window(QDir::temp().filePath("brisora_shots_export_settings"));
    const QStringList paths = photos();
    w->add_photos(paths);
    w->photos = paths;
    w->selected = QSet<QString>(paths.begin(), paths.end());
    w->_run_paths = paths;
    w->_run_jobs = w->_jobs_for(paths);
    w->output_dir = QDir::temp().filePath("brisora_shots_export/out");
    return w;
}

std::unique_ptr<QWidget> at_work() {
    auto w = run_window();
    const QStringList paths = w->_run_paths;
    // The run started 40 s ago and is in the middle of its second photo.
    const double now = w->_seconds();
    w->_monotonic = [now] { return now; };
    w->_run_started = now - 40;
    w->status[paths[0]] = Status{shell::DONE, 1.0, paths[0]};
    w->status[paths[1]] = Status{shell::WORK, 0.5, ""};
    w->status[paths[2]] = Status{shell::WAIT, 0.0, ""};
    w->_run_fraction = 0.5;
    w->_export_step = _work_text("enhance", &w->_run_jobs.get(paths[1])->settings);
    w->current = paths[1];
    w->mode = shell::MODE_WORK;
    w->_show_mode();
    w->_show_work();
    return w;
}

std::unique_ptr<QWidget> done() {
    auto w = run_window();
    const QStringList paths = w->_run_paths;
    w->status[paths[0]] = Status{shell::DONE, 1.0, paths[0]};
    w->status[paths[1]] = Status{shell::DONE, 1.0, paths[1]};
    w->status[paths[2]] = Status{shell::ERROR, 0.0, qtr("export.error.disk_full")};
    w->_run_redo = true;
    w->current = paths[0];
    w->mode = shell::MODE_DONE;
    w->_show_mode();
    w->_show_done();
    return w;
}

// A run of one photo cut short in the copy: nothing saved, the item marked "!" and its reason,
// in each language.
template <const char* Language>
std::unique_ptr<QWidget> nothing_saved() {
    const QString whole = photos().front();
    const QString cut = QDir::temp().filePath("brisora_shots_export/cut short.jpg");
    QFile source(whole);
    QFile target(cut);
    if (source.open(QIODevice::ReadOnly) && target.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        const QByteArray bytes = source.readAll();
        target.write(bytes.left(bytes.size() / 2));
    }
    target.close();
    auto w = shots::app_window(QDir::temp().filePath("brisora_shots_export_settings"), {}, Language);
    w->add_photos({cut});
    w->photos = {cut};
    w->selected = {cut};
    w->_run_paths = {cut};
    w->_run_jobs = w->_jobs_for({cut});
    w->output_dir = QDir::temp().filePath("brisora_shots_export/out");
    w->status[cut] = Status{shell::ERROR, 0.0, qtr("export.error.damaged")};
    w->_update_strip_icon(cut);
    w->current = cut;
    w->_run_started = w->_seconds();  // a short run: no notice
    w->_on_export_done(false);
    // Every text is in place: the scenes after this one speak English again.
    i18n::set_language("en");
    return w;
}

constexpr char EN[] = "en", IT[] = "it", DE[] = "de", FR[] = "fr", ES[] = "es";

}  // namespace

BRISORA_SHOT(export_work, "export_work", at_work);
BRISORA_SHOT(export_done, "export_done", done);
BRISORA_SHOT(export_nothing_en, "export_nothing_saved_en", nothing_saved<EN>);
BRISORA_SHOT(export_nothing_it, "export_nothing_saved_it", nothing_saved<IT>);
BRISORA_SHOT(export_nothing_de, "export_nothing_saved_de", nothing_saved<DE>);
BRISORA_SHOT(export_nothing_fr, "export_nothing_saved_fr", nothing_saved<FR>);
BRISORA_SHOT(export_nothing_es, "export_nothing_saved_es", nothing_saved<ES>);
