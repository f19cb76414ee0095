// The choices panel: the choose page with its goal cards and options, the work page and the done page.
#include "ui/goal_panel.h"

// standard library
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

// Qt
#include <QButtonGroup>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScopeGuard>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

// ours
#include "engine/core.h"
#include "foundation/i18n.h"
#include "photo/printing.h"
#include "ui/goal_card.h"
#include "ui/theme.h"

namespace brisora::ui {

namespace {

// Each entry is at once a settings key, the end of the "s.old." text key and the key in
// old_switches. The tips below are matched by index, so both tables must stay in the same order.
const char* const OLD_SWITCH_KEYS[] = {"scratches", "colorize", "deflicker", "smooth"};
const char* const OLD_SWITCH_TIPS[] = {"settings.scratches.tip", "settings.colorize.tip", "settings.deflicker.tip",
                                       "settings.smooth.tip"};
const char* const SHARP_KINDS[] = {SHARP_BLUR, SHARP_GRAIN};
// The chip text is chosen by scale == 1 alone, so a further scale would need a text of its own in
// _build_old_options.
const int OLD_SCALES[] = {1, 2};

// A string_view need not end in a zero byte, so the length is passed along.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

/// The notice and the engine note: the warning pair of the look in force at the call.
void warning_box(QLabel* label) {
    const auto [background, text] = theme::status_colors(QStringLiteral("warning"));
    label->setStyleSheet(QStringLiteral("background: ") + background + QStringLiteral("; color: ") + text +
                         QStringLiteral("; border-radius: 8px; padding: 8px 10px;"));
}

/// Exact comparison of a value with an id: a number never equals a text.
bool is(const QVariant& value, const QString& id) { return value == QVariant(id); }

QLabel* muted_wrap(theme::WrapLabel* label) { return _muted(label); }

}  // namespace

// ---- frame and choose page -------------------------------------------------------

GoalPanel::GoalPanel(QWidget* parent) : QWidget(parent), _values(SETTINGS_DEFAULTS) {
    setFixedWidth(PANEL_WIDTH);
    setStyleSheet(QStringLiteral("QPushButton[chip=\"true\"] { border-radius: 14px; padding: 5px 12px; }"));
    auto* lay = new QVBoxLayout(this);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    pages = new QStackedWidget(this);
    lay->addWidget(pages);
    // The order of these three calls gives the page indexes and must agree with CHOOSE, WORK and
    // the index callers pass for the done page. The builders only make the widgets; settings reach
    // them first through set_values.
    pages->addWidget(_build_choose());
    pages->addWidget(_build_work());
    pages->addWidget(_build_done());
    pages->setCurrentIndex(CHOOSE);
}

// Two parts share the page: a scrolling column with the question and the cards, and a foot outside
// the scroll area that stays in sight. The page has no parent until the constructor adds it to the
// stack, which then owns it.
QWidget* GoalPanel::_build_choose() {
    auto* page = new QWidget();
    auto* page_lay = new QVBoxLayout(page);
    page_lay->setContentsMargins(0, 0, 0, 0);
    page_lay->setSpacing(0);

    auto* area = new QScrollArea();
    // The column follows the width of the viewport, so long texts wrap instead of running
    // sideways, where no scroll bar would reach them.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The child selectors reach down to the column and stop there, so the cards keep the
    // background of their own sheet.
    area->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* column = new QWidget();
    auto* col = new QVBoxLayout(column);
    col->setContentsMargins(16, 16, 16, 12);
    col->setSpacing(10);

    auto* ask = new QLabel(_text("s.ask"));
    ask->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    col->addWidget(ask);
    for (const char* goal : GOALS) {
        auto* card = new GoalCard(QString::fromLatin1(goal));
        connect(card, &GoalCard::clicked, this, &GoalPanel::_goal_clicked);
        col->addWidget(card);
        cards.insert(card->goal, card);
    }
    // The cards must be in the map by now. value() gives a null pointer for an unknown id, so
    // GOALS has to contain all three ids used here.
    _build_sharp_options(cards.value(GOAL_SHARP)->options_col);
    _build_big_options(cards.value(GOAL_BIG)->options_col);
    _build_old_options(cards.value(GOAL_OLD)->options_col);
    col->addStretch(1);
    area->setWidget(column);
    choose_area = area;
    page_lay->addWidget(area, 1);

    auto* foot = new QFrame();
    foot->setObjectName(QStringLiteral("panelFoot"));
    // Selected by object name: the labels in the foot are QFrames as well, and a plain QFrame rule
    // would draw the line above them too.
    foot->setStyleSheet(QStringLiteral("QFrame#panelFoot { border-top: 1px solid palette(mid); }"));
    auto* foot_lay = new QVBoxLayout(foot);
    foot_lay->setContentsMargins(16, 12, 16, 16);
    foot_lay->setSpacing(8);
    // Warnings stand by the start button, never at the end of a column the window may cut.
    notice = new theme::WrapLabel();
    notice->hide();
    foot_lay->addWidget(notice);
    // Engine texts can carry the card's name from the driver: never markup.
    engine_note = new theme::WrapLabel();
    engine_note->setTextFormat(Qt::PlainText);
    engine_note->hide();
    foot_lay->addWidget(engine_note);
    go_btn = theme::make_primary(new QPushButton(_text("s.go.one")));
    go_btn->setMinimumHeight(46);
    go_btn->setCursor(Qt::PointingHandCursor);
    go_btn->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
    // Passes the press on as a signal; whoever is connected starts the work and switches the page
    // with show_page.
    connect(go_btn, &QPushButton::clicked, this, &GoalPanel::startRequested);
    foot_lay->addWidget(go_btn);
    // The estimate may name the output folder ("Saved in {folder}"): never markup.
    estimate = new theme::WrapLabel();
    estimate->setTextFormat(Qt::PlainText);
    muted_wrap(estimate);
    foot_lay->addWidget(estimate);
    page_lay->addWidget(foot);
    return page;
}

int GoalPanel::page() const { return pages->currentIndex(); }

void GoalPanel::show_page(int index) {
    // Resets what set_stopping did, but only on the way in from another page. A repeated
    // show_page(WORK) during a stop leaves the button disabled with its stopping text.
    if (index == WORK && pages->currentIndex() != WORK) {
        stop_btn->setEnabled(true);
        stop_btn->setText(_text("export.stop"));
    }
    pages->setCurrentIndex(index);
}

// The same size text goes to all three cards, since set_selected shows the options of the chosen
// one and the line must be right whichever that is. The warning belongs to the big card alone. An
// empty text hides its line, so no gap stays in the layout.
void GoalPanel::set_size_text(const QString& text, const QString& warning) {
    for (theme::WrapLabel* line : {sharp_size, big_size, old_size}) {
        line->setText(text);
        line->setVisible(!text.isEmpty());
    }
    big_warning->setText(warning);
    big_warning->setVisible(!warning.isEmpty());
}

// The colours are taken anew whenever a text is set, so after a change of look the note needs
// another call to follow it.
void GoalPanel::set_engine_note(const QString& text) {
    engine_note->setText(text);
    engine_note->setVisible(!text.isEmpty());
    if (!text.isEmpty())
        warning_box(engine_note);
}

// Each call replaces the button, the estimate and the notice together, so callers pass the full
// state, not a difference. The engine note is left alone; it has its own setter and can stand
// beside the notice.
void GoalPanel::set_footer(const QString& label, bool enabled, const QString& estimate_text,
                           const QString& notice_text) {
    go_btn->setText(label);
    go_btn->setEnabled(enabled);
    estimate->setText(estimate_text);
    estimate->setVisible(!estimate_text.isEmpty());
    notice->setText(notice_text);
    notice->setVisible(!notice_text.isEmpty());
    if (!notice_text.isEmpty())
        warning_box(notice);
}

// Compares with the values of the last fill, so a press on the goal already chosen emits nothing.
// The cards do not change here either: the new selection appears when the receiver answers with
// set_values.
void GoalPanel::_goal_clicked(const QString& goal) {
    if (!is(_values.value(QStringLiteral("goal")), goal))
        emit goalChosen(goal);
}

void GoalPanel::_set(const QString& key, const QVariant& value) {
    // setValue() and setChecked() in set_values emit the same signals as a user's edit and end up
    // here. Without this test a fill would report its own values back as changes.
    if (_updating)
        return;
    emit changed(QVariantMap{{key, value}});
}

// ---- option blocks ---------------------------------------------------------------

void GoalPanel::_build_sharp_options(QVBoxLayout* col) {
    // A QButtonGroup is exclusive by default, so checking one chip unchecks the other, and
    // pressing the checked chip does not clear it.
    sharp_group = new QButtonGroup(this);
    for (const char* kind : SHARP_KINDS) {
        const QString id = QString::fromLatin1(kind);
        const std::string key = std::string("s.sharp.") + kind;
        QPushButton* chip = _chip(_text(key));
        chip->setToolTip(tip(_text(key + ".tip")));
        // clicked is not emitted by setChecked(), so a fill stays silent here even without the
        // _updating guard. The id is captured by value because the loop variable is gone when the
        // press comes.
        connect(chip, &QPushButton::clicked, this, [this, id] { _set(QStringLiteral("sharp_kind"), id); });
        sharp_group->addButton(chip);
        col->addWidget(chip);
        sharp_chips.insert(id, chip);
    }
    sharp_size = new theme::WrapLabel();
    muted_wrap(sharp_size);
    col->addWidget(sharp_size);
}

// Builds "width × height" from two boxes of one type, QDoubleSpinBox for centimetres and QSpinBox
// for pixels. The boxes are stored through the references into the panel's members, where
// set_values finds them later. The returned row has no parent; the caller adds it to a layout and
// shows or hides it as a whole.
template <typename Box, typename Setup>
QWidget* GoalPanel::_size_row(Box*& width, Box*& height, SizeKeys width_keys, SizeKeys height_keys,
                              const Setup& setup) {
    auto* row = new QWidget();
    auto* lay = new QHBoxLayout(row);
    lay->setContentsMargins(0, 0, 0, 0);
    // The pairs hold the addresses of the two references, so assigning through box in the loop
    // fills the caller's own pointers.
    for (auto [box, keys] : {std::pair{&width, width_keys}, std::pair{&height, height_keys}}) {
        *box = new Box();
        // A new spin box holds 0, and a setRange() that starts above 0 moves it and emits
        // valueChanged; nothing may be connected yet at this point.
        setup(*box);
        (*box)->setToolTip(tip(_text(keys.tip)));
        // Typed text counts once editing ends; arrows, keys and the wheel count at once.
        (*box)->setKeyboardTracking(false);
        // Properties first, connection last, so building reports nothing.
        const QString key = QLatin1String(keys.setting);
        // The value arrives as the box's own type, so the setting is reported as a double from the
        // centimetre boxes and as an int from the pixel boxes.
        connect(*box, &Box::valueChanged, this, [this, key](auto value) { _set(key, value); });
    }
    lay->addWidget(width, 1);
    lay->addWidget(new QLabel(QStringLiteral("×")));
    lay->addWidget(height, 1);
    return row;
}

void GoalPanel::_big_clicked(const QString& mode) { _set(QStringLiteral("big_mode"), mode); }

void GoalPanel::_build_big_options(QVBoxLayout* col) {
    auto* grid = new QGridLayout();
    grid->setSpacing(6);
    for (int i = 0; i < int(BIG_MODES.size()); ++i) {
        const QString mode = QString::fromLatin1(BIG_MODES[i]);
        QPushButton* chip = _chip(_text(std::string("s.big.") + BIG_MODES[i]));
        connect(chip, &QPushButton::clicked, this, [this, mode] { _big_clicked(mode); });
        // Two chips to a row: index 2 goes to row 1, column 0 and index 3 to row 1, column 1.
        grid->addWidget(chip, i / 2, i % 2);
        // These chips are in no button group. Which one is checked comes from set_values, which
        // sets each of them from big_mode.
        big_chips.insert(mode, chip);
    }
    col->addLayout(grid);

    print_size = new QComboBox();
    // The entries are written once, in the language in force now; set_values later moves the index
    // but does not rewrite them.
    const bool comma = i18n::decimal_comma();
    for (const std::string& id : printing::ORDER)
        print_size->addItem(QString::fromStdString(printing::label(id, std::nullopt, comma)), q(id));
    // The id stored as data is what counts, not the label: set_values finds the entry by it and
    // shows custom_row when the setting equals it.
    print_size->addItem(_text("print.custom"), q(printing::CUSTOM));
    fit_popup(print_size);
    // activated fires when the user picks an entry, not when a fill calls setCurrentIndex(),
    // unlike currentIndexChanged.
    connect(print_size, &QComboBox::activated, this,
            [this] { _set(QStringLiteral("print_size"), print_size->currentData().toString()); });
    col->addWidget(print_size);

    // The lambda below holds this by reference, which works because _size_row calls it before
    // returning and does not keep it.
    const QLocale locale(QString::fromStdString(i18n::language()));
    custom_row = _size_row(custom_w, custom_h, {"print_w", "print.width"}, {"print_h", "print.height"},
                           [&locale](QDoubleSpinBox* box) {
                               box->setLocale(locale);
                               box->setRange(printing::CUSTOM_RANGE_CM.lo, printing::CUSTOM_RANGE_CM.hi);
                               // The box rounds to this and clamps to the range: a stored 12.34
                               // shows as 12.3. The change comes from setValue() in a fill, so
                               // _updating keeps it from being reported as an edit.
                               box->setDecimals(1);
                               box->setSingleStep(0.5);
                               box->setSuffix(QStringLiteral(" cm"));
                           });
    col->addWidget(custom_row);

    screen_size = new QComboBox();
    for (const std::string& id : printing::PIXEL_ORDER) {
        // Each id in PIXEL_ORDER needs an entry in PIXELS; at() throws for one that is absent,
        // while the panel is being built.
        const auto& [w, h] = printing::PIXELS.at(id);
        screen_size->addItem(pixels_label(q(id), QSize(w, h)), q(id));
    }
    screen_size->addItem(_text("pixels.custom"), q(printing::PIXELS_CUSTOM));
    fit_popup(screen_size);
    connect(screen_size, &QComboBox::activated, this,
            [this] { _set(QStringLiteral("screen_size"), screen_size->currentData().toString()); });
    col->addWidget(screen_size);

    // No locale: whole pixels look the same in every language.
    px_row = _size_row(px_w, px_h, {"px_w", "pixels.width"}, {"px_h", "pixels.height"}, [](QSpinBox* box) {
        box->setRange(printing::CUSTOM_RANGE_PX.lo, printing::CUSTOM_RANGE_PX.hi);
        box->setSuffix(QStringLiteral(" px"));
    });
    col->addWidget(px_row);

    big_size = new theme::WrapLabel();
    muted_wrap(big_size);
    col->addWidget(big_size);
    big_warning = new theme::WrapLabel();
    big_warning->setStyleSheet(QStringLiteral("color: ") + theme::warning_color() + QStringLiteral(";"));
    col->addWidget(big_warning);
    // Stays hidden until set_size_text brings a warning.
    big_warning->hide();
}

void GoalPanel::_build_old_options(QVBoxLayout* col) {
    for (const char* key : OLD_SWITCH_KEYS) {
        const QString id = QLatin1String(key);
        auto* sw = new theme::Switch(_text(std::string("s.old.") + key));
        // Unlike clicked on the chips, toggled also fires for setChecked(), so during a fill it is
        // the _updating guard alone that keeps these switches quiet.
        connect(sw, &QCheckBox::toggled, this, [this, id](bool on) { _set(id, on); });
        col->addWidget(sw);
        old_switches.insert(id, sw);
    }
    // The index runs through the keys and the tips together, so a switch added to the tables needs
    // this bound raised as well.
    for (int i = 0; i < 4; ++i)
        old_switches.value(QLatin1String(OLD_SWITCH_KEYS[i]))->setToolTip(tip(_text(OLD_SWITCH_TIPS[i])));

    old_group = new QButtonGroup(this);
    auto* row = new QHBoxLayout();
    row->setSpacing(6);
    row->addWidget(new QLabel(_text("s.old.bigger")));
    for (int scale : OLD_SCALES) {
        QPushButton* chip = _chip(_text(scale == 1 ? "s.old.no" : "s.big.2"));
        connect(chip, &QPushButton::clicked, this, [this, scale] { _set(QStringLiteral("old_scale"), scale); });
        // Exclusive like the sharpness chips: checking one scale clears the other.
        old_group->addButton(chip);
        row->addWidget(chip);
        old_chips.insert(scale, chip);
    }
    row->addStretch(1);
    col->addLayout(row);
    old_size = new theme::WrapLabel();
    muted_wrap(old_size);
    col->addWidget(old_size);
}

// ---- filling ---------------------------------------------------------------------

void GoalPanel::set_values(const SettingsMap& values, bool has_photo, bool has_video, const QString& suggestion) {
    // Kept because _goal_clicked later compares against it. The reads below go through v, this
    // stored copy, not the caller's map.
    _values = values;
    _updating = true;
    // _setting and its number forms throw on a missing or unusable value. The guard clears the
    // flag on that way out too; otherwise _set would swallow the user's edits from then on.
    const auto done = qScopeGuard([this] { _updating = false; });
    const SettingsMap& v = _values;

    // Photos and videos together get the photo wording; the video text appears only when there is
    // no photo.
    const std::string old_key = has_photo ? "s.goal.old" : "s.goal.old_video";
    cards.value(GOAL_OLD)->set_texts(_text(old_key), _text(old_key + ".desc"));

    const QVariant goal = _setting(v, "goal");
    for (const char* id : GOALS) {
        GoalCard* card = cards.value(QLatin1String(id));
        card->set_selected(is(goal, QLatin1String(id)));
        // The pill goes to the suggested card and is cleared on the others, so a suggestion from
        // the last fill cannot linger.
        card->set_pill(!suggestion.isEmpty() && suggestion == QLatin1String(id) ? _text("s.suggested") : QString());
    }

    const QVariant kind = _setting(v, "sharp_kind");
    // In an exclusive group setChecked(false) has no effect on the checked chip. Moving from the
    // first kind to the second therefore happens at the second step, whose setChecked(true) clears
    // the first.
    for (const char* id : SHARP_KINDS)
        sharp_chips.value(QLatin1String(id))->setChecked(is(kind, QLatin1String(id)));

    const QVariant mode = _setting(v, "big_mode");
    for (const char* id : BIG_MODES) {
        QPushButton* chip = big_chips.value(QLatin1String(id));
        chip->setChecked(is(mode, QLatin1String(id)));
        chip->setText(_text(std::string("s.big.") + id));
        // Without a photo just these two modes remain on offer. The string_view makes == compare
        // the characters, where two plain pointers would compare addresses.
        chip->setVisible(has_photo || std::string_view(id) == BIG_2 || std::string_view(id) == BIG_4);
    }

    // The photo is tested as well as the mode: without one the print chip is hidden, so its paper
    // list and custom row must not show even if the settings still say print.
    const bool to_print = has_photo && is(mode, QLatin1String(BIG_PRINT));
    const QVariant paper = _setting(v, "print_size");
    print_size->setVisible(to_print);
    // findData() returns -1 for an id not in the list; max turns that into 0, so the first entry
    // shows instead of an empty box. The custom row below tests the setting itself, not this
    // index.
    print_size->setCurrentIndex(std::max(0, print_size->findData(paper)));
    custom_row->setVisible(to_print && is(paper, q(printing::CUSTOM)));
    // Filled even while the row is hidden, so the sizes are right the moment it appears. It also
    // means that print_w and print_h must be present whatever the goal or mode.
    custom_w->setValue(_setting_double(v, "print_w"));
    custom_h->setValue(_setting_double(v, "print_h"));

    const bool to_screen = has_photo && is(mode, QLatin1String(BIG_SCREEN));
    const QVariant screen = _setting(v, "screen_size");
    // Same scheme as the print size: list for the mode, custom row for the custom entry, and an
    // unknown id falls back to the first entry.
    screen_size->setVisible(to_screen);
    screen_size->setCurrentIndex(std::max(0, screen_size->findData(screen)));
    px_row->setVisible(to_screen && is(screen, q(printing::PIXELS_CUSTOM)));
    px_w->setValue(_setting_int(v, "px_w"));
    px_h->setValue(_setting_int(v, "px_h"));

    for (const char* key : OLD_SWITCH_KEYS)
        old_switches.value(QLatin1String(key))->setChecked(_setting(v, key).toBool());
    // Scratches are offered for photos, deflicker and smooth for videos, colorize for both. Hiding
    // a switch leaves its checked state and the setting as they are.
    old_switches.value(QStringLiteral("scratches"))->setVisible(has_photo);
    old_switches.value(QStringLiteral("deflicker"))->setVisible(has_video);
    old_switches.value(QStringLiteral("smooth"))->setVisible(has_video);

    // Cut to a whole number first, so a stored 2.5 checks the chip for 2.
    const int scale = _setting_int(v, "old_scale");
    for (int s : OLD_SCALES)
        old_chips.value(s)->setChecked(s == scale);
}

// ---- work page -------------------------------------------------------------------

QWidget* GoalPanel::_build_work() {
    auto* page = new QWidget();
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(16, 16, 16, 16);
    lay->setSpacing(10);

    work_title = new QLabel();
    work_title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    work_title->setWordWrap(true);
    lay->addWidget(work_title);
    work_bar = new QProgressBar();
    // Thousandths, so the bar moves in steps of a tenth of a percent.
    work_bar->setRange(0, 1000);
    work_bar->setTextVisible(false);
    work_bar->setFixedHeight(10);
    lay->addWidget(work_bar);
    work_line = new QLabel();
    work_line->setStyleSheet(QStringLiteral("font-weight: 600;"));
    work_line->setWordWrap(true);
    lay->addWidget(work_line);
    work_step = new QLabel();
    _muted(work_step);
    work_step->setWordWrap(true);
    // Aligned to the top, so a one-line step stays in place inside the two-line height fixed
    // below.
    work_step->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    lay->addWidget(work_step);
    // Measured with the font the application's stylesheet gives it.
    work_step->ensurePolished();
    // Room for two lines whatever the step says, so the hint below does not jump as steps change.
    // With a line spacing of 16 px this gives 34 px.
    work_step->setFixedHeight(2 * work_step->fontMetrics().lineSpacing() + 2);
    work_hint = new theme::WrapLabel(_text("s.work.hint"));
    muted_wrap(work_hint);
    lay->addWidget(work_hint);
    lay->addStretch(1);
    stop_btn = theme::with_icon(new QPushButton(_text("export.stop")), QStringLiteral("stop"));
    stop_btn->setMinimumHeight(40);
    // Reports the wish and nothing more; the button stays enabled until the receiver calls
    // set_stopping.
    connect(stop_btn, &QPushButton::clicked, this, &GoalPanel::stopRequested);
    lay->addWidget(stop_btn);
    return page;
}

void GoalPanel::set_work(const QString& title, double fraction, const QString& line, const QString& step,
                         bool several) {
    work_title->setText(title);
    // NaN counts as nothing done.
    const double clamped = std::isnan(fraction) ? 0.0 : std::max(0.0, std::min(1.0, fraction));
    // Cut, not rounded: 0.4567 gives 456 and 0.9999 gives 999, so the bar is full only once the
    // fraction reaches 1. Fractions above 1 or below 0 were clamped before.
    work_bar->setValue(int(std::trunc(clamped * 1000.0)));
    work_line->setText(line);
    work_step->setText(step);
    // The label is fixed at two lines, so a longer step is cut there and can be read in full here.
    work_step->setToolTip(step);
    work_hint->setVisible(several);
}

void GoalPanel::set_stopping() {
    // Disabled, the button cannot send stopRequested a second time. show_page enables it again
    // when the work page is next entered from another page.
    stop_btn->setEnabled(false);
    stop_btn->setText(_text("s.work.stopping"));
}

// ---- done page -------------------------------------------------------------------

QWidget* GoalPanel::_build_done() {
    auto* page = new QWidget();
    auto* lay = new QVBoxLayout(page);
    lay->setContentsMargins(16, 18, 16, 16);
    lay->setSpacing(10);

    done_mark = new QLabel();
    // Together with the 22 px radius in set_done this makes a circle; the two numbers must change
    // together.
    done_mark->setFixedSize(44, 44);
    done_mark->setAlignment(Qt::AlignCenter);
    lay->addWidget(done_mark);
    done_title = new QLabel();
    done_title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    done_title->setWordWrap(true);
    lay->addWidget(done_title);
    // The folder's name is the user's: a folder called "<b>x</b>" must read as it is.
    done_where = new theme::WrapLabel();
    done_where->setTextFormat(Qt::PlainText);
    done_where->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lay->addWidget(done_where);
    done_note = new theme::WrapLabel();
    done_note->hide();
    lay->addWidget(done_note);

    // The label is a placeholder; set_done replaces it, or hides the button when it is given none.
    open_btn = theme::make_primary(new QPushButton(_text("export.open_folder")));
    open_btn->setMinimumHeight(40);
    connect(open_btn, &QPushButton::clicked, this, &GoalPanel::openRequested);
    lay->addWidget(open_btn);
    // A second button for when the main one opens something else; it shows when set_done is called
    // with folder_too.
    folder_btn = theme::with_icon(new QPushButton(_text("export.open_folder")), QStringLiteral("folder-open"));
    connect(folder_btn, &QPushButton::clicked, this, &GoalPanel::folderRequested);
    folder_btn->hide();
    lay->addWidget(folder_btn);

    lay->addSpacing(4);
    auto* rule = new QFrame();
    rule->setFrameShape(QFrame::HLine);
    rule->setStyleSheet(QStringLiteral("color: palette(mid);"));
    lay->addWidget(rule);
    lay->addSpacing(4);
    redo_question = new theme::WrapLabel(_text("s.done.redo_q"));
    muted_wrap(redo_question);
    lay->addWidget(redo_question);
    redo_btn = new QPushButton(_text("s.done.redo"));
    redo_btn->setMinimumHeight(36);
    connect(redo_btn, &QPushButton::clicked, this, &GoalPanel::redoRequested);
    lay->addWidget(redo_btn);
    lay->addStretch(1);
    new_btn = theme::with_icon(new QPushButton(_text("s.done.new")), QStringLiteral("add-files"));
    new_btn->setMinimumHeight(36);
    connect(new_btn, &QPushButton::clicked, this, &GoalPanel::newRequested);
    lay->addWidget(new_btn);
    return page;
}

// Fills the page without switching to it; that is show_page's part. All texts and visibilities are
// set anew on each call, so nothing from an earlier run stays behind, and an empty text hides its
// widget.
void GoalPanel::set_done(const QString& title, const QString& where, const QString& open_label, bool folder_too,
                         const QString& note) {
    done_title->setText(title);
    done_where->setText(where);
    done_where->setVisible(!where.isEmpty());
    open_btn->setText(open_label);
    open_btn->setVisible(!open_label.isEmpty());
    folder_btn->setVisible(folder_too);
    done_note->setText(note);
    done_note->setVisible(!note.isEmpty());
    redo_btn->setEnabled(true);
    // Nothing saved (no folder to name): the strip's "!" instead of the check, and nothing to replace.
    const bool saved = !where.isEmpty();
    // A QLabel holds either a pixmap or a text, and setting one drops the other, so the mark of an
    // earlier run needs no clearing.
    if (saved)
        done_mark->setPixmap(svg_pixmap(_goal_icon(QStringLiteral("done")), 24, QColor(Qt::white), 2.6));
    else
        done_mark->setText(QStringLiteral("!"));
    // The "!" in the error badge's colours of the look in force: readable in both.
    const QString background = saved ? accent().name(QColor::HexRgb) : theme::badge_color(QStringLiteral("error"));
    // Matters for the "!" alone, as the check is a pixmap already drawn in white. For the error
    // case the first colour of the status pair is used as the text colour here.
    const QString glyph = saved ? QStringLiteral("white") : theme::status_colors(QStringLiteral("error")).first;
    done_mark->setStyleSheet(
        QStringLiteral("background: %1; color: %2; border-radius: 22px; font-size: 24px; font-weight: 700;")
            .arg(background, glyph));
    // Only the question goes when nothing was saved; the redo button below it stays visible and
    // enabled.
    redo_question->setVisible(saved);
}

}  // namespace brisora::ui
