// What the window shows of its photo list: strip icons, thumbnails and the goal suggestion,
// the screen modes and the current item.
#include "app/window.h"

// standard library
#include <cmath>
#include <functional>

// Qt
#include <QApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QIcon>
#include <QListWidget>
#include <QPainter>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QTimer>

// ours
#include "app/window_items_private.h"
#include "foundation/logging_setup.h"
#include "ui/compare_view.h"
#include "ui/goal_panel.h"
#include "ui/main_view.h"
#include "ui/thumb_strip.h"

namespace brisora {
namespace {

const logging::Logger log("brisora.window");

// The state marks of the strip icons: circle colour (none: the accent) and character.
struct StateMark {
    const char* state;
    QColor colour;
    const char* character;
};
const StateMark STATE_MARKS[] = {
    {shell::DONE, QColor(), "\u2713"},
    {shell::WAIT, QColor(0, 0, 0, 150), "\u2026"},
    {shell::ERROR, QColor("#C42B1C"), "!"},
    {shell::SKIPPED, QColor("#9D5D00"), "!"},
};

// A mark drawn over strip icons, painted once by `draw` within `area` (logical, whole numbers) and
// then copied onto every icon: Qt's raster engine hands each antialiased shape to its thread pool
// and waits for it, which costs far more than the shape itself. The copy gives the pixels of
// painting the mark on the icon itself, within the rounding of 8 bits.
const QPixmap& mark(const QString& key, const QRect& area, const std::function<void(QPainter&)>& draw) {
    static QHash<QString, QPixmap> painted;  // GUI thread only
    if (auto it = painted.constFind(key); it != painted.cend()) return *it;
    QPixmap pixmap(area.size() * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(QColor(0, 0, 0, 0));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(-area.topLeft());
    draw(p);
    p.end();
    return *painted.insert(key, pixmap);
}

// The picture as a Qt image over its own pixels, which the image keeps alive: no copy, and no
// fresh memory to fault in on the GUI thread for each of a thousand arriving thumbnails.
QImage shared_image(const Array& rgb) {
    if (rgb.dtype() != DType::U8 || rgb.channels() != 3 || rgb.empty()) return ui::array_to_qimage(rgb);
    auto* keep = new Array(rgb);
    const QImage image(keep->bytes(), keep->width(), keep->height(), qsizetype(keep->row_values()),
                       QImage::Format_RGB888, [](void* info) { delete static_cast<Array*>(info); }, keep);
    if (image.isNull()) {
        delete keep;
        return ui::array_to_qimage(rgb);
    }
    return image;
}

/// Why an item was not saved or was left out, as a sentence; empty for any other state.
QString failure_words(const Status& record) {
    if (record.state == shell::ERROR) return qtr("s.view.error", {{"reason", record.detail.toStdString()}});
    if (record.state == shell::SKIPPED) return qtr("s.view.skipped", {{"reason", record.detail.toStdString()}});
    return QString();
}

}  // namespace

Array fit_within(const Array& picture, int edge) {
    const int w = picture.width(), h = picture.height();
    if (std::max(w, h) <= edge) return picture;
    const auto side = [&](int a, int b) { return std::max(1, int(std::lround(double(a) * edge / double(b)))); };
    return w >= h ? photo_io::resize(picture, edge, side(h, w)) : photo_io::resize(picture, side(w, h), edge);
}

IconBatch::~IconBatch() {
    if (--_window._icon_batch > 0) return;
    const QStringList due = std::exchange(_window._icons_due, {});
    QSet<QString> painted;
    for (const QString& path : due)
        if (!painted.contains(path)) {
            painted.insert(path);
            _window._update_strip_icon(path);
        }
}

// ---- strip icons -------------------------------------------------------------------------------

QListWidgetItem* AppWindow::_strip_item(const QString& path) const {
    if (!main_view) return nullptr;
    QListWidget* strip = main_view->strip;
    // The map holds every entry while the strip holds only the entries made by `_add_item`.
    if (_entries_of == strip && _entries.size() == strip->count()) return _entries.value(path);
    for (int row = 0; row < strip->count(); ++row)
        if (strip->item(row)->data(Qt::UserRole).toString() == path) return strip->item(row);
    return nullptr;
}

void AppWindow::_update_strip_icon(const QString& path) {
    if (_icon_batch > 0) {
        _icons_due << path;
        return;
    }
    QListWidgetItem* entry = _strip_item(path);
    if (!entry) return;
    const QPixmap pixmap = _strip_icon(path);
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(pixmap, QIcon::Selected);
    entry->setIcon(icon);
    // The mark's reason where the pointer rests on it, under the path.
    const QString why = failure_words(status.value(path));
    entry->setToolTip(why.isEmpty() ? path : path + QLatin1Char('\n') + why);
}

QPixmap AppWindow::_strip_icon(const QString& path) {
    const int w = ui::STRIP_ICON.width(), h = ui::STRIP_ICON.height();
    // The thumbnail cut to the icon's shape: its middle, never letterboxed.
    QImage cut;
    if (auto it = thumbs.constFind(path); it != thumbs.cend() && !it->isNull()) {
        const QSize full = ui::STRIP_ICON * 2;
        // In 32 bits Qt scales by area on this thread; a 24-bit image it would stretch through
        // its painter, which hands the rows to its thread pool.
        const QImage scaled = it->convertToFormat(QImage::Format_RGB32)
                                  .scaled(full, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        cut = scaled.copy((scaled.width() - full.width()) / 2, (scaled.height() - full.height()) / 2, full.width(),
                          full.height())
                  .scaled(ui::STRIP_ICON, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    const bool ticks = main_view && main_view->strip->ticks;
    const bool ticked = selected.contains(path);
    const bool video = video_io::is_video(fs_path(path));
    const Status record = status.value(path);

    // Icons without a thumbnail look alike (a thousand do after a large add): they share one
    // pixmap per look, which spares painting and, above all, fresh memory for each.
    static QHash<QString, QPixmap> placeholders;  // GUI thread only
    QString look;
    if (cut.isNull()) {
        const int bar = record.state == shell::WORK ? int(w * std::clamp(record.fraction, 0.03, 1.0)) : 0;
        look = QString("%1%2%3 %4 %5 %6 %7")
                   .arg(int(ticks))
                   .arg(int(ticked))
                   .arg(int(video))
                   .arg(record.state)
                   .arg(bar)
                   .arg(ui::accent().name(), QApplication::font().key());
        if (auto it = placeholders.constFind(look); it != placeholders.cend()) return *it;
    }

    QPixmap pixmap(ui::STRIP_ICON * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(QColor(0, 0, 0, 0));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The raster engine's thread pool again (see `mark`): a fill of 96 device rows or more goes
    // there. Two bands of 56 rows keep it here; the clip leaves the pixels as one pass would.
    for (const QRectF band : {QRectF(0, 0, w, h / 2.0), QRectF(0, h / 2.0, w, h / 2.0)}) {
        p.setClipRect(band);
        if (!cut.isNull())
            p.drawImage(QRectF(0, 0, w, h), cut);
        else
            p.fillRect(QRectF(0, 0, w, h), QColor(128, 128, 128, 60));
    }
    p.setClipping(false);

    if (ticks) {
        const QColor fill = ticked ? ui::accent() : QColor(0, 0, 0, 70);
        p.drawPixmap(QPoint(2, 2), mark(QString("tick%1%2").arg(int(ticked)).arg(fill.name(QColor::HexArgb)), QRect(2, 2, 23, 23), [&](QPainter& q) {
            q.setPen(QPen(Qt::white, 1.6));
            q.setBrush(fill);
            q.drawEllipse(QRectF(4, 4, 19, 19));
            if (ticked) {
                q.setPen(QPen(Qt::white, 2.2));
                const QPointF check[] = {{8, 13}, {12, 17}, {19, 9}};
                q.drawPolyline(check, 3);
            }
        }));
    }

    if (video) {
        p.drawPixmap(QPoint(3, h - 21), mark("video", QRect(3, h - 21, 24, 18), [&](QPainter& q) {
            q.setPen(Qt::NoPen);
            q.setBrush(QColor(0, 0, 0, 150));
            q.drawRoundedRect(QRectF(4, h - 20, 22, 16), 4, 4);
            q.setBrush(Qt::white);
            const QPointF play[] = {{11, double(h - 17)}, {11, double(h - 7)}, {19, double(h - 12)}};
            q.drawPolygon(play, 3);
        }));
    }

    for (const StateMark& state : STATE_MARKS) {
        if (record.state != state.state) continue;
        const QColor colour = state.colour.isValid() ? state.colour : ui::accent();
        const QString key = QString("state%1%2%3").arg(state.character, colour.name(QColor::HexArgb), p.font().key());
        p.drawPixmap(QPoint(w - 23, 2), mark(key, QRect(w - 23, 2, 21, 21), [&](QPainter& q) {
            const QRectF circle(w - 22, 3, 19, 19);
            q.setPen(Qt::NoPen);
            q.setBrush(colour);
            q.drawEllipse(circle);
            q.setPen(Qt::white);
            QFont font = q.font();
            font.setBold(true);
            font.setPixelSize(12);
            q.setFont(font);
            q.drawText(circle, Qt::AlignCenter, QString::fromUtf8(state.character));
        }));
    }
    if (record.state == shell::WORK) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 130));
        p.drawRect(QRectF(0, h - 6, w, 6));
        p.setBrush(QColor("#4ADE80"));
        const int done = int(w * std::clamp(record.fraction, 0.03, 1.0));
        p.drawRect(QRectF(0, h - 6, done, 6));
    }
    p.end();
    if (!look.isEmpty()) placeholders.insert(look, pixmap);
    return pixmap;
}

// ---- thumbnails and the goal suggestion ----------------------------------------------------------

void AppWindow::_load_thumb(const QString& path, std::shared_ptr<const std::atomic<bool>> removed) {
    // A job queued for an item removed meanwhile is not decoded at all.
    if (removed && removed->load()) return;
    // The lane runs many of these at once: each stays on its own thread.
    const ParallelCap one_thread(1);
    const std::string file = path.toStdString();
    std::optional<Array> picture = video_io::is_video(file) ? video_io::thumbnail(file, THUMB_DECODE_EDGE)
                                                            : photo_io::thumbnail(file, THUMB_DECODE_EDGE);
    emit bridge->thumb(path, picture ? Payload::of(std::move(*picture)) : Payload());
}

void AppWindow::_on_thumb(const QString& path, const Payload& picture) {
    if (!_thumbs_due.isEmpty() || _thumb_spent >= THUMB_SLICE_MS) {
        _thumbs_due.append({path, picture});
        if (_thumbs_due.size() == 1) QTimer::singleShot(0, this, &AppWindow::_take_due_thumbs);
        return;
    }
    _take_thumb(path, picture);
}

void AppWindow::_take_due_thumbs() {
    _thumb_spent = 0;
    while (!_thumbs_due.isEmpty() && _thumb_spent < THUMB_SLICE_MS) {
        const auto [path, picture] = _thumbs_due.takeFirst();
        _take_thumb(path, picture);
    }
    // A posted call runs in the next pass: input, painting and timers come first.
    if (!_thumbs_due.isEmpty()) QTimer::singleShot(0, this, &AppWindow::_take_due_thumbs);
}

void AppWindow::_take_thumb(const QString& path, const Payload& picture) {
    if (!_thumb_pass_open) {
        _thumb_pass_open = true;
        QTimer::singleShot(0, this, [this] {
            _thumb_pass_open = false;
            _thumb_spent = 0;
        });
    }
    QElapsedTimer clock;
    clock.start();
    const auto count_time = qScopeGuard([&] { _thumb_spent += double(clock.nsecsElapsed()) / 1e6; });
    if (!picture.holds<Array>() || !photos.contains(path)) return;
    _thumb_src.insert(path, picture.get<Array>());
    _show_thumb(path);
    if (_goal_auto && photos.first() == path && mode == shell::MODE_CHOOSE) {
        const QString goal = _suggest(path);
        if (!goal.isEmpty() && goal != values.value("goal").toString()) {
            _set_goal(goal, true);
            return;
        }
    }
    if (path == current) _refresh_panel();
}

void AppWindow::_show_thumb(const QString& path) {
    auto it = _thumb_src.constFind(path);
    if (it == _thumb_src.cend()) return;
    try {
        const Array framed = fit_within(edits::apply(*it, _edit_for(path)), THUMB_DECODE_EDGE);
        thumbs.insert(path, shared_image(framed));
    } catch (const std::exception& error) {
        log.warning("no thumbnail for %s: %s", qPrintable(path), error.what());
        return;
    }
    _update_strip_icon(path);
}

QString AppWindow::_suggest(const QString& path) {
    if (video_io::is_video(fs_path(path))) return QString();
    if (auto it = _thumb_src.constFind(path); it != _thumb_src.cend() && !it->empty()) {
        // The spread of the two colour-opponent axes: a grey or evenly tinted photo has none.
        const Array& rgb = *it;
        const std::uint8_t* px = rgb.bytes();
        const std::size_t n = rgb.pixel_count();
        double sum_rg = 0, sum_yb = 0, sq_rg = 0, sq_yb = 0;
        for (std::size_t i = 0; i < n; ++i, px += 3) {
            const float rg = float(px[0]) - float(px[1]);
            const float yb = (float(px[0]) + float(px[1])) / 2.0f - float(px[2]);
            sum_rg += rg;
            sum_yb += yb;
            sq_rg += double(rg) * rg;
            sq_yb += double(yb) * yb;
        }
        const double mean_rg = sum_rg / double(n), mean_yb = sum_yb / double(n);
        const double var_rg = std::max(0.0, sq_rg / double(n) - mean_rg * mean_rg);
        const double var_yb = std::max(0.0, sq_yb / double(n) - mean_yb * mean_yb);
        if (std::sqrt(var_rg + var_yb) < 7.0) return ui::GOAL_OLD;
    }
    const auto [w, h] = _raw_size(path);
    if (w != 0 && double(w) * double(h) < 2'500'000.0) return ui::GOAL_BIG;
    return ui::GOAL_SHARP;
}

// ---- screen modes and the current item -----------------------------------------------------------

void AppWindow::_show_mode() {
    if (photos.isEmpty()) mode = shell::MODE_EMPTY;
    if (!views || !main_view) return;
    views->setCurrentIndex(mode == shell::MODE_EMPTY ? 0 : 1);
    if (mode == shell::MODE_EMPTY) {
        main_view->compare->clear();
        _shown = {QString(), QString()};
        return;
    }
    if (!photos.contains(current)) current = photos.first();

    // The strip follows without reporting a selection of the user's.
    ui::ThumbStrip* strip = main_view->strip;
    if (QListWidgetItem* entry = _strip_item(current); entry && strip->currentItem() != entry) {
        const bool blocked = strip->blockSignals(true);
        strip->setCurrentItem(entry);
        strip->blockSignals(blocked);
        strip->scrollToItem(entry);
    }
    const bool working = mode == shell::MODE_WORK;
    const bool tick_mode = photos.size() > 1;
    if (strip->ticks != tick_mode) {
        strip->ticks = tick_mode;
        IconBatch batch(*this);
        for (const QString& path : photos) _update_strip_icon(path);
    }
    _sync_select_button();
    main_view->set_edit_state(true, video_io::is_video(fs_path(current)), !working);
    main_view->remove_btn->setEnabled(!working);
    main_view->add_btn->setEnabled(!working);
    _show_current();

    ui::GoalPanel* panel = main_view->panel;
    if (mode == shell::MODE_CHOOSE) {
        panel->show_page(ui::GoalPanel::CHOOSE);
        _refresh_panel();
    } else if (working) {
        panel->show_page(ui::GoalPanel::WORK);
        _show_work();
    } else {
        panel->show_page(ui::GoalPanel::DONE);
        _show_done();
    }
}

QString _work_message(const QString& step, double fraction) {
    QString words = step;
    if (words.isEmpty()) {
        words = qtr("preview.working");
        while (words.endsWith(QChar(0x2026))) words.chop(1);
    }
    // A hair above the product, so that 0.29 shows 29 and not 28.
    const int percent = int(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0 + 1e-9));
    return qtr("s.work.item", {{"step", words.toStdString()}, {"percent", percent}});
}

void AppWindow::_show_current() {
    const QString p = current;
    if (p.isEmpty() || !main_view) return;
    ui::CompareView* compare = main_view->compare;
    const bool video = video_io::is_video(fs_path(p));

    QString line = file_name(p);
    if (_edit_for(p) != edits::NONE || trims.contains(p)) line = QString::fromUtf8("\u2702 ") + line;
    if (const auto [w, h] = _source_size(p); w != 0) line += QString::fromUtf8(" \u00b7 %1 \u00d7 %2").arg(w).arg(h);
    if (video) {
        if (const std::optional<video_io::VideoInfo> info = _video_info(p)) {
            // Whole seconds, halves to the even second.
            const long long s = std::llround(std::nearbyint(info->duration));
            line += QString::fromUtf8(" \u00b7 %1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
        }
    }
    main_view->info->setTextFormat(Qt::PlainText);  // a file name is never markup
    main_view->info->setText(line);
    main_view->info->setToolTip(p);

    const Status record = status.value(p);
    if (record.state == shell::DONE) {
        if (const ResultEntryPtr* cached = _results.get(p); cached && *cached) {
            const ResultEntryPtr entry = *cached;
            _results.move_to_end(p);
            if (_shown != std::pair{p, QString("result")}) {
                // The view's own change notice from inside set_photo is ignored: not shown yet.
                compare->set_photo(entry->before, entry->scale, QPointF(entry->focus.first, entry->focus.second),
                                   entry->blocks, true);
                _shown = {p, QString("result")};
                _view_changed();
            }
            return;
        }
        // Not in memory: read back from the saved file, once.
        if (_shown != std::pair{p, QString("loading")}) {
            compare->clear();
            compare->set_message(qtr("s.view.loading"));
            _shown = {p, QString("loading")};
            _refill(p, std::nullopt);
        }
        return;
    }
    if (_shown != std::pair{p, QString("original")}) {
        if (const std::optional<ui::DisplayLevels> levels = _display_levels(p)) {
            compare->set_photo(*levels);
        } else {
            compare->clear();
            _load_display(p);
        }
        _shown = {p, QString("original")};
    }
    QString message;
    if (record.state == shell::WAIT)
        message = qtr("s.work.queued");
    else if (record.state == shell::WORK)
        message = _work_message(_export_step, record.fraction);
    else
        message = failure_words(record);
    compare->set_message(message);
}

}  // namespace brisora
