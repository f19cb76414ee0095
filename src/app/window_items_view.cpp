// What the window shows of its photo list: strip icons, thumbnails and the goal suggestion,
// the screen modes and the current item.
#include "app/window.h"

// standard library
#include <cmath>

// Qt
#include <QIcon>
#include <QListWidget>
#include <QPainter>
#include <QStackedWidget>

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
}

QPixmap AppWindow::_strip_icon(const QString& path) {
    const int w = ui::STRIP_ICON.width(), h = ui::STRIP_ICON.height();
    QPixmap pixmap(ui::STRIP_ICON * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(QColor(0, 0, 0, 0));
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);

    // The thumbnail cut to the icon's shape: its middle, never letterboxed.
    if (auto it = thumbs.constFind(path); it != thumbs.cend() && !it->isNull()) {
        const QSize full = ui::STRIP_ICON * 2;
        const QImage scaled = it->scaled(full, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        const QImage cut = scaled.copy((scaled.width() - full.width()) / 2, (scaled.height() - full.height()) / 2,
                                       full.width(), full.height());
        p.drawImage(QRectF(0, 0, w, h), cut.scaled(ui::STRIP_ICON, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    } else {
        p.fillRect(QRectF(0, 0, w, h), QColor(128, 128, 128, 60));
    }

    if (main_view && main_view->strip->ticks) {
        p.setPen(QPen(Qt::white, 1.6));
        if (selected.contains(path)) {
            p.setBrush(ui::accent());
            p.drawEllipse(QRectF(4, 4, 19, 19));
            p.setPen(QPen(Qt::white, 2.2));
            const QPointF check[] = {{8, 13}, {12, 17}, {19, 9}};
            p.drawPolyline(check, 3);
        } else {
            p.setBrush(QColor(0, 0, 0, 70));
            p.drawEllipse(QRectF(4, 4, 19, 19));
        }
    }

    if (video_io::is_video(fs_path(path))) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 150));
        p.drawRoundedRect(QRectF(4, h - 20, 22, 16), 4, 4);
        p.setBrush(Qt::white);
        const QPointF play[] = {{11, double(h - 17)}, {11, double(h - 7)}, {19, double(h - 12)}};
        p.drawPolygon(play, 3);
    }

    const Status record = status.value(path);
    for (const StateMark& mark : STATE_MARKS) {
        if (record.state != mark.state) continue;
        const QRectF circle(w - 22, 3, 19, 19);
        p.setPen(Qt::NoPen);
        p.setBrush(mark.colour.isValid() ? mark.colour : ui::accent());
        p.drawEllipse(circle);
        p.setPen(Qt::white);
        QFont font = p.font();
        font.setBold(true);
        font.setPixelSize(12);
        p.setFont(font);
        p.drawText(circle, Qt::AlignCenter, QString::fromUtf8(mark.character));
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
    return pixmap;
}

// ---- thumbnails and the goal suggestion ----------------------------------------------------------

void AppWindow::_load_thumb(const QString& path, std::shared_ptr<const std::atomic<bool>> removed) {
    // A job queued for an item removed meanwhile is not decoded at all.
    if (removed && removed->load()) return;
    const std::string file = path.toStdString();
    std::optional<Array> picture = video_io::is_video(file) ? video_io::thumbnail(file, THUMB_DECODE_EDGE)
                                                            : photo_io::thumbnail(file, THUMB_DECODE_EDGE);
    emit bridge->thumb(path, picture ? Payload::of(std::move(*picture)) : Payload());
}

void AppWindow::_on_thumb(const QString& path, const Payload& picture) {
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
        thumbs.insert(path, ui::array_to_qimage(framed));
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
        // Read back from the saved file; the result display puts it in the view.
        if (_shown != std::pair{p, QString("loading")}) {
            compare->clear();
            compare->set_message(qtr("s.view.loading"));
            _shown = {p, QString("loading")};
            _refill(p, std::nullopt);
        }
        return;
    }
    if (_shown != std::pair{p, QString("original")}) {
        compare->clear();
        _load_display(p);
        _shown = {p, QString("original")};
    }
    QString message;
    if (record.state == shell::WAIT)
        message = qtr("s.work.queued");
    else if (record.state == shell::WORK)
        message = _work_message(_export_step, record.fraction);
    else if (record.state == shell::ERROR)
        message = qtr("s.view.error", {{"reason", record.detail.toStdString()}});
    else if (record.state == shell::SKIPPED)
        message = qtr("s.view.skipped", {{"reason", record.detail.toStdString()}});
    compare->set_message(message);
}

}  // namespace brisora
