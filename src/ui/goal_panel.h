// The choices panel: the choose page with its goal cards and options, the work page and the done page.
#pragma once

// Qt
#include <QMap>
#include <QString>
#include <QVariantMap>
#include <QWidget>

// ours
#include "ui/ui.h"

class QButtonGroup;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QStackedWidget;
class QVBoxLayout;

namespace brisora::theme {
class Switch;
class WrapLabel;
}  // namespace brisora::theme

namespace brisora::ui {

class GoalCard;

/// The right-hand column of the main view, PANEL_WIDTH wide. It shows what the window hands it
/// through setters, which never emit, and reports each user action through a signal.
/// GUI thread only; every widget is owned by the panel.
class GoalPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int CHOOSE = 0;
    static constexpr int WORK = 1;
    static constexpr int DONE = 2;

    explicit GoalPanel(QWidget* parent = nullptr);

    /// The index of the page shown.
    int page() const;
    /// Shows a page; entering WORK from another page makes Stop ready again.
    void show_page(int index);

    /// Makes every control of the choose page agree with `values` (all keys of SETTINGS_DEFAULTS)
    /// and with what the list holds. Emits nothing. A missing key throws ValueError naming it;
    /// the controls set before it keep their new state.
    void set_values(const SettingsMap& values, bool has_photo = true, bool has_video = false,
                    const QString& suggestion = QString());
    /// The size line of each card (shown while not empty) and the enlargement warning.
    void set_size_text(const QString& text, const QString& warning = QString());
    /// The engine problem in the warning colours; an empty text hides the box.
    void set_engine_note(const QString& text);
    /// The Enhance button, the line under it and the notice (rich text, "<br>" between notes).
    void set_footer(const QString& label, bool enabled, const QString& estimate,
                    const QString& notice = QString());

    /// Fills the work page; `fraction` is clamped to 0..1 and cut to thousandths.
    void set_work(const QString& title, double fraction, const QString& line, const QString& step,
                  bool several);
    /// Stop turns disabled with "Stopping…".
    void set_stopping();
    /// Fills the done page; every call sets every line, so nothing of an earlier call remains.
    void set_done(const QString& title, const QString& where, const QString& open_label, bool folder_too,
                  const QString& note = QString());

    // ---- state and widgets (read by tests and the window) ----
    bool _updating = false;
    SettingsMap _values;
    QStackedWidget* pages;
    QMap<QString, GoalCard*> cards;
    theme::WrapLabel* notice;
    theme::WrapLabel* engine_note;
    QScrollArea* choose_area;
    QPushButton* go_btn;
    theme::WrapLabel* estimate;

    QButtonGroup* sharp_group;
    QMap<QString, QPushButton*> sharp_chips;
    theme::WrapLabel* sharp_size;
    QMap<QString, QPushButton*> big_chips;
    QComboBox* print_size;
    QWidget* custom_row;
    QDoubleSpinBox* custom_w;
    QDoubleSpinBox* custom_h;
    QComboBox* screen_size;
    QWidget* px_row;
    QSpinBox* px_w;
    QSpinBox* px_h;
    theme::WrapLabel* big_size;
    theme::WrapLabel* big_warning;

    QMap<QString, theme::Switch*> old_switches;
    QButtonGroup* old_group;
    QMap<int, QPushButton*> old_chips;
    theme::WrapLabel* old_size;

    QLabel* work_title;
    QProgressBar* work_bar;
    QLabel* work_line;
    QLabel* work_step;
    theme::WrapLabel* work_hint;
    QPushButton* stop_btn;

    QLabel* done_mark;
    QLabel* done_title;
    theme::WrapLabel* done_where;
    theme::WrapLabel* done_note;
    QPushButton* open_btn;
    QPushButton* folder_btn;
    theme::WrapLabel* redo_question;
    QPushButton* redo_btn;
    QPushButton* new_btn;

    /// Emits goalChosen when `goal` differs from the goal in `_values`.
    void _goal_clicked(const QString& goal);
    /// The one exit of every option control: one-entry `changed`, unless a fill runs.
    void _set(const QString& key, const QVariant& value);
    void _big_clicked(const QString& mode);

signals:
    void goalChosen(const QString& goal);
    void changed(const QVariantMap& change);
    void startRequested();
    void stopRequested();
    void openRequested();
    void folderRequested();
    void redoRequested();
    void newRequested();

private:
    /// The settings key and the tooltip key of one size box.
    struct SizeKeys {
        const char* setting;
        const char* tip;
    };
    /// A row of two number boxes, width × height, reporting through _set.
    template <typename Box, typename Setup>
    QWidget* _size_row(Box*& width, Box*& height, SizeKeys width_keys, SizeKeys height_keys, const Setup& setup);

    QWidget* _build_choose();
    void _build_sharp_options(QVBoxLayout* col);
    void _build_big_options(QVBoxLayout* col);
    void _build_old_options(QVBoxLayout* col);
    QWidget* _build_work();
    QWidget* _build_done();
};

}  // namespace brisora::ui
