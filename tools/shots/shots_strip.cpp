// Screenshot of the photo list: 50 generated photos with their thumbnails and ticks, the item
// states done, wait, work at 42 %, error and skipped, and a framed current item.
// Qt
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QScrollBar>
#include <QSettings>

// ours
#include "app/window.h"
#include "shots.h"
#include "shots_app.h"
#include "ui/main_view.h"
#include "ui/thumb_strip.h"

namespace {

using namespace brisora;

// Fifty small photos of different hues, made once per run of the tool.
QStringList strip_photos() {
    const QString folder = QDir::temp().filePath("brisora_shots_strip");
    QDir().mkpath(folder);
    QStringList paths;
    for (int i = 0; i < 50; ++i) {
        const QString path = QDir(folder).filePath(QString("photo_%1.jpg").arg(i + 1, 2, 10, QChar('0')));
        if (!QFile::exists(path)) {
            QImage image(360, 240, QImage::Format_RGB888);
            for (int y = 0; y < 240; ++y)
                for (int x = 0; x < 360; ++x)
                    image.setPixelColor(x, y, QColor::fromHsv((i * 29 + x / 6) % 360, 90 + y / 2, 120 + y / 3));
            image.save(path, "JPG", 90);
        }
        paths << path;
    }
    return paths;
}

std::unique_ptr<QWidget> strip_50() {
    auto w = shots::app_window(QDir::temp().filePath("brisora_shots_strip_settings"));
    const QStringList paths = strip_photos();
    w->add_photos(paths);
    for (const auto& t : w->_threads) t.join(30);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    // The states a run leaves, on the first entries, and the framed current item beside them.
    w->status[paths[0]] = {shell::DONE, 1.0, "/out/photo_01.jpg"};
    w->status[paths[1]] = {shell::WAIT, 0.0, ""};
    w->status[paths[3]] = {shell::WORK, 0.42, ""};
    w->status[paths[4]] = {shell::ERROR, 0.0, "Not enough memory"};
    w->status[paths[5]] = {shell::SKIPPED, 0.0, "Nothing to do"};
    w->edits[paths[2]] = edits::Edit(0, 0.0, edits::Crop{0.2, 0.1, 0.6, 0.8});
    w->_set_ticks({paths[0], paths[2], paths[3], paths[6], paths[8]});
    for (int i = 0; i < 6; ++i) {
        w->_show_thumb(paths[i]);
        w->_update_strip_icon(paths[i]);
    }
    w->current = paths[2];
    w->_shown = {};
    w->_show_mode();
    return w;
}

}  // namespace

// Laid out only once shown: the strip starts at its first entry, the current one in sight.
void strip_from_start(QWidget* window) {
    static_cast<AppWindow*>(window)->main_view->strip->horizontalScrollBar()->setValue(0);
}

BRISORA_SHOT(strip_50, "strip_50", strip_50, strip_from_start);
