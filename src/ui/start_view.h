// The screen of an empty list: a drop card that invites photos, and the three goals as examples.
#pragma once

// Qt
#include <QFrame>
#include <QPushButton>
#include <QWidget>

namespace brisora::ui {

/// The window takes drag and drop itself and lights the card through set_drag_over. GUI thread only.
class StartView : public QWidget {
    Q_OBJECT
public:
    explicit StartView(QWidget* parent = nullptr);

    /// Restyles the card for a drag over the window (true) or for rest (false). Emits nothing.
    void set_drag_over(bool over);

    QFrame* card;
    QPushButton* pick_btn;

signals:
    void addRequested();
};

}  // namespace brisora::ui
