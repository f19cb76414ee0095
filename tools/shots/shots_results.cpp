// Screenshot scenes of the result display: a saved photo compared with its 2× result at its most
// detailed point, an item waiting its turn over its own picture, and a saved file gone missing.
// Qt
#include <QCoreApplication>
#include <QDir>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QSettings>
#include <QStackedWidget>

// ours
#include "app/window.h"
#include "shots.h"
#include "shots_app.h"
#include "ui/main_view.h"

namespace {

using namespace brisora;

std::unique_ptr<AppWindow> make_window() {
    auto w = shots::app_window(QDir::temp().filePath("brisora_shots_settings"));
    w->mode = shell::MODE_DONE;
    w->views->setCurrentIndex(1);
    return w;
}

// A landscape drawn at `scale` times 1200 × 800: sky, sun, hills and a fence of fine posts, so
// the most detailed point lands on the fence. The result is drawn sharper than its source.
Array scene(int scale, bool soft) {
    QImage img(1200 * scale, 800 * scale, QImage::Format_RGB888);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    QLinearGradient sky(0, 0, 0, 500);
    sky.setColorAt(0, QColor(70, 120, 190));
    sky.setColorAt(1, QColor(230, 200, 160));
    p.fillRect(0, 0, 1200, 800, sky);
    QRadialGradient sun(880, 210, 90);
    sun.setColorAt(0, QColor(255, 240, 200));
    sun.setColorAt(1, QColor(255, 200, 120, 0));
    p.setBrush(sun);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(880, 210), 90, 90);
    p.setBrush(QColor(60, 110, 60));
    p.drawEllipse(QRectF(-200, 430, 900, 500));
    p.setBrush(QColor(40, 90, 50));
    p.drawEllipse(QRectF(450, 470, 1000, 500));
    p.setPen(QPen(QColor(90, 60, 40), 1.6));
    for (int x = 80; x < 520; x += 7) p.drawLine(QLineF(x, 560 + x * 0.05, x, 620 + x * 0.05));
    p.setPen(QPen(QColor(240, 240, 230), 0.8));
    for (int y = 0; y < 6; ++y) p.drawLine(QLineF(80, 575 + y * 8, 520, 597 + y * 8));
    p.end();
    if (soft) img = img.scaled(img.width() / 3, img.height() / 3, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .scaled(img.width(), img.height(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    Array out(img.height(), img.width(), 3, DType::U8);
    for (int y = 0; y < img.height(); ++y) std::memcpy(out.row<std::uint8_t>(y), img.constScanLine(y), std::size_t(img.width()) * 3);
    return out;
}

const QString SOURCE = "/photos/Lake at dusk.jpg";

// A saved item, its entry kept and shown as the comparison opens.
std::unique_ptr<QWidget> result_done() {
    auto w = make_window();
    w->photos = {SOURCE};
    w->current = SOURCE;
    w->status[SOURCE] = Status{shell::DONE, 1.0, "/out/Lake at dusk_brisora.jpg"};
    w->written[SOURCE] = "/out/Lake at dusk_brisora.jpg";
    w->_keep_result(SOURCE, _result_entry(scene(1, true), scene(2, false), {2.0, 2.0}, w->written[SOURCE]));
    const ResultEntry& e = **w->_results.get(SOURCE);
    w->_shown = {SOURCE, "result"};
    w->main_view->compare->set_photo(e.before, e.scale, QPointF(e.focus.first, e.focus.second), e.blocks, true);
    return w;
}

// A waiting item: its own picture with the queued notice over it.
std::unique_ptr<QWidget> item_queued() {
    auto w = make_window();
    w->mode = shell::MODE_WORK;
    w->photos = {SOURCE};
    w->current = SOURCE;
    w->status[SOURCE] = Status{shell::WAIT, 0.0, {}};
    w->_shown = {SOURCE, "original"};
    w->main_view->compare->set_message(qtr("s.work.queued"));
    w->main_view->compare->set_photo(_source_levels(scene(1, true)));
    w->main_view->compare->set_message(qtr("s.work.queued"));
    return w;
}

// A saved item whose file was removed: the message over the empty view.
std::unique_ptr<QWidget> result_missing() {
    auto w = make_window();
    w->photos = {SOURCE};
    w->current = SOURCE;
    w->status[SOURCE] = Status{shell::DONE, 1.0, "/out/gone.jpg"};
    w->written[SOURCE] = "/nonexistent/brisora/gone.jpg";
    w->_shown = {SOURCE, "loading"};
    w->_refill(SOURCE, std::nullopt);
    for (const auto& t : w->_threads) t.join(10);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    return w;
}

}  // namespace

BRISORA_SHOT(result_done, "result_done", result_done);
BRISORA_SHOT(item_queued, "item_queued", item_queued);
BRISORA_SHOT(result_missing, "result_missing", result_missing);
