// One goal of the choices panel: picture, title, pill, round mark, description and its options.
#pragma once

// standard library
#include <string>

// Qt
#include <QFrame>
#include <QPixmap>
#include <QString>
#include <QVariant>

// ours
#include "ui/ui.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace brisora::theme {
class WrapLabel;
}

namespace brisora::ui {

/// A goal card. It never selects itself: the panel sets the selection when it is filled.
/// GUI thread only; every child widget is owned by the card.
class GoalCard : public QFrame {
    Q_OBJECT
public:
    explicit GoalCard(const QString& goal, QWidget* parent = nullptr);

    /// Shows the options while `on`, then restyles. Emits nothing.
    void set_selected(bool on);
    /// Replaces title and description, but only when the title shown differs. Emits nothing.
    void set_texts(const QString& title, const QString& desc);
    /// The small tag beside the title; an empty text hides it. Emits nothing.
    void set_pill(const QString& text);

    const QString goal;
    bool _selected = false;
    bool _hover = false;
    QLabel* picture;
    QLabel* title;
    QLabel* pill;
    QLabel* radio;
    theme::WrapLabel* desc;
    QWidget* options;
    QVBoxLayout* options_col;

    void _restyle();

signals:
    /// A left press outside the visible options; carries `goal`.
    void clicked(const QString& goal);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    // Stylesheets last set, so a refill that changes nothing skips Qt's costly restyle.
    void _set_sheet(QWidget* widget, const QString& sheet);
    QString _look_key;
};

/// The catalogue's text of a key in the interface language (the panel and the settings dialog).
QString _text(const std::string& key);
/// The value of a settings key handed to a fill; a missing key throws ValueError naming it.
QVariant _setting(const SettingsMap& values, const char* key);
/// The same as a number (ValueError when it is none), cut toward zero for the integer form.
double _setting_double(const SettingsMap& values, const char* key);
int _setting_int(const SettingsMap& values, const char* key);
/// The text colour of a goal not chosen, for the look in force.
QString _faint_color();
/// The round mark: an accent disc with a white dot when `on`, else a faint ring; at ratio 2.
QPixmap _radio_pixmap(bool on, int size = 20);
/// A checkable pill button without a parent (the panel's stylesheet gives the shape).
QPushButton* _chip(const QString& text);

}  // namespace brisora::ui
