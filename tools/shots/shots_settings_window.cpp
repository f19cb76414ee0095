// Screenshot scenes of the job settings: the settings dialog as the window fills it, and the
// choose screen with a low print, items left out, no ticks, and before the engine answers.
// Qt
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QSettings>

// ours
#include "app/window.h"
#include "shots.h"
#include "shots_app.h"
#include "ui/settings_dialog.h"

namespace {

using namespace brisora;

const QString& folder() {
    static const QString path = QDir::temp().filePath("brisora_shots_jobs");
    return path;
}

/// A window over a store holding `seeded`, whose probe answers the processor at once.
std::unique_ptr<AppWindow> make_window(std::initializer_list<std::pair<const char*, QVariant>> seeded = {}) {
    // A folder per window: a store still open (the dialog's window lives on) keeps its
    // contents cached under its path.
    static int made = 0;
    const QString store = folder() + "/settings/" + QString::number(++made);
    if (made == 1) QDir(folder() + "/settings").removeRecursively();
    std::vector<std::pair<const char*, QVariant>> values{{"settings/simple_ui", 1}};
    values.insert(values.end(), seeded.begin(), seeded.end());
    return shots::app_window(store, values, "en", "engine.note.no_card");
}

/// A JPEG that looks like a sky over a field, in the scenes' folder; its path in normal form.
QString photo(const QString& name, int width, int height) {
    const QString path = normal_path(folder() + "/photos/" + name);
    if (QImage(path).size() == QSize(width, height)) return path;
    QDir().mkpath(folder() + "/photos");
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, height);
    sky.setColorAt(0.0, QColor(96, 140, 196));
    sky.setColorAt(0.6, QColor(200, 214, 226));
    sky.setColorAt(0.61, QColor(110, 140, 70));
    sky.setColorAt(1.0, QColor(60, 90, 40));
    painter.fillRect(image.rect(), sky);
    painter.end();
    image.save(path, "JPG", 85);
    return path;
}

/// The window on its choose screen over `items`, the ticked ones as given.
void choose(AppWindow& w, const QStringList& items, const QStringList& ticked) {
    w.photos = items;
    w.current = items.front();
    w.selected = QSet<QString>(ticked.begin(), ticked.end());
    w.mode = shell::MODE_CHOOSE;
    for (const QString& path : items) w._add_item(path);
    w._show_mode();
    w._refresh_panel();
}

// The dialog, parented to a window that outlives the grab.
std::unique_ptr<QWidget> settings_window() {
    static std::unique_ptr<AppWindow> owner;
    owner = make_window({{"output/dir", "/home/ada/Pictures/Holiday 2026/enhanced"},
                         {"settings/format", "png"},
                         {"settings/quality", "max"},
                         {"settings/quality_chosen", true},
                         {"settings/style", "reconstructed"},
                         {"settings/style_chosen", true},
                         {"settings/denoise", 13}});
    return std::unique_ptr<QWidget>(owner->settings_dialog());
}

std::unique_ptr<QWidget> print_low() {
    auto w = make_window({{"settings/goal", "big"}, {"settings/big_mode", "print"}, {"settings/print_size", "a4"}});
    choose(*w, {photo("IMG_2041.jpg", 600, 400)}, {});
    return w;
}

std::unique_ptr<QWidget> left_out() {
    auto w = make_window({{"settings/goal", "big"},
                          {"settings/big_mode", "print"},
                          {"settings/print_size", "a4"},
                          {"settings/denoise", 0},
                          {"settings/style", "reconstructed"},
                          {"settings/style_chosen", true}});
    QStringList items;
    for (int i = 0; i < 4; ++i) items << photo(QString("DSC_%1.jpg").arg(1100 + i), 4000, 3000);
    items.insert(2, photo("scan_grandma.jpg", 800, 600));
    choose(*w, items, items);
    return w;
}

std::unique_ptr<QWidget> no_ticks() {
    auto w = make_window();
    choose(*w, {photo("IMG_2041.jpg", 600, 400), photo("IMG_2042.jpg", 640, 480), photo("IMG_2043.jpg", 480, 640)},
           {});
    return w;
}

std::unique_ptr<QWidget> checking() {
    auto w = make_window();
    choose(*w, {photo("IMG_2042.jpg", 640, 480)}, {});
    w->engine_info.reset();
    w->_show_engine();
    w->_refresh_panel();
    return w;
}

}  // namespace

BRISORA_SHOT(settings_window, "settings_window", settings_window);
BRISORA_SHOT(choose_print_low, "choose_print_low", print_low);
BRISORA_SHOT(choose_left_out, "choose_left_out", left_out);
BRISORA_SHOT(choose_no_ticks, "choose_no_ticks", no_ticks);
BRISORA_SHOT(choose_checking, "choose_checking", checking);
