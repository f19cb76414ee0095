// The window's export run: starting and stopping it, the handlers of its reports, the work and
// done pages, the commands of the done page and the notice after a long run.
#include "app/window.h"

// standard library
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

// Qt
#include <QApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

// ours
#include "app/results.h"
#include "engine/memory.h"
#include "engine/models.h"
#include "engine/video.h"
#include "ui/goal_panel.h"
#include "ui/main_view.h"
#include "ui/theme.h"
#include "video/video_io.h"

namespace brisora {
namespace {

// A hook set in the window takes the URL in place of the desktop's own handler; _open_saved and
// _open_folder both go through here.
void open_url(AppWindow& window, const QUrl& url) {
    if (window._open_url) window._open_url(url);
    else QDesktopServices::openUrl(url);
}

}  // namespace

// ---- words -------------------------------------------------------------------------------------

QString _gigabytes(std::int64_t size) {
    // A negative size counts as zero. The divisor is 1024 cubed, so 1610612736 bytes come out as
    // 1.5.
    const double gb = double(std::max<std::int64_t>(size, 0)) / 1073741824.0;
    char text[32];
    // to_chars ignores the locale and writes no terminating null, so the returned end bounds the
    // string. Even the largest 64-bit size needs only 12 characters here.
    const auto end = std::to_chars(text, text + sizeof text, gb, std::chars_format::fixed, 1).ptr;
    return QString::fromStdString(i18n::decimal(std::string(text, end)));
}

// A step with a name of its own gets fixed words. Any other step is worded from the item's
// settings, and without settings the general "working" text serves.
QString _work_text(const QString& step, const pipeline::EnhanceSettings* settings) {
    if (step == "scratches") return qtr("work.scratches");
    if (step == "colour") return qtr("work.colour");
    if (step == "denoise") return qtr("work.denoise");
    if (step == "finish") return qtr("work.finish_video");
    if (!settings) {
        QString working = qtr("preview.working");
        // The closing ellipsis, as one character or three dots, is cut because _show_work puts
        // these words inside another text.
        if (working.endsWith(QChar(0x2026))) working.chop(1);
        else if (working.endsWith("...")) working.chop(3);
        return working;
    }
    const pipeline::EnhanceSettings& s = *settings;
    // A video that keeps its size and is not sharpened is named by its first remaining task:
    // denoising, then colour, then steadying.
    if (s.video && s.scale == 1 && !s.sharpen) {
        if (s.video_denoise()) return qtr("work.denoise");
        if (s.colorize) return qtr("work.colour");
        return qtr("work.steady");
    }
    // The order decides the words: an item with scale 2 and sharpening is reported as enlarging.
    // With scale 1, no sharpening and no denoising, only saving is left to name.
    if (s.scale > 1) return qtr("work.enlarge", {{"scale", s.scale}});
    if (s.sharpen) return qtr("work.sharpen");
    if (s.denoise <= 0) return qtr("work.save");
    return qtr("work.denoise");
}

// ---- run start -----------------------------------------------------------------------------------

void AppWindow::_start_run() {
    // The early returns all come before the run's fields are written, so a refused or declined
    // start leaves the paths, jobs and marks of the last run in place.
    if (_busy() || photos.isEmpty() || !engine_info) return;
    const QStringList paths = _targets();
    if (paths.isEmpty()) return;
    OrderedMap<QString, Job> jobs = _jobs_for(paths);
    const auto skipped = _skipped(paths, jobs);
    // The kept items serve only the memory estimate and the choice of the first item shown. The
    // run itself gets all the paths, and the worker reports an item whose plan cannot run as
    // skipped.
    QStringList kept;
    for (const QString& path : paths)
        if (!skipped.contains(path)) kept << path;
    if (kept.isEmpty()) return;
    const std::string fmt_choice = values.value("format").toString().toStdString();

    const auto [need, free] = _export_memory(kept, jobs, fmt_choice);
    // Without a figure for free memory there is no question. A need above it is the user's
    // decision, not a refusal.
    if (free && need > *free) {
        const QString text = qtr("export.memory_confirm", {{"need", _gigabytes(need).toStdString()},
                                                           {"free", _gigabytes(*free).toStdString()},
                                                           {"tip", i18n::tr("export.memory_tip")}});
        if (!ui::confirm(this, qtr("export.memory_title"), text)) return;
    }
    // A folder that already exists is no error here, and the error code keeps a failure from being
    // thrown.
    std::error_code made;
    std::filesystem::create_directories(output_dir.toStdString(), made);
    if (made) {
        // As the system reports it: its number, its message and the folder.
        const std::string error = "[Errno " + std::to_string(made.value()) + "] " + made.message() + ": '" +
                                  output_dir.toStdString() + "'";
        ui::inform(this, qtr("export.title"), qtr("export.no_folder", {{"error", error}}), true);
        return;
    }
    // A folder that refuses writing is told now, not after each item's whole enhancement.
    if (!QFileInfo(output_dir).isWritable()) {
        ui::inform(this, qtr("export.title"), qtr("export.no_write", {{"folder", output_dir.toStdString()}}), true);
        return;
    }

    // A running estimate is told to stop and its timer is halted before the export worker starts.
    _estimate_cancel->store(true);
    _estimate_timer->stop();

    // Each run needs a fresh flag: one that _stop_run had set would end the new run before its
    // first item.
    _export_cancel = new_cancel_flag();
    // The worker's reports carry only an index, which the handlers look up in this list. It must
    // keep the same items in the same order as the request's paths.
    _run_paths = paths;
    _run_jobs = jobs;
    // This has to be read before the loop below sets each item to waiting, which wipes out the
    // finished states it looks for.
    _run_redo = std::any_of(paths.begin(), paths.end(), [this](const QString& p) { return _state(p) == shell::DONE; });
    _run_started = _seconds();
    _run_fraction = 0.0;
    _export_step.clear();
    _user_picked = false;
    for (const QString& path : paths) {
        status[path] = Status{shell::WAIT, 0.0, QString()};
        _results.erase(path);
        _update_strip_icon(path);
    }
    current = kept.front();
    _shown = {QString(), QString()};
    mode = shell::MODE_WORK;
    _show_mode();

    // The request is the worker's own snapshot, taken on the GUI thread, so later changes to the
    // window's settings, framing or written files do not reach a run under way.
    auto request = std::make_shared<ExportRequest>();
    request->paths = paths;
    // The move is allowed only because _run_jobs already took its copy above.
    request->jobs = std::move(jobs);
    request->fmt_choice = fmt_choice;
    request->folder = output_dir;
    request->engine = engine_info->engine;
    request->previous = written;
    request->values = values;
    for (const QString& path : paths) request->framing.insert(path, _edit_for(path));
    // The request and the flag are captured by value as shared pointers, so both outlive this
    // function.
    _export_thread = _spawn([this, request, cancel = _export_cancel] { _export_job(request, cancel); }, Lane::None,
                            "export worker");
}

// Estimates the peak need of a run. Items are worked one at a time, so the largest picture need
// and the largest model need are kept, not sums over the items. The two peaks are added even when
// they come from different items: 2 GB with a 1 GB model and 1 GB with a 3 GB model give 5 GB.
// Free memory is empty when it is unknown or there is no engine.
std::pair<std::int64_t, std::optional<std::int64_t>> AppWindow::_export_memory(const QStringList& paths,
                                                                               const OrderedMap<QString, Job>& jobs,
                                                                               const std::string& fmt_choice) {
    const std::optional<std::int64_t> free = _free_memory ? _free_memory() : memory::available();
    if (!free || !engine_info) return {0, std::nullopt};
    const std::string& engine = engine_info->engine;
    std::int64_t need = 0, model_need = 0;
    for (const QString& path : paths) {
        const Job* job = jobs.get(path);
        if (!job) continue;
        const auto [sw, sh] = _source_size(path);
        if (sw == 0) continue;
        const pipeline::EnhanceSettings& settings = job->settings;
        const auto [fw, fh] = job->size;
        if (settings.video) {
            // Counts 120 bytes for each pixel of one source frame and one output frame; the
            // video's length plays no part. From 1920 x 1080 to 3840 x 2160 that is 120 x
            // 10368000, about 1.24 billion bytes. The casts keep the products out of 32-bit range.
            need = std::max(need, 120 * (std::int64_t(sw) * sh + std::int64_t(fw) * fh));
            // The models of a video are added up, while those of a photo further down count only
            // by the largest one.
            std::int64_t models_together = 0;
            for (const std::string& id : video::_models_used(settings)) {
                if (const models::ModelSpec* spec = models::MODELS.find(id))
                    models_together += memory::session_bytes(*spec, engine);
            }
            model_need = std::max(model_need, models_together);
            continue;
        }
        const auto [ww, wh, dpi] = _final_size(job->size, job->dpi);
        const photo_io::HeaderFacts facts = photo_io::peek(path.toStdString());
        const std::string fmt = photo_io::resolve_format_for(fmt_choice, facts.format);
        // JPEG has no alpha channel, so transparency costs memory only with the other formats.
        const bool alpha = facts.has_transparency && fmt != photo_io::FORMAT_JPEG;
        need = std::max(need, memory::photo_bytes({sw, sh}, settings.scale, {ww, wh}, fmt, alpha, settings.restoring(),
                                                  settings.natural_enlarge()));
        const pipeline::Plan plan = pipeline::plan(settings);
        // The denoising model counts only when the plan has no enlarging one. Entries may be
        // empty, and the loop below passes over them.
        std::vector<std::optional<models::ModelSpec>> used{plan.upscale_spec ? plan.upscale_spec : plan.denoise_spec};
        if (settings.scratches) {
            used.push_back(models::for_role(models::SCRATCHES, settings.quality));
            used.push_back(models::for_role(models::INPAINT, settings.quality));
        }
        if (settings.colorize) used.push_back(models::for_role(models::COLORIZE, settings.quality));
        for (const auto& spec : used)
            if (spec) model_need = std::max(model_need, memory::session_bytes(*spec, engine));
    }
    return {need + model_need, free};
}

// ---- reports of the worker ---------------------------------------------------------------------------

void AppWindow::_on_export_step(int index, const QString& step) {
    // An index outside the run gives an empty path; the step is still worded, only without
    // settings.
    const QString path = index >= 0 && index < _run_paths.size() ? _run_paths[index] : QString();
    const Job* job = path.isEmpty() ? nullptr : _run_jobs.get(path);
    _export_step = _work_text(step, job ? &job->settings : nullptr);
    if (mode != shell::MODE_WORK) return;
    _show_work();
    if (!path.isEmpty() && path == current) _show_current();
}

void AppWindow::_on_export_progress(int index, double fraction) {
    if (index < 0 || index >= _run_paths.size()) return;
    const QString& path = _run_paths[index];
    const auto record = status.find(path);
    // An item without a status record is ignored, so a late report cannot bring its mark back.
    if (record == status.end()) return;
    const double before = record->fraction;
    record->fraction = fraction;
    // Every item has the same weight, whatever its size: the second of four at one half gives 1.5
    // / 4 = 0.375.
    _run_fraction = (index + fraction) / _run_paths.size();
    // The icon and picture are redrawn only when a 2% step is crossed: 0.41 to 0.415 stays in step
    // 20, while 0.43 reaches 21.
    if (int(std::floor(fraction * 50)) != int(std::floor(before * 50))) {
        _update_strip_icon(path);
        if (path == current) _show_current();
    }
    _show_work();
}

// The worker sends this before the item's DONE report, so the result can be in the cache when
// _on_export_item shows the item.
void AppWindow::_on_export_result(int index, const Payload& entry) {
    if (index < 0 || index >= _run_paths.size() || !entry.holds<ResultEntry>()) return;
    // The cache holds what the GUI thread may change: the worker's entry is shared, not copied.
    _keep_result(_run_paths[index], std::const_pointer_cast<ResultEntry>(entry.shared<ResultEntry>()));
}

void AppWindow::_on_export_item(int index, const QString& state, const QString& detail) {
    if (index < 0 || index >= _run_paths.size()) return;
    const QString path = _run_paths[index];
    // The photo may have left the list while the run went on.
    if (!photos.contains(path)) return;
    if (state == shell::STOPPED) status.remove(path);
    else status[path] = Status{state, state == shell::DONE ? 1.0 : 0.0, detail};
    // The next run gets this path as the item's previous file, which lets a redo replace it.
    if (state == shell::DONE) written[path] = detail;
    if (state == shell::WORK) _export_step.clear();
    _update_strip_icon(path);
    const QString shown = _state(current);
    // The view moves to a finished item unless a finished one is already shown, and to a starting
    // item only from one that waits or has no state. A result therefore stays up while the next
    // item is worked on, and a pick by the user ends the following.
    const bool follow = !_user_picked && ((state == shell::DONE && shown != shell::DONE) ||
                                          (state == shell::WORK && (shown == shell::WAIT || shown.isEmpty())));
    if (follow) {
        current = path;
        _show_mode();
    } else if (path == current) {
        if (state == shell::DONE) _shown = {QString(), QString()};
        _show_current();
    }
    _show_work();
}

void AppWindow::_show_work() {
    if (mode != shell::MODE_WORK || !main_view) return;
    const int total = _run_paths.size();
    int finished = 0;
    bool videos = false;
    for (const QString& path : _run_paths) {
        const QString state = _state(path);
        // Failed and skipped items count as finished too, or the count would lag behind the run.
        if (state == shell::DONE || state == shell::ERROR || state == shell::SKIPPED) ++finished;
        if (video_io::is_video(path.toStdString())) videos = true;
    }
    QString title;
    if (total == 1) title = qtr(videos ? "s.work.title.video" : "s.work.title.one");
    else title = qtr(videos ? "s.work.title.many" : "s.work.title.photos");
    QStringList parts;
    // The number names the item being worked on, hence the one added; the cap keeps the last of
    // three from reading as 4 of 3.
    if (total > 1) parts << qtr("s.work.count", {{"done", std::min(finished + 1, total)}, {"total", total}});
    const double elapsed = _seconds() - _run_started;
    // Early figures are too rough to show, and the lower bound also keeps the division away from
    // zero. The rest is taken in proportion: 30 seconds at 0.25 leave 30 x 0.75 / 0.25 = 90
    // seconds.
    if (_run_fraction > 0.02 && elapsed > 3.0) {
        const double left = elapsed * (1.0 - _run_fraction) / _run_fraction;
        parts << qtr("s.work.left", {{"time", ui::format_duration(left).toStdString()}});
    }
    const QString step = _export_step.isEmpty() ? QString() : qtr("work.step", {{"step", _export_step.toStdString()}});
    main_view->panel->set_work(title, _run_fraction, parts.join(QStringLiteral("  ·  ")), step, total > 1);
}

// ---- end of a run ------------------------------------------------------------------------------------

void AppWindow::_on_export_done(bool cancelled) {
    // Items the run never finished lose their marks; saved, failed and skipped ones keep theirs
    // for the pages that follow.
    for (const QString& path : _run_paths) {
        const QString state = _state(path);
        if (state == shell::WAIT || state == shell::WORK) {
            status.remove(path);
            _update_strip_icon(path);
        }
    }
    QStringList saved;
    for (const QString& path : _run_paths)
        if (_state(path) == shell::DONE) saved << path;
    if (cancelled) {
        mode = photos.isEmpty() ? shell::MODE_EMPTY : shell::MODE_CHOOSE;
        theme::show_toast(centralWidget(), qtr("export.stopped"));
    } else {
        // Also when nothing was saved: the done page says so, and the marks say why.
        mode = shell::MODE_DONE;
    }
    // The view goes to the first saved item, unless a finished one is shown or the user has
    // picked.
    if (!saved.isEmpty() && _state(current) != shell::DONE && !_user_picked) current = saved.front();
    _shown = {QString(), QString()};
    _show_mode();
    _notify_done(cancelled, saved.size());
    _check_gpu_after_run();
    // A close waiting on "Stop and close?" has nothing left to stop: it goes on.
    if (_close_question) _close_question->done(QMessageBox::Yes);
}

void AppWindow::_show_done() {
    if (!main_view) return;
    QStringList considered = _run_paths;
    // With no run to go by, the finished photos in the list are summed up instead.
    if (considered.isEmpty())
        for (const QString& path : photos)
            if (_state(path) == shell::DONE) considered << path;
    QStringList saved;
    int errors = 0, left_out = 0;
    for (const QString& path : considered) {
        const QString state = _state(path);
        if (state == shell::DONE) saved << path;
        else if (state == shell::ERROR) ++errors;
        else if (state == shell::SKIPPED) ++left_out;
    }
    const int n = saved.size();
    // Only saved items are looked at, so a failed video does not change the title.
    const bool any_video = std::any_of(saved.begin(), saved.end(), [](const QString& p) { return video_io::is_video(p.toStdString()); });
    QString title;
    if (n == 0) title = qtr("s.done.none");
    else if (n == 1) title = qtr(any_video ? "s.done.video" : "s.done.one");
    else title = qtr(any_video ? "s.done.many" : "s.done.photos", {{"n", n}});
    QStringList notes;
    if (_run_redo && n > 0) notes << qtr("s.done.replaced");
    if (errors) notes << qtr("s.done.errors", {{"n", errors}});
    if (left_out) notes << qtr("s.done.left_out", {{"n", left_out}});
    QString open_label;
    // The label has to match _open_saved, which opens the file of a single result and otherwise
    // the folder.
    if (n == 1) open_label = qtr(any_video ? "export.open_video" : "export.open_photo");
    else if (n >= 2) open_label = qtr("export.open_folder");
    const QString where = n > 0 ? qtr("s.done.where", {{"folder", ui::short_folder(output_dir).toStdString()}}) : QString();
    main_view->panel->set_done(title, where, open_label, n == 1, notes.join("<br>"));
}

void AppWindow::_stop_run() {
    if (!_busy()) return;
    // This only asks: the worker sees the flag later, and the page changes when _on_export_done
    // arrives.
    _export_cancel->store(true);
    if (main_view) main_view->panel->set_stopping();
}

// Goes back to choosing with the saved items ticked and starts nothing itself. When none was
// saved, the ticks stay as they are.
void AppWindow::_redo_clicked() {
    if (_busy()) return;
    QStringList redo;
    for (const QString& path : _run_paths)
        if (_state(path) == shell::DONE && photos.contains(path)) redo << path;
    if (!redo.isEmpty()) {
        _set_ticks(QSet<QString>(redo.begin(), redo.end()));
        if (!redo.contains(current)) current = redo.front();
    }
    mode = shell::MODE_CHOOSE;
    _show_mode();
}

void AppWindow::_open_saved() {
    QStringList saved;
    for (const QString& path : _run_paths)
        if (_state(path) == shell::DONE) saved << path;
    if (saved.size() == 1) {
        const QString item = _state(current) == shell::DONE ? current : saved.front();
        const QString file = written.value(item);
        // A file moved or deleted since the run falls through to opening the folder.
        if (!file.isEmpty() && QFileInfo::exists(file)) {
            open_url(*this, QUrl::fromLocalFile(file));
            return;
        }
    }
    _open_folder();
}

void AppWindow::_open_folder() {
    open_url(*this, QUrl::fromLocalFile(output_dir));
}

void AppWindow::_notify_done(bool cancelled, int saved) {
    // A notice needs both a long enough run and a window that is not in front.
    if (_seconds() - _run_started < shell::NOTIFY_AFTER_S || isActiveWindow()) return;
    if (_alert) _alert();
    else QApplication::alert(this, 0);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    // The tray icon is made at the first notice and reused, so its signals are connected once; the
    // window owns it as parent.
    if (!_tray) {
        _tray = new QSystemTrayIcon(windowIcon(), this);
        connect(_tray, &QSystemTrayIcon::messageClicked, this, &AppWindow::_bring_to_front);
        connect(_tray, &QSystemTrayIcon::activated, this, [this] { _bring_to_front(); });
    }
    _tray->show();
    const QString text = cancelled ? qtr("notify.stopped")
                                   : qtr("notify.done", {{"n", saved}, {"folder", output_dir.toStdString()}});
    _tray->showMessage(qtr("app.name"), text, windowIcon(), 10000);
}

// The steady clock does not jump when the system time is changed. Its values mean something only
// as differences, and the worker calls this from its own thread for its timings.
double AppWindow::_seconds() const {
    if (_monotonic) return _monotonic();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace brisora
