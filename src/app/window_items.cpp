// The window's photo list: adding, removing and ticking items, framing, the screen modes and
// the strip's thumbnails.
#include "app/window.h"

// standard library
#include <cmath>
#include <filesystem>
#include <unordered_map>

#include <sys/stat.h>

// Qt
#include <QFileInfo>
#include <QIcon>
#include <QListWidget>
#include <QPainter>
#include <QStackedWidget>

// ours
#include "foundation/logging_setup.h"
#include "ui/compare_view.h"
#include "ui/goal_panel.h"
#include "ui/main_view.h"
#include "ui/thumb_strip.h"

namespace brisora {
namespace {

const logging::Logger log("brisora.window");

std::filesystem::path fs_path(const QString& path) {
    return std::filesystem::path(path.toStdString());
}

// The file name: the last component, either separator.
QString file_name(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    return cut < 0 ? path : path.mid(cut + 1);
}

// Answers of `_raw_size` per path, valid while the file keeps its size and modification time.
struct RawSizeEntry {
    off_t bytes = 0;
    std::int64_t mtime_ns = 0;
    std::pair<int, int> size;
};
std::mutex raw_size_lock;
std::unordered_map<std::string, RawSizeEntry> raw_sizes;

}  // namespace

// ---- items ---------------------------------------------------------------------------------

void AppWindow::add_photos(const QStringList&) {}

void AppWindow::_ask_photos() {}

bool AppWindow::_accepts(const QString& path) {
    const std::string p = path.toStdString();
    return photo_io::is_supported(p) || (video_io::is_video(p) && video_io::available());
}

void AppWindow::_add_item(const QString&) {}

std::optional<video_io::VideoInfo> AppWindow::_video_info(const QString& path) const {
    const std::optional<video_io::VideoInfo> info = video_io::probe(fs_path(path));
    if (!info) return std::nullopt;
    std::optional<Trim> trim;
    {
        std::lock_guard guard(_trims_lock);
        if (auto it = trims.constFind(path); it != trims.cend()) trim = *it;
    }
    return video_io::trimmed(*info, trim);
}

// ---- strip icons, thumbnails and the goal suggestion -----------------------------------------

QListWidgetItem* AppWindow::_strip_item(const QString&) const {
    return nullptr;
}

void AppWindow::_update_strip_icon(const QString&) {}

QPixmap AppWindow::_strip_icon(const QString&) {
    return QPixmap();
}

void AppWindow::_load_thumb(const QString&, std::shared_ptr<const std::atomic<bool>>) {}

void AppWindow::_on_thumb(const QString&, const Payload&) {}

void AppWindow::_show_thumb(const QString&) {}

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

// ---- removal, ticks and item states ------------------------------------------------------------

QString AppWindow::_state(const QString& path) const {
    auto it = status.constFind(path);
    return it == status.cend() ? QString() : it->state;
}

QStringList AppWindow::_pending() const {
    QStringList pending;
    for (const QString& path : photos)
        if (_state(path) != shell::DONE) pending << path;
    return pending;
}

void AppWindow::_set_ticks(const QSet<QString>& paths) {
    const QSet<QString> listed(photos.cbegin(), photos.cend());
    QSet<QString> ticks;
    for (const QString& path : paths)
        if (listed.contains(path)) ticks.insert(path);
    const QSet<QString> before = std::exchange(selected, ticks);
    for (const QString& path : photos)
        if (before.contains(path) != selected.contains(path)) _update_strip_icon(path);
}

void AppWindow::_ticked(const QSet<QString>&) {}

void AppWindow::_toggle_tick(const QString&) {}

void AppWindow::_tick_range(const QString&) {}

void AppWindow::_select_all(bool) {}

void AppWindow::_select_all_clicked() {}

void AppWindow::_sync_select_button() {}

void AppWindow::_strip_changed(QListWidgetItem*, QListWidgetItem*) {}

void AppWindow::_remove_photos(const QStringList&) {}

void AppWindow::_clear_photos() {}

// ---- framing and sizes -----------------------------------------------------------------------

std::pair<int, int> AppWindow::_raw_size(const QString& path) {
    const std::string p = path.toStdString();
    if (video_io::is_video(p)) {
        const std::optional<video_io::VideoInfo> info = video_io::probe(p);
        return info ? info->size() : std::pair{0, 0};
    }
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {0, 0};
    const std::int64_t mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    {
        std::lock_guard guard(raw_size_lock);
        if (auto it = raw_sizes.find(p); it != raw_sizes.end() && it->second.bytes == st.st_size &&
                                          it->second.mtime_ns == mtime_ns)
            return it->second.size;
    }
    const photo_io::HeaderFacts facts = photo_io::peek(p);
    std::pair<int, int> size{0, 0};
    if (!facts.format.empty() && facts.width > 0 && facts.height > 0) {
        size = {facts.width, facts.height};
        if (facts.orientation >= 5 && facts.orientation <= 8) std::swap(size.first, size.second);
    }
    std::lock_guard guard(raw_size_lock);
    raw_sizes[p] = {st.st_size, mtime_ns, size};
    return size;
}

std::pair<int, int> AppWindow::_source_size(const QString& path) const {
    const auto [w, h] = _raw_size(path);
    if (w == 0) return {0, 0};
    return edits::output_size(w, h, _edit_for(path));
}

edits::Edit AppWindow::_edit_for(const QString& path) const {
    if (path.isEmpty() || video_io::is_video(fs_path(path))) return edits::NONE;
    return edits.value(path, edits::NONE);
}

void AppWindow::_edit_photo(const QString&) {}

void AppWindow::_trim_video(const QString&) {}

void AppWindow::_framing_changed(const QStringList&) {}

QString AppWindow::_crop_result_text(int, int) {
    return QString();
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
    const bool working = mode == shell::MODE_WORK;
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
    } else {
        panel->show_page(ui::GoalPanel::DONE);
    }
}

void AppWindow::_show_current() {
    const QString p = current;
    if (p.isEmpty() || !main_view) return;
    const bool video = video_io::is_video(fs_path(p));
    QString line = file_name(p);
    if (_edit_for(p) != edits::NONE || trims.contains(p)) line = QString::fromUtf8("\u2702 ") + line;
    if (const auto [w, h] = _source_size(p); w != 0)
        line += QString::fromUtf8(" \u00b7 %1 \u00d7 %2").arg(w).arg(h);
    if (video) {
        if (const std::optional<video_io::VideoInfo> info = _video_info(p)) {
            // Whole seconds, halves to the even second.
            const long long s = std::llround(std::nearbyint(info->duration));
            line += QString::fromUtf8(" \u00b7 %1:%2").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
        }
    }
    main_view->info->setText(line);
    main_view->info->setToolTip(p);

    // The picture comes from the result display; until it is there the view stays cleared.
    if (_shown != std::pair{p, QString("original")}) {
        main_view->compare->clear();
        _shown = {p, QString("original")};
    }
}

}  // namespace brisora
