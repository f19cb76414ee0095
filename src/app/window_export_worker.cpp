// The export worker and what it shares with other workers: the decode and restoration caches,
// the target of an item on a redo, and the words of an export error. No widget is touched here.
#include "app/window.h"

// standard library
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

// Qt
#include <QDir>
#include <QFile>
#include <QFileInfo>

// ours
#include "engine/restore.h"
#include "foundation/logging_setup.h"
#include "photo/edits.h"
#include "photo/photo_io.h"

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

}  // namespace

// ---- words of an error ----------------------------------------------------------------------

QString _export_error_text(const std::exception& error) {
    if (is_memory_error(error)) return qtr("export.error.memory");
    const int number = error_number(error);
    if (number == EACCES || number == EPERM || number == EROFS) return qtr("export.error.permission");
    if (number == ENOSPC || number == EDQUOT) return qtr("export.error.disk_full");
    return qtr("export.error.other");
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
    if (_restored.first == key && _restored.second) return {*_restored.second, engine};
    _restored = {std::nullopt, nullptr};
    auto [picture, left] = restore::restore(photo->rgb, settings, engine, progress, cancel, stage);
    _restored = {std::move(key), std::make_shared<const Array>(picture)};
    return {std::move(picture), std::move(left)};
}

// ---- the worker -------------------------------------------------------------------------------

void AppWindow::_export_job(std::shared_ptr<const ExportRequest>, CancelFlagPtr) {}

bool AppWindow::_export_photos(const ExportRequest&, const pipeline::CancelFlag&) {
    return false;
}

void AppWindow::_export_video(int, const QString&, const pipeline::EnhanceSettings&, const QString&,
                              const std::string&, const pipeline::CancelFlag&, const QString&,
                              const std::optional<Trim>&) {}

}  // namespace brisora
