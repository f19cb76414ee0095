// Small helpers the photo list's files share.
#pragma once

// standard library
#include <filesystem>

// Qt
#include <QString>

// ours
#include "app/window.h"
#include "ui/crop_dialog.h"

namespace brisora {

using ui::CROP_PREVIEW_EDGE;
/// Long edge of the thumbnails decoded and kept: twice the strip's base edge.
inline constexpr int THUMB_DECODE_EDGE = 2 * ui::THUMB_EDGE;
/// Milliseconds of thumbnail work the GUI thread does in one pass of its event loop.
inline constexpr double THUMB_SLICE_MS = 10;

inline std::filesystem::path fs_path(const QString& path) {
    return std::filesystem::path(path.toStdString());
}

/// The last component of a path (after either separator).
inline QString file_name(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    return cut < 0 ? path : path.mid(cut + 1);
}

/// The picture reduced with Lanczos to fit edge × edge (sides rounded, at least 1); the picture
/// itself when it fits already.
Array fit_within(const Array& picture, int edge);

/// The words over an item at work: its step (or "Working") and the percent done, cut.
QString _work_message(const QString& step, double fraction);

/// Collects the window's icon repaints while it lives and paints each item once at its end.
class IconBatch {
public:
    explicit IconBatch(AppWindow& window) : _window(window) { ++_window._icon_batch; }
    ~IconBatch();
    IconBatch(const IconBatch&) = delete;
    IconBatch& operator=(const IconBatch&) = delete;

private:
    AppWindow& _window;
};

}  // namespace brisora
