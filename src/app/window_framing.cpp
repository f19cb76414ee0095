// The crop and trim dialogs the photo list opens for one item.

// ours
#include "app/window.h"
#include "foundation/logging_setup.h"
#include "ui/crop_dialog.h"
#include "ui/trim_dialog.h"
#include "ui/ui.h"

namespace brisora {

namespace {
const logging::Logger LOG("main");
}  // namespace

std::optional<edits::Edit> AppWindow::_crop_dialog(const Array& preview, std::pair<int, int> size,
                                                   const edits::Edit& old, std::function<QString(int, int)> result_text,
                                                   const QString& name) {
    std::optional<ui::CropDialog> dialog;
    try {
        dialog.emplace(preview, size, old, std::move(result_text), name, this);
    } catch (const ValueError& e) {
        // A preview the dialog cannot show is met like one that could not be made.
        LOG.exception(logging::Level::Warning, "crop dialog refused its preview", e);
        ui::inform(this, qtr("add.edit"), qtr("add.edit_failed"), true);
        return std::nullopt;
    }
    if (dialog->exec() != QDialog::Accepted) return std::nullopt;
    return dialog->edit();
}

std::optional<std::optional<Trim>> AppWindow::_trim_dialog(const video_io::VideoInfo& info,
                                                           const std::optional<Trim>& old, const QString& name) {
    // Parented to the window, so that closing the window rejects it.
    ui::TrimDialog dialog(info, old, name, this);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.trim();
}

}  // namespace brisora
