// The window's photo list: adding and removing items, ticks, item states, framing and sizes.
// Strip icons, thumbnails and the screen modes are in window_items_view.cpp.
#include "app/window.h"

// standard library
#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

// Qt
#include <QDir>
#include <QFileInfo>
#include <QListWidget>
#include <QMessageBox>

// ours
#include "app/window_items_private.h"
#include "foundation/logging_setup.h"
#include "ui/main_view.h"
#include "ui/thumb_strip.h"

namespace brisora {
namespace {

const logging::Logger log("brisora.window");

// Answers of `_raw_size` per path, valid while the file keeps its size and modification time.
struct RawSizeEntry {
    // A file is taken as unchanged only when both its byte count and its modification time match;
    // one that differs in either is read again and its entry overwritten.
    off_t bytes = 0;
    std::int64_t mtime_ns = 0;
    std::pair<int, int> size;
};
// Guards `raw_sizes`, because `add_photos` calls `_raw_size` from several threads at once. It is
// held for the lookup and the store, not while a header is read.
std::mutex raw_size_lock;
std::unordered_map<std::string, RawSizeEntry> raw_sizes;

// The names directly in a folder, hidden ones too, in the order of their UTF-8 bytes; none when
// the folder cannot be listed.
QStringList folder_names(const QString& folder) {
    const QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    std::vector<std::pair<QByteArray, QString>> keyed;
    keyed.reserve(std::size_t(names.size()));
    for (const QString& name : names) keyed.emplace_back(name.toUtf8(), name);
    // Byte order puts "Z.jpg" before "a.jpg". Comparing the QStrings directly would order by
    // UTF-16 units, which places characters beyond U+FFFF differently.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QStringList sorted;
    sorted.reserve(names.size());
    for (auto& [key, name] : keyed) sorted << std::move(name);
    return sorted;
}

// A warning box whose text carries a file name: shown as plain text, never as markup.
void warn_plain(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    // Qt otherwise guesses the format from the text, and a file called "<b>x</b>.mp4" could lose
    // its tags and show in bold.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

// ---- items ---------------------------------------------------------------------------------

void AppWindow::add_photos(const QStringList& paths) {
    // 1. Collect: a folder stands for the accepted files directly in it.
    QStringList collected;
    for (const QString& path : paths) {
        if (QFileInfo(path).isDir()) {
            const QString prefix = path.endsWith('/') ? path : path + '/';
            for (const QString& name : folder_names(path)) {
                const QString joined = prefix + name;
                // The extension test first: it spares a look at the disk for every other file.
                if (_accepts(joined) && QFileInfo(joined).isFile()) collected << joined;
            }
        } else if (_accepts(path)) {
            collected << path;
        }
    }

    // 2, 3. Normal form; what is listed already and repeats are left out.
    QSet<QString> seen(photos.cbegin(), photos.cend());
    QStringList fresh;
    for (const QString& path : collected) {
        const QString normal = normal_path(path);
        if (seen.contains(normal)) continue;
        seen.insert(normal);
        fresh << normal;
    }

    // 4. Videos FFmpeg cannot read are set aside.
    QStringList unreadable;
    QStringList added;
    for (const QString& path : fresh) {
        if (video_io::is_video(fs_path(path)) && !video_io::probe(fs_path(path)))
            unreadable << path;
        else
            added << path;
    }

    // The choices panel asks for the size of every item as soon as the list shows; the headers
    // are read here on all cores at once rather than one after another on the GUI thread.
    parallel_for(int(added.size()), [&](int begin, int end) {
        // The returned sizes are dropped on purpose: the call is made to fill `raw_sizes`. Videos
        // are passed over because they do not use that cache and were probed above.
        for (int i = begin; i < end; ++i)
            if (!video_io::is_video(fs_path(added[i]))) _raw_size(added[i]);
    });

    // 5, 6. Append, with one entry and one queued thumbnail each. Icons are painted once, at
    // the end of the add (or before a box); the workers start once the add has done its
    // painting, so that they do not take the processors from it.
    const bool was_empty = photos.isEmpty();
    std::optional<IconBatch> batch(std::in_place, *this);
    std::vector<std::pair<QString, std::shared_ptr<std::atomic<bool>>>> jobs;
    for (const QString& path : added) {
        photos << path;
        _add_item(path);
        // The flag is shared by the window and the worker. `_remove_photos` sets it, and
        // `_load_thumb` looks at it before decoding, so a queued job for a removed item ends at
        // once.
        auto removed = std::make_shared<std::atomic<bool>>(false);
        _thumb_removed.insert(path, removed);
        jobs.emplace_back(path, std::move(removed));
    }
    const auto start_workers = [&] {
        std::vector<std::function<void()>> works;
        works.reserve(jobs.size());
        for (auto& [path, removed] : jobs)
            works.emplace_back([this, path, removed] { _load_thumb(path, removed); });
        _spawn_all(std::move(works), Lane::Thumbs, "thumbnail worker");
    };

    // 7, 8. At most one box; the list is already in the strip when it shows.
    const bool nothing_usable = !paths.isEmpty() && collected.isEmpty();
    if (nothing_usable || !unreadable.isEmpty()) {
        // The box runs its own event loop, so the icons are painted and the workers started before
        // it opens. Clearing `jobs` keeps the second `start_workers` at the end from queueing the
        // same thumbnails again.
        batch.reset();
        start_workers();
        jobs.clear();
        if (nothing_usable) ui::inform(this, qtr("add.title"), qtr("add.unsupported"), true);
        if (!unreadable.isEmpty())
            warn_plain(this, qtr("add.title"),
                       qtr("video.unreadable", {{"name", file_name(unreadable.first()).toStdString()}}));
        batch.emplace(*this);
    }

    // 9. Switch to the new items.
    if (!added.isEmpty()) {
        // Lets `_take_thumb` set a suggested goal once the thumbnail of the first photo arrives.
        if (was_empty) _goal_auto = true;
        const QSet<QString> new_items(added.cbegin(), added.cend());
        // From an empty or finished list only the new items are ticked. Otherwise they join the
        // existing ticks: with a ticked and b added, both are ticked afterwards.
        if (mode == shell::MODE_EMPTY || mode == shell::MODE_DONE) {
            mode = shell::MODE_CHOOSE;
            _set_ticks(new_items);
        } else {
            _set_ticks(selected | new_items);
        }
        current = added.first();
        // Forgetting what is shown makes `_show_current` fill the compare view anew.
        _shown = {QString(), QString()};
        _show_mode();
    }
    // Closed only after the ticks and the mode are settled, so that the icons are painted in their
    // final look.
    batch.reset();
    start_workers();
}

void AppWindow::_ask_photos() {
    if (_busy()) return;
    QString start = qs->value("input/dir", QString()).toString();
    if (start.isEmpty()) start = QDir::homePath();
    const QStringList chosen = ui::ask_photos(this, start, video_io::available());
    if (chosen.isEmpty()) return;
    qs->setValue("input/dir", QFileInfo(chosen.first()).path());
    add_photos(chosen);
}

bool AppWindow::_accepts(const QString& path) {
    const std::string p = path.toStdString();
    return photo_io::is_supported(p) || (video_io::is_video(p) && video_io::available());
}

// Adds the strip entry and records it in `_entries`, the map `_strip_item` searches first. The map
// belongs to one strip: when `main_view` has another, it starts again from empty.
void AppWindow::_add_item(const QString& path) {
    if (!main_view) return;
    ui::ThumbStrip* strip = main_view->strip;
    if (_entries_of != strip) {
        _entries.clear();
        _entries_of = strip;
    }
    auto* entry = new QListWidgetItem;
    entry->setData(Qt::UserRole, path);
    entry->setToolTip(path);
    entry->setSizeHint(ui::STRIP_ICON + QSize(8, 8));
    strip->addItem(entry);
    // Should a path come twice, the first entry stays in the map. The map is then smaller than the
    // strip, and `_strip_item` falls back to searching the rows, which also finds the first.
    if (!_entries.contains(path)) _entries.insert(path, entry);
    _update_strip_icon(path);
}

// The trim is copied under the lock and the lock released before the file is probed, so that other
// users of `trims` do not wait for the disk.
std::optional<video_io::VideoInfo> AppWindow::_video_info(const QString& path) const {
    std::optional<Trim> trim;
    {
        std::lock_guard guard(_trims_lock);
        if (auto it = trims.constFind(path); it != trims.cend()) trim = *it;
    }
    return _video_info(path, trim);
}

std::optional<video_io::VideoInfo> AppWindow::_video_info(const QString& path, const std::optional<Trim>& trim) {
    const std::optional<video_io::VideoInfo> info = video_io::probe(fs_path(path));
    if (!info) return std::nullopt;
    return video_io::trimmed(*info, trim);
}

// ---- removal, ticks and item states ------------------------------------------------------------

QString AppWindow::_state(const QString& path) const {
    auto it = status.constFind(path);
    return it == status.cend() ? QString() : it->state;
}

// Everything not done counts as pending: items without a record, and also those that failed or
// were skipped.
QStringList AppWindow::_pending() const {
    QStringList pending;
    for (const QString& path : photos)
        if (_state(path) != shell::DONE) pending << path;
    return pending;
}

// Paths that are not listed are dropped, so `selected` stays a subset of `photos`. Going from {a,
// b} to {b, c} repaints a and c but not b.
void AppWindow::_set_ticks(const QSet<QString>& paths) {
    const QSet<QString> listed(photos.cbegin(), photos.cend());
    QSet<QString> ticks;
    for (const QString& path : paths)
        if (listed.contains(path)) ticks.insert(path);
    // `selected` must hold the new ticks before any icon is repainted, because `_strip_icon` reads
    // it.
    const QSet<QString> before = std::exchange(selected, ticks);
    for (const QString& path : photos)
        if (before.contains(path) != selected.contains(path)) _update_strip_icon(path);
}

// Changing a tick on the finished screen leads back to choosing. `_show_mode` then updates the
// button and the panel itself, hence the early return.
void AppWindow::_ticked(const QSet<QString>& paths) {
    _set_ticks(paths);
    if (mode == shell::MODE_DONE) {
        mode = shell::MODE_CHOOSE;
        _show_mode();
        return;
    }
    _sync_select_button();
    _refresh_panel();
}

void AppWindow::_toggle_tick(const QString& path) {
    if (_busy() || !photos.contains(path)) return;
    _tick_anchor = path;
    QSet<QString> ticks = selected;
    // `remove` returns false when the path was not ticked, and only then is it inserted.
    if (!ticks.remove(path)) ticks.insert(path);
    _ticked(ticks);
}

// Ticks everything between the anchor and the given item, in either direction, and unticks
// nothing. With a, b, c, d listed and the anchor at b, choosing d ticks b, c and d, and d becomes
// the next anchor.
void AppWindow::_tick_range(const QString& path) {
    if (_busy()) return;
    const qsizetype to = photos.indexOf(path);
    if (to < 0) return;
    // The anchor may be unset or already removed. The current item then takes its place, and
    // failing that the range is the one item.
    qsizetype from = photos.indexOf(_tick_anchor);
    if (from < 0) from = photos.indexOf(current);
    if (from < 0) from = to;
    _tick_anchor = path;
    QSet<QString> ticks = selected;
    for (qsizetype i = std::min(from, to); i <= std::max(from, to); ++i) ticks.insert(photos[i]);
    _ticked(ticks);
}

// `_show_mode` turns the strip's ticks on only for more than one photo, so with a single photo
// this does nothing.
void AppWindow::_select_all(bool on) {
    if (_busy() || mode == shell::MODE_EMPTY || !main_view || !main_view->strip->ticks) return;
    _ticked(on ? QSet<QString>(photos.cbegin(), photos.cend()) : QSet<QString>());
}

void AppWindow::_select_all_clicked() {
    _select_all(!_all_ticked());
}

bool AppWindow::_all_ticked() const {
    return std::all_of(photos.cbegin(), photos.cend(), [this](const QString& p) { return selected.contains(p); });
}

// The label names what the next click will do, in step with `_select_all_clicked`: "none" once
// every item is ticked, "all" otherwise.
void AppWindow::_sync_select_button() {
    if (!main_view) return;
    main_view->select_btn->setVisible(main_view->strip->ticks && mode != shell::MODE_WORK);
    main_view->select_btn->setText(qtr(_all_ticked() ? "s.select.none" : "s.select.all"));
}

// Reacts to a new current entry in the strip. `_show_mode` and `_remove_photos` block the strip's
// signals while they change it, so their own changes do not come through here. Choosing an
// unfinished item on the finished screen returns to choosing, with all pending items ticked.
void AppWindow::_strip_changed(QListWidgetItem* item, QListWidgetItem*) {
    if (!item) return;
    const QString path = item->data(Qt::UserRole).toString();
    if (path == current) return;
    current = path;
    if (mode == shell::MODE_WORK) {
        _user_picked = true;
    } else if (mode == shell::MODE_DONE && _state(path) != shell::DONE) {
        mode = shell::MODE_CHOOSE;
        const QStringList pending = _pending();
        _set_ticks(QSet<QString>(pending.cbegin(), pending.cend()));
    }
    _show_mode();
}

void AppWindow::_remove_photos(const QStringList& paths) {
    if (_busy()) return;
    QStringList gone;
    for (const QString& path : paths)
        if (photos.contains(path) && !gone.contains(path)) gone << path;
    if (gone.isEmpty()) return;
    // Taken before the list shrinks; it decides which neighbour becomes current below.
    const qsizetype at = photos.indexOf(gone.first());

    // The strip would report the current entry it picks by itself while the maps are half
    // updated; the new current item is chosen below instead.
    ui::ThumbStrip* strip = main_view ? main_view->strip : nullptr;
    const bool blocked = strip && strip->blockSignals(true);
    const QSet<QString> going(gone.cbegin(), gone.cend());
    photos.removeIf([&](const QString& p) { return going.contains(p); });
    for (const QString& path : gone) {
        selected.remove(path);
        thumbs.remove(path);
        _thumb_src.remove(path);
        edits.remove(path);
        {
            std::lock_guard guard(_trims_lock);
            trims.remove(path);
        }
        status.remove(path);
        _results.erase(path);
        _display.erase(path);
        // A worker already past its check of the flag still delivers its picture; `_take_thumb`
        // discards it because the path is no longer in `photos`.
        if (auto flag = _thumb_removed.take(path)) flag->store(true);
        // `takeItem` hands the entry to the caller, so it must be deleted here. The map entry goes
        // right after it: equal counts in map and strip let `_strip_item` keep using the map for
        // the next path.
        if (QListWidgetItem* entry = _strip_item(path)) delete strip->takeItem(strip->row(entry));
        _entries.remove(path);
    }
    // Restores the earlier setting rather than plain false, in case the signals were blocked
    // before this call.
    if (strip) strip->blockSignals(blocked);

    if (going.contains(current)) {
        // The item that moved into the first gap becomes current, or the last one if the gap was
        // at the end. From a, b, c, d, removing b and c gives d; removing only d gives min(3, 2),
        // which is c.
        current = photos.isEmpty() ? QString() : photos[std::min(at, photos.size() - 1)];
        _shown = {QString(), QString()};
    }
    if (photos.isEmpty()) mode = shell::MODE_EMPTY;
    _show_mode();
}

void AppWindow::_clear_photos() {
    _remove_photos(QStringList(photos));
}

// ---- framing and sizes -----------------------------------------------------------------------

std::pair<int, int> AppWindow::_raw_size(const QString& path) {
    const std::string p = path.toStdString();
    if (video_io::is_video(p)) {
        const std::optional<video_io::VideoInfo> info = video_io::probe(p);
        return info ? info->size() : std::pair{0, 0};
    }
    struct stat st {};
    // Anything but a regular file has size {0, 0}, the mark for "unknown" that callers test for.
    // It is not cached, so a file that appears later is found.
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
    // An unreadable header leaves {0, 0}, which is stored as well: the file is not read again
    // until it changes.
    if (!facts.format.empty() && facts.width > 0 && facts.height > 0) {
        size = {facts.width, facts.height};
        // EXIF orientations 5 to 8 include a quarter turn, so width and height change places: 4000
        // × 3000 with orientation 6 becomes 3000 × 4000.
        if (facts.orientation >= 5 && facts.orientation <= 8) std::swap(size.first, size.second);
    }
    std::lock_guard guard(raw_size_lock);
    // The stamp was taken before the header was read. If the file changes in between, the next
    // call sees a different stamp and reads it again.
    raw_sizes[p] = {st.st_size, mtime_ns, size};
    return size;
}

std::pair<int, int> AppWindow::_source_size(const QString& path) const {
    const auto [w, h] = _raw_size(path);
    if (w == 0) return {0, 0};
    return edits::output_size(w, h, _edit_for(path));
}

// Videos have no crop, whatever `edits` holds; their framing is the time range in `trims`.
edits::Edit AppWindow::_edit_for(const QString& path) const {
    if (path.isEmpty() || video_io::is_video(fs_path(path))) return edits::NONE;
    return edits.value(path, edits::NONE);
}

void AppWindow::_edit_photo(const QString& path) {
    if (_busy() || path.isEmpty() || !photos.contains(path)) return;
    if (video_io::is_video(fs_path(path))) {
        _trim_video(path);
        return;
    }
    const std::pair<int, int> raw = _raw_size(path);
    std::optional<Array> preview;
    if (raw.first != 0) preview = photo_io::thumbnail(path.toStdString(), CROP_PREVIEW_EDGE);
    if (!preview) {
        ui::inform(this, qtr("add.edit"), qtr("add.edit_failed"), true);
        return;
    }
    const edits::Edit old = edits.value(path, edits::NONE);
    const std::optional<edits::Edit> chosen = _ask_crop(
        *preview, raw, old, [this](int w, int h) { return _crop_result_text(w, h); }, file_name(path));
    // No value means the dialog was cancelled. An unchanged edit ends here too, so that finished
    // results are not thrown away for nothing.
    if (!chosen || *chosen == old) return;
    // An edit that changes nothing is stored as no entry, which `_edit_for` reads back as
    // `edits::NONE`.
    if (chosen->is_identity())
        edits.remove(path);
    else
        edits.insert(path, *chosen);
    // The source is kept uncropped, since `_show_thumb` applies the edit itself. It must be in
    // place before that call.
    _thumb_src.insert(path, fit_within(*preview, shell::_EDITED_THUMB_SOURCE));
    _framing_changed({path});
    _show_thumb(path);
}

void AppWindow::_trim_video(const QString& path) {
    const std::optional<video_io::VideoInfo> info = video_io::probe(fs_path(path));
    if (!info) {
        warn_plain(this, qtr("add.trim"), qtr("video.unreadable", {{"name", file_name(path).toStdString()}}));
        return;
    }
    const std::optional<Trim> old = trims.contains(path) ? std::optional<Trim>(trims.value(path)) : std::nullopt;
    const std::optional<std::optional<Trim>> chosen = _ask_trim(*info, old, file_name(path));
    // Two levels of optional: the outer one is empty when the dialog was cancelled, the inner one
    // when the video is to be used without a trim.
    if (!chosen || *chosen == old) return;
    {
        std::lock_guard guard(_trims_lock);
        if (*chosen)
            trims.insert(path, **chosen);
        else
            trims.remove(path);
    }
    _framing_changed({path});
}

// Drops whatever was computed with the old framing: the loaded picture, the restored one, results
// and display levels. The two locks are taken one after the other, never nested.
void AppWindow::_framing_changed(const QStringList& paths) {
    const QSet<QString> changed(paths.cbegin(), paths.cend());
    {
        std::lock_guard guard(_load_lock);
        if (_loaded.first && changed.contains(_loaded.first->first)) _loaded = {std::nullopt, nullptr};
    }
    // The short lock only: `_restore_lock` is held for a whole restoration.
    {
        std::lock_guard guard(_restored_lock);
        if (_restored.first && changed.contains(_restored.first->path)) _restored = {std::nullopt, nullptr};
    }
    for (const QString& path : paths) {
        _results.erase(path);
        _display.erase(path);
        const QString state = _state(path);
        // Only finished states are cleared, which makes the item pending again; waiting and
        // working ones keep their record.
        if (state == shell::DONE || state == shell::ERROR || state == shell::SKIPPED) {
            status.remove(path);
            _update_strip_icon(path);
        }
    }
    if (changed.contains(current)) _shown = {QString(), QString()};
    _set_ticks(selected | changed);
    // Relies on the loop above having cleared the states, as `_pending` reads them.
    if (mode == shell::MODE_DONE && !_pending().isEmpty()) mode = shell::MODE_CHOOSE;
    _show_mode();
}

// `_edit_photo` hands this to the crop dialog as a callback. It takes the size through `_job_for`
// and `_final_size`, so the text gives the size to be written, not that of the crop.
QString AppWindow::_crop_result_text(int width, int height) {
    const Job job = _job_for(width, height);
    const auto written = _final_size(job.size, job.dpi);
    const QString size = QString::fromUtf8("%1 \u00d7 %2").arg(std::get<0>(written)).arg(std::get<1>(written));
    return qtr("crop.result", {{"size", size.toStdString()}});
}

}  // namespace brisora
