// The about dialog: product, version, build, engine line, privacy, and the notices of outside components.
#pragma once

// standard library
#include <functional>

// Qt
#include <QDialog>
#include <QPushButton>

namespace brisora::ui {

/// Made for one showing and run modally with exec(). GUI thread only.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    /// `engine_text` is plain text (shown literally). With `on_check_updates` the dialog has a
    /// check button whose every click calls it with this dialog, the parent of what it opens.
    explicit AboutDialog(const QString& engine_text, QWidget* parent = nullptr,
                         std::function<void(AboutDialog*)> on_check_updates = {});

    /// The check-for-updates button; null without a callback.
    QPushButton* check_updates_btn = nullptr;
};

}  // namespace brisora::ui
