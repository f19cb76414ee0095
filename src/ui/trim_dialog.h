// The trim dialog of one video: the stretch of the video to keep.
#pragma once

// Qt
#include <QDialog>

namespace brisora::ui {

/// Modal, opened with the main window as its parent, so the window finds it among its
/// children when it closes. Rejecting it stops its frame-reading thread (waiting at most
/// 10 seconds) and closes it.
class TrimDialog : public QDialog {
    Q_OBJECT
public:
    explicit TrimDialog(QWidget* parent = nullptr) : QDialog(parent) {}
};

}  // namespace brisora::ui
