// The export worker and what it shares with other workers: the decode and restoration caches,
// the target of an item on a redo, and the words of an export error. No widget is touched here.
#include "app/window.h"

// standard library
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

// Qt
#include <QDir>
#include <QFile>
#include <QFileInfo>

// ours
#include "app/results.h"
#include "engine/restore.h"
#include "engine/video.h"
#include "foundation/logging_setup.h"
#include "photo/edits.h"
#include "photo/photo_io.h"
#include "photo/photo_io_refusal.h"
#include "platform/readahead.h"
#include "platform/result_file.h"
#include "video/video_io.h"

namespace brisora {
namespace {

const logging::Logger log("brisora.window");

/// The error number an error carries from the system, or 0.
int error_number(const std::exception& error) {
    if (const auto* io = dynamic_cast<const IoError*>(&error)) return io->errno_value;
    if (const auto* sys = dynamic_cast<const std::system_error*>(&error)) {
        const std::error_code& code = sys->code();
        if (code.category() == std::generic_category() || code.category() == std::system_category())
            return code.value();
    }
    return 0;
}

/// The out-of-memory error of the allocator, the reader or the inference runtime.
bool is_memory_error(const std::exception& error) {
    if (dynamic_cast<const std::bad_alloc*>(&error)) return true;
    if (error_number(error) == ENOMEM) return true;
    const std::string_view text = error.what();
    for (std::string_view mark : {"bad allocation", "Not enough memory", "Failed to allocate memory"})
        if (text.find(mark) != std::string_view::npos) return true;
    return false;
}

/// A folder or file path made absolute and clean, as paths are compared here (case-sensitive).
QString normal(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

/// The output folder made again when it went during the run, as the run's start makes it;
/// the words of the item's error when it cannot be.
std::optional<QString> remake_folder(const QString& folder) {
    const std::filesystem::path path = folder.toStdString();
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return std::nullopt;
    std::filesystem::create_directories(path, error);
    if (!error && std::filesystem::is_directory(path, error)) {
        log.warning("the output folder %s had gone; it was made again", qPrintable(folder));
        return std::nullopt;
    }
    log.error("the output folder %s has gone and cannot be made again: %s", qPrintable(folder),
              error ? error.message().c_str() : "a file has its name");
    return qtr("export.error.folder", {{"folder", folder.toStdString()}});
}

}  // namespace

// ---- words of an error ----------------------------------------------------------------------

QString _export_error_text(const std::exception& error) {
    if (is_memory_error(error)) return qtr("export.error.memory");
    const int number = error_number(error);
    if (number == EACCES || number == EPERM || number == EROFS) return qtr("export.error.permission");
    if (number == ENOSPC || number == EDQUOT) return qtr("export.error.disk_full");
    return qtr("export.error.other");
}

QString _open_error_text(const std::exception& error) {
    if (is_memory_error(error)) return qtr("export.error.memory");
    if (const auto* refused = dynamic_cast<const photo_io::Refused*>(&error))
        return qtr(refused->why == photo_io::Refused::Why::TooLarge ? "export.error.too_large"
                                                                    : "export.error.not_photo");
    const auto* io = dynamic_cast<const IoError*>(&error);
    switch (error_number(error)) {
        case 0: break;
        case EACCES:
        case EPERM: return qtr("export.error.no_read");
        case ENOENT:
        case ENOTDIR: return qtr("export.error.gone");
        case EISDIR: return qtr("export.error.not_photo");
        default: return qtr("export.error.open");
    }
    // Without a system error a reader's refusal is the decoder's: the data ends early or is wrong.
    return qtr(io ? "export.error.damaged" : "export.error.open");
}

// ---- the file an item goes to ------------------------------------------------------------------

QString AppWindow::_target_for(const QString& previous, const QString& folder, const std::function<QString()>& fresh) {
    if (previous.isEmpty()) return fresh();
    const QFileInfo old(previous);
    if (!old.isFile() || normal(old.absolutePath()) != normal(folder)) return fresh();
    const QString made = fresh();
    if (old.suffix().toLower() != QFileInfo(made).suffix().toLower()) return made;
    return previous;
}

void AppWindow::_drop_previous(const QString& previous, const QString& target) {
    if (previous.isEmpty() || normal(previous) == normal(target)) return;
    std::error_code error;
    if (!std::filesystem::remove(previous.toStdString(), error) || error)
        log.info("could not remove the previous version %s%s%s", qPrintable(previous), error ? ": " : "",
                 error ? error.message().c_str() : "");
}

// ---- the decode and restoration caches ------------------------------------------------------

std::shared_ptr<const photo_io::Photo> AppWindow::_photo(const QString& path, const edits::Edit& edit) {
    std::lock_guard guard(_load_lock);
    std::pair<QString, edits::Edit> key{path, edit};
    if (_loaded.first == key && _loaded.second) return _loaded.second;
    // Released before the next decode, so two decoded photos are never held at once.
    _loaded = {std::nullopt, nullptr};
    photo_io::Photo photo = photo_io::load_photo(path.toStdString());
    if (!edit.is_identity()) {
        photo.rgb = edits::apply(photo.rgb, edit);
        if (photo.alpha) photo.alpha = edits::apply(*photo.alpha, edit);
    }
    auto kept = std::make_shared<const photo_io::Photo>(std::move(photo));
    _loaded = {std::move(key), kept};
    return kept;
}

std::pair<Array, std::string> AppWindow::_restored_rgb(const QString& path, const edits::Edit& edit,
                                                       const pipeline::EnhanceSettings& settings,
                                                       const std::string& engine,
                                                       const std::function<void(double)>& progress,
                                                       const pipeline::CancelFlag* cancel,
                                                       const std::function<void(const std::string&)>& stage) {
    // Decoded before the restoration lock is taken: the two locks are never held together.
    const std::shared_ptr<const photo_io::Photo> photo = _photo(path, edit);
    if (!settings.restoring()) return {photo->rgb, engine};
    RestoreKey key{path, edit, settings.scratches,
                   settings.scratches ? std::optional<std::string>(settings.scratch_strength) : std::nullopt,
                   settings.colorize};
    std::lock_guard guard(_restore_lock);
    {
        // The pair is read and replaced under its own short lock: the framing hook empties it
        // from the GUI thread without waiting for a restoration.
        std::lock_guard pair(_restored_lock);
        if (_restored.first == key && _restored.second) return {*_restored.second, engine};
        _restored = {std::nullopt, nullptr};
    }
    auto [picture, left] = restore::restore(photo->rgb, settings, engine, progress, cancel, stage);
    {
        std::lock_guard pair(_restored_lock);
        _restored = {std::move(key), std::make_shared<const Array>(picture)};
    }
    return {std::move(picture), std::move(left)};
}

// ---- the worker -------------------------------------------------------------------------------

void AppWindow::_export_job(std::shared_ptr<const ExportRequest> request, CancelFlagPtr cancel) {
    const bool on_card = request->engine == session::ENGINE_GPU;
    if (on_card) _note_gpu_work(shell::_GPU_RUN_PENDING, true);
    _keep_awake(true);
    bool stopped = false;
    try {
        stopped = _export_photos(*request, *cancel);
    } catch (const std::exception& error) {
        log.exception(logging::Level::Error, "the run stopped on an error of its own", error);
    } catch (...) {
        log.error("the run stopped on an error of its own (of an unknown kind)");
    }
    // Always, whatever ended the loop: the run's end must reach the window.
    _keep_awake(false);
    if (on_card) _note_gpu_work(shell::_GPU_RUN_PENDING, false);
    emit bridge->exportDone(stopped);
}

bool AppWindow::_export_photos(const ExportRequest& request, const pipeline::CancelFlag& cancel) {
    std::string engine = request.engine;
    for (int i = 0; i < request.paths.size(); ++i) {
        if (cancel.load()) return true;
        const QString& path = request.paths[i];
        const Job* job = request.jobs.get(path);
        if (!job) throw ValueError("the run has no job for " + path.toStdString());
        const pipeline::Plan plan = pipeline::plan(job->settings);
        if (!plan.runnable()) {
            emit bridge->exportItem(i, shell::SKIPPED, _problem_text(plan.problems.front(), job->plan, request.values));
            continue;
        }
        if (session::gpu_broken()) engine = session::ENGINE_CPU;
        emit bridge->exportItem(i, shell::WORK, QString());
        try {
            if (video_io::is_video(path.toStdString())) {
                _export_video(i, path, job->settings, request.folder, engine, cancel, request.previous.value(path));
            } else {
                _export_photo(i, *job, request, engine, cancel);
            }
        } catch (const Cancelled&) {
            emit bridge->exportItem(i, shell::STOPPED, QString());
            return true;
        }
    }
    return false;
}

void AppWindow::_export_photo(int i, const Job& job, const ExportRequest& request, std::string& engine,
                              const pipeline::CancelFlag& cancel) {
    const QString& path = request.paths[i];
    const std::string name = path.toStdString();
    const edits::Edit edit = request.framing.value(path, edits::NONE);
    const auto timed = [&](const char* stage, double since) {
        if (request.timing) request.timing(i, stage, _seconds() - since);
    };
    double t = _seconds();
    std::shared_ptr<const photo_io::Photo> photo;
    try {
        photo = _photo(path, edit);
    } catch (const std::exception& error) {
        log.exception(logging::Level::Error, "could not open " + name, error);
        emit bridge->exportItem(i, shell::ERROR, _open_error_text(error));
        return;
    }
    timed("decode", t);
    // The next photo's file comes into the cache while this one's models run; it is decoded
    // only after this item is done, so one decoded photo is held at a time.
    for (int j = i + 1; j < request.paths.size(); ++j) {
        if (video_io::is_video(request.paths[j].toStdString())) continue;
        platform::read_ahead(request.paths[j].toStdString());
        break;
    }

    try {
        const pipeline::EnhanceSettings& settings = job.settings;
        const std::string fmt = photo_io::resolve_format(request.fmt_choice, *photo);
        const DType out_type = fmt == photo_io::FORMAT_TIFF16 ? DType::U16 : DType::U8;
        const double share = settings.restoring() ? 0.3 : 0.0;

        t = _seconds();
        auto [picture, left] = _restored_rgb(
            path, edit, settings, engine, [&](double f) { emit bridge->exportProgress(i, share * f); }, &cancel,
            [&](const std::string& step) { emit bridge->exportStep(i, QString::fromStdString(step)); });
        engine = left;
        timed("restore", t);

        emit bridge->exportStep(i, shell::STEP_ENHANCE);
        t = _seconds();
        Array result = pipeline::enhance(
            picture, settings, engine, out_type,
            [&](double f) { emit bridge->exportProgress(i, share + (1.0 - share) * f); }, &cancel);
        picture = Array();
        timed("models", t);

        // A grey photo that was coloured is written in colour, without its grey profile.
        std::optional<photo_io::Photo> coloured;
        if (settings.colorize && photo->grayscale) {
            coloured = *photo;
            coloured->grayscale = false;
            coloured->icc.reset();
        }
        const photo_io::Photo& saved_as = coloured ? *coloured : *photo;

        t = _seconds();
        const auto [fw, fh] = job.size;
        if (fw > 0 && fh > 0) result = photo_io::resize(result, fw, fh);
        timed("resize", t);

        // The folder may have been removed while the item was enhanced.
        if (const std::optional<QString> problem = remake_folder(request.folder)) {
            emit bridge->exportItem(i, shell::ERROR, *problem);
            return;
        }
        const QString old = request.previous.value(path);
        QString target = _target_for(old, request.folder, [&] {
            return QString::fromStdString(photo_io::output_path(saved_as, request.folder.toStdString(), fmt));
        });
        // Only the item's own earlier result is replaced; a fresh name may be taken by another
        // program before the save, which then takes the next one.
        const platform::Naming naming = target == old ? platform::Naming::Replace : platform::Naming::Fresh;

        // The save and the result entry are independent: the entry is built while the file
        // is written. Only the save's outcome decides what happens next.
        std::exception_ptr save_error;
        std::string written;
        const auto save = [&] {
            const double began = _seconds();
            try {
                written = photo_io::save_photo(result, saved_as, target.toStdString(), fmt, job.dpi, naming);
            } catch (...) {
                save_error = std::current_exception();
            }
            timed("save", began);
        };
        const double t_save = _seconds();
        std::thread saver;
        try {
            saver = std::thread(save);
        } catch (const std::system_error&) {
            save();
        }
        ResultEntryPtr entry;
        std::exception_ptr entry_error;
        t = _seconds();
        try {
            const double w = photo->rgb.width(), h = photo->rgb.height();
            entry = _result_entry(_u8(photo->rgb), _u8(result), {result.width() / w, result.height() / h}, target);
        } catch (const std::exception& error) {
            if (is_memory_error(error))
                log.warning("no memory left to show %s; it will be read back", qPrintable(target));
            else
                entry_error = std::current_exception();
        } catch (...) {
            entry_error = std::current_exception();
        }
        timed("entry", t);
        if (saver.joinable()) saver.join();
        timed("finish", t_save);
        if (save_error) std::rethrow_exception(save_error);
        target = QString::fromStdString(written);
        if (entry) entry->target = target;
        _drop_previous(old, target);
        if (entry_error) std::rethrow_exception(entry_error);
        if (entry) emit bridge->exportResult(i, Payload::share(entry));
        emit bridge->exportItem(i, shell::DONE, target);
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        log.exception(logging::Level::Error, "enhancing " + name + " failed", error);
        emit bridge->exportItem(i, shell::ERROR, _export_error_text(error));
    }
}

void AppWindow::_export_video(int index, const QString& path, const pipeline::EnhanceSettings& settings,
                              const QString& folder, const std::string& engine, const pipeline::CancelFlag& cancel,
                              const QString& previous) {
    // The item's facts now, with its trim: the file may have been moved or changed since.
    const std::optional<video_io::VideoInfo> info = _video_info(path);
    if (!info) {
        emit bridge->exportItem(index, shell::ERROR, qtr("export.error.open"));
        return;
    }
    if (const std::optional<QString> problem = remake_folder(folder)) {
        emit bridge->exportItem(index, shell::ERROR, *problem);
        return;
    }
    QString target = _target_for(previous, folder, [&] {
        return QString::fromStdString(video_io::output_path(path.toStdString(), folder.toStdString()).string());
    });
    try {
        std::filesystem::path written;
        video::enhance_video(
            *info, settings, engine, target.toStdString(), [&](double f) { emit bridge->exportProgress(index, f); },
            &cancel, [&](const std::string& step) { emit bridge->exportStep(index, QString::fromStdString(step)); },
            nullptr, target == previous ? platform::Naming::Replace : platform::Naming::Fresh, &written);
        target = QString::fromStdString(written.string());
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        log.exception(logging::Level::Error, "video failed for " + path.toStdString(), error);
        emit bridge->exportItem(index, shell::ERROR, _export_error_text(error));
        return;
    }
    _drop_previous(previous, target);
    try {
        const VideoFrames frames = _video_frames(*info, target);
        emit bridge->exportResult(index, Payload::share(_result_entry(frames.before, frames.after, frames.view, target)));
    } catch (const std::exception& error) {
        log.exception(logging::Level::Error, "could not read back the frame of " + target.toStdString(), error);
    }
    emit bridge->exportItem(index, shell::DONE, target);
}

}  // namespace brisora
