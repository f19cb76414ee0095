// The screen of a non-empty list: compare view, tools row and strip on the left, the choices panel on the right.
#pragma once

// Qt
#include <QPushButton>
#include <QWidget>

namespace brisora::ui {

class CompareView;
class ElideLabel;
class GoalPanel;
class ThumbStrip;

/// Holds no program state: the window drives the public fields; edit_btn and zoom_btn are kept
/// current here. Setters never emit. GUI thread only.
class MainView : public QWidget {
    Q_OBJECT
public:
    explicit MainView(QWidget* parent = nullptr);

    /// Sets up edit_btn for the item shown: shown or hidden, trim (video) or crop, enabled or not.
    void set_edit_state(bool visible, bool video, bool enabled);

    CompareView* compare;
    QPushButton* edit_btn;
    QPushButton* remove_btn;
    ElideLabel* info;
    QPushButton* select_btn;
    QPushButton* zoom_btn;
    QPushButton* add_btn;
    ThumbStrip* strip;
    GoalPanel* panel;

signals:
    void addRequested();
    void editRequested();
    void removeRequested();
    void selectAllRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// Names what a click on zoom_btn will do; enabled only while a photo is shown.
    void _zoom_text();
    /// Folds the edit and remove buttons to their icons while `info` would be too narrow to read.
    void _fit_tools();
};

}  // namespace brisora::ui
