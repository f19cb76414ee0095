// Screenshot scenes of texts that must fit, in the five languages: the main window at its
// smallest with a photo and a video listed (the choices panel, its warning and the footnote
// naming the output folder).
// standard library
#include <memory>

// Qt
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QStackedWidget>

// ours
#include "app/window.h"
#include "foundation/i18n.h"
#include "shots.h"
#include "shots_app.h"

namespace {

using namespace brisora;

// The window at its smallest, a photo and a video listed and ticked, the photo shown.
std::unique_ptr<QWidget> window_with_video(const char* language) {
    const QString folder = QDir::temp().filePath("brisora_shots_items");
    QDir().mkpath(folder);
    const QString photo = folder + "/Grandmother's garden.jpg";
    QImage image(1600, 1200, QImage::Format_RGB32);
    image.fill(QColor(120, 150, 110));
    image.save(photo, "JPG", 80);
    const QString video = folder + "/Birthday party 1998.mp4";
    auto w = shots::app_window(QDir::temp().filePath("brisora_shots_settings"),
                               {{"output/dir", QDir::home().filePath("Pictures/Family archive/Enhanced by Brisora")}},
                               language);
    w->photos = {photo, video};
    w->selected = {photo, video};
    w->current = photo;
    w->mode = shell::MODE_CHOOSE;
    w->views->setCurrentIndex(1);
    w->_refresh_panel();
    w->resize(w->minimumSizeHint());
    return w;
}

void back_to_english(QWidget*) {
    QCoreApplication::processEvents();
    i18n::set_language("en");
}

}  // namespace

BRISORA_SHOT(small_video_en, "small_video_en", [] { return window_with_video("en"); }, back_to_english);
BRISORA_SHOT(small_video_it, "small_video_it", [] { return window_with_video("it"); }, back_to_english);
BRISORA_SHOT(small_video_de, "small_video_de", [] { return window_with_video("de"); }, back_to_english);
BRISORA_SHOT(small_video_fr, "small_video_fr", [] { return window_with_video("fr"); }, back_to_english);
BRISORA_SHOT(small_video_es, "small_video_es", [] { return window_with_video("es"); }, back_to_english);
