// Tests of the choices panel: goal cards, options, filling, work and done pages.
#include <cstdlib>
#include <functional>
#include <memory>

// Qt
#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QCursor>
#include <QDoubleSpinBox>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

// ours
#include "engine/core.h"
#include "foundation/i18n.h"
#include "support/test_util.h"
#include "ui/goal_card.h"
#include "ui/goal_panel.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

using namespace brisora;
using ui::GoalCard;
using ui::GoalPanel;

// The comma expression runs `unsetenv` while the program's statics are set up, so the address is
// gone before a test of this file starts. The constant itself is not read, hence `maybe_unused`.
[[maybe_unused]] const bool NO_SESSION_BUS = (::unsetenv("DBUS_SESSION_BUS_ADDRESS"), true);

void set_scheme(const char* look) { test::set_colour_scheme(look); }

// Colour scheme and language belong to the whole process, not to one panel. They are set before
// each test and put back after it, so a test may change either without touching the next one.
class Panel : public ::testing::Test {
protected:
    void SetUp() override {
        set_scheme("light");
        test::apply_theme_once();
        i18n::set_language("en");
    }
    // GoogleTest also calls this after a failed ASSERT, so a test that stops halfway in the dark
    // scheme or in Italian leaves nothing behind.
    void TearDown() override {
        set_scheme("light");
        i18n::set_language("en");
    }
};

// Coordinates count the pixmap's own pixels, not logical ones: in a 40 pixel mark of ratio 2 the
// centre is (20, 20).
QColor pixel(const QPixmap& pm, int x, int y) { return pm.toImage().pixelColor(x, y); }

// Compares red, green and blue one by one and leaves alpha out, so tests that care about
// transparency check `alpha()` themselves.
bool close_to(const QColor& a, const QColor& b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

/// The one entry of a `changed` emission.
std::pair<QString, QVariant> entry(const QSignalSpy& spy, int i = 0) {
    // The spy must already hold emission `i`, so tests assert the count before they call this.
    const QVariantMap map = spy.at(i).at(0).toMap();
    EXPECT_EQ(map.size(), 1);
    return {map.firstKey(), map.first()};
}

/// The card's frame, as drawn: the colours of the outer two pixels of its left edge.
std::pair<QColor, QColor> frame_pixels(GoalCard& card) {
    // A card without a parent has no layout to size it, so it gets a width and its hinted height
    // here. A card inside a host keeps the geometry its layout gave it.
    if (card.isWindow())
        card.resize(300, card.sizeHint().height());
    const QImage image = card.grab().toImage();
    // Halfway down, the left edge is a straight piece of frame, away from the corners.
    const int y = image.height() / 2;
    return {image.pixelColor(0, y), image.pixelColor(1, y)};
}

enum class Frame { Plain, Hover, Chosen };

/// Plain: 1 px in the mid colour; hover: 1 px accent; chosen: 2 px accent.
void expect_frame(GoalCard& card, Frame frame) {
    // Two pixels tell the three looks apart: mid and no accent is plain, accent and no accent is
    // hover, accent twice is chosen.
    const auto [outer, inner] = frame_pixels(card);
    const QColor accent = ui::accent();
    const QColor mid = qApp->palette().color(QPalette::Mid);
    EXPECT_TRUE(close_to(outer, frame == Frame::Plain ? mid : accent, 12)) << outer.name().toStdString();
    // An equality of two booleans checks both ways: a hover frame drawn 2 px wide fails just as a
    // chosen one drawn 1 px wide does.
    EXPECT_EQ(close_to(inner, accent, 12), frame == Frame::Chosen) << inner.name().toStdString();
}

// The press goes to `target` itself, at the spot where the centre of `on` lies. The card therefore
// has to work out from the position what was hit, which is what the tests of presses rely on.
void press(QWidget* target, QWidget* on, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mousePress(target, button, {}, on->mapTo(target, on->rect().center()));
}

// ---- goal card -------------------------------------------------------------------

TEST_F(Panel, NewCardIsGreyedWithEmptyRingInBothLooks) {
    struct Row {
        const char* look;
        const char* faint;
        const char* ground;
    };
    for (const Row& row : {Row{"light", "#8A93A3", "#E6EAF0"}, Row{"dark", "#7D838C", "#2F3136"}}) {
        SCOPED_TRACE(row.look);
        // The scheme is switched before the card is built, so the colours checked are those a new
        // card starts with.
        set_scheme(row.look);
        EXPECT_EQ(ui::_faint_color(), row.faint);
        GoalCard card("big");
        expect_frame(card, Frame::Plain);
        EXPECT_TRUE(card.title->styleSheet().contains(QStringLiteral("color: ") + row.faint));
        EXPECT_TRUE(card.desc->styleSheet().contains(QStringLiteral("color: ") + row.faint));
        EXPECT_TRUE(card.picture->styleSheet().contains(QStringLiteral("background: ") + row.ground));
        // `isHidden` tells whether a widget was hidden on purpose. `isVisible` would be false for
        // everything here, because the card is never shown.
        EXPECT_TRUE(card.options->isHidden());
        EXPECT_TRUE(card.pill->isHidden());
        EXPECT_EQ(card.layout()->contentsMargins().left(), 12);
        // An empty ring: nothing at the centre, the faint colour on the ring.
        const QPixmap mark = card.radio->pixmap();
        // Row 3 crosses the ring at the top of the mark. Its edge may be blended by smoothing,
        // hence the wide tolerance of 60.
        EXPECT_EQ(pixel(mark, 20, 20).alpha(), 0);
        EXPECT_TRUE(close_to(pixel(mark, 20, 3), QColor(row.faint), 60));
    }
}

TEST_F(Panel, SelectedCardShowsOptionsAndKeepsItsHeadInPlace) {
    QWidget host;
    auto* lay = new QVBoxLayout(&host);
    auto* card = new GoalCard("sharp");
    // The options need some content, or opening them would add no height that could push the head
    // about.
    card->options_col->addWidget(new QPushButton("option"));
    lay->addWidget(card);
    // The stretch takes the spare height, so the card can grow downwards when its options open.
    lay->addStretch(1);
    host.resize(340, 400);
    host.show();
    QApplication::processEvents();
    // These rectangles are relative to the card, so they catch any shift that the thicker frame or
    // the opened options would cause.
    const QRect picture = card->picture->geometry(), title = card->title->geometry(),
                radio = card->radio->geometry();
    card->set_selected(true);
    // The layout reacts to the change through posted events; the geometry read before they are
    // handled would still be the old one.
    QApplication::processEvents();
    EXPECT_FALSE(card->options->isHidden());
    expect_frame(*card, Frame::Chosen);
    // The margin gives up the pixel that the frame gains: 1 + 12 when plain and 2 + 11 when
    // chosen, 13 both times. This is what keeps the head in place.
    EXPECT_EQ(card->layout()->contentsMargins().top(), 11);
    EXPECT_EQ(card->picture->geometry(), picture);
    EXPECT_EQ(card->title->geometry(), title);
    EXPECT_EQ(card->radio->geometry(), radio);
    EXPECT_EQ(pixel(card->radio->pixmap(), 20, 20), QColor(Qt::white));
}

TEST_F(Panel, HoverLightsAnUnchosenCardAndLeavingRestoresIt) {
    GoalCard card("old");
    // The enter and leave events are sent by hand, so the test does not depend on a real pointer;
    // RealWindow repeats the check with one.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&card, &enter);
    EXPECT_TRUE(card._hover);
    expect_frame(card, Frame::Hover);
    // Hovering brings the title and the picture to full strength, but the mark stays an empty
    // ring, since the card is not chosen yet.
    EXPECT_TRUE(card.title->styleSheet().contains("color: palette(text)"));
    EXPECT_TRUE(card.picture->styleSheet().contains(ui::_accent_soft()));
    EXPECT_EQ(pixel(card.radio->pixmap(), 20, 20).alpha(), 0);  // still an empty ring
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&card, &leave);
    expect_frame(card, Frame::Plain);
    EXPECT_TRUE(card.title->styleSheet().contains(ui::_faint_color()));
}

TEST_F(Panel, PressesOutsideTheVisibleOptionsReportTheGoal) {
    QWidget host;
    auto* lay = new QVBoxLayout(&host);
    auto* card = new GoalCard("big");
    auto* inner = new QLabel("inside the options");
    card->options_col->addWidget(inner);
    lay->addWidget(card);
    card->set_pill("Suggested");
    // The pill and the options must both be showing before the presses: the pill has to count as
    // part of the card, while the open options have to keep their presses to themselves.
    card->set_selected(true);
    host.resize(340, 300);
    host.show();
    QApplication::processEvents();
    QSignalSpy spy(card, &GoalCard::clicked);
    struct Row {
        QWidget* on;
        Qt::MouseButton button;
        int emits;
    };
    // Only a left press outside the options reports. A press on the label inside them must stay
    // silent, or using an option would choose the goal again.
    const Row rows[] = {
        {card->title, Qt::LeftButton, 1},   {card->pill, Qt::LeftButton, 1},    {card->picture, Qt::LeftButton, 1},
        {card->desc, Qt::LeftButton, 1},    {inner, Qt::LeftButton, 0},         {card->title, Qt::RightButton, 0},
        {card->desc, Qt::MiddleButton, 0},
    };
    for (const Row& row : rows) {
        spy.clear();
        press(card, row.on, row.button);
        EXPECT_EQ(spy.count(), row.emits) << row.on->metaObject()->className() << " " << int(row.button);
        // `spy.at(0)` exists only when a report was expected, and after a failed count it should
        // be read no more than the row calls for.
        if (row.emits) {
            EXPECT_EQ(spy.at(0).at(0).toString(), "big");
        }
    }
}

TEST_F(Panel, RadioPixmapIsCrispAtRatioTwo) {
    const QPixmap on = ui::_radio_pixmap(true);
    // 40 pixels at ratio 2 make a mark of 20 logical pixels, drawn with twice the detail.
    EXPECT_EQ(on.size(), QSize(40, 40));
    EXPECT_EQ(on.devicePixelRatio(), 2.0);
    EXPECT_EQ(pixel(on, 20, 20), QColor(Qt::white));
    EXPECT_TRUE(close_to(pixel(on, 20, 6), ui::accent(), 10));  // the disc between dot and rim
    const QPixmap off = ui::_radio_pixmap(false);
    EXPECT_EQ(off.size(), QSize(40, 40));
    EXPECT_EQ(pixel(off, 20, 20).alpha(), 0);
    // Row 8 lies inside the ring and must be as clear as the centre, while row 3 lies on the ring;
    // together they bound how thick it is drawn.
    EXPECT_EQ(pixel(off, 20, 8).alpha(), 0);
    EXPECT_GT(pixel(off, 20, 3).alpha(), 100);
}

TEST_F(Panel, SetTextsWithTheSameTitleKeepsTheDescription) {
    GoalCard card("old");
    const QString desc = card.desc->text();
    // "Old photo" is the title the card already has in English, so the call changes nothing and
    // the new description is dropped. Only a different title, as below, replaces both texts.
    card.set_texts("Old photo", "something else");
    EXPECT_EQ(card.desc->text(), desc);
    card.set_texts("Old film", "Adds colour.");
    EXPECT_EQ(card.title->text(), "Old film");
    EXPECT_EQ(card.desc->text(), "Adds colour.");
}

// ---- panel frame ------------------------------------------------------------------

TEST_F(Panel, NewPanelShowsTheChoosePage) {
    GoalPanel panel;
    EXPECT_EQ(panel.page(), GoalPanel::CHOOSE);
    // The width is fixed: minimum and maximum are equal, so no layout can stretch or squeeze the
    // panel.
    EXPECT_EQ(panel.width(), 340);
    EXPECT_EQ(panel.minimumWidth(), 340);
    EXPECT_EQ(panel.maximumWidth(), 340);
    EXPECT_EQ(panel.pages->count(), 3);
    EXPECT_TRUE(panel.notice->isHidden());
    EXPECT_TRUE(panel.engine_note->isHidden());
    // Before the first `set_footer` the estimate is empty but not hidden; only a call with an
    // empty estimate hides it.
    EXPECT_FALSE(panel.estimate->isHidden());
    EXPECT_TRUE(panel.estimate->text().isEmpty());
    EXPECT_EQ(panel.go_btn->text(), "Enhance the photo");
    EXPECT_TRUE(panel.big_warning->isHidden());
    EXPECT_EQ(panel.cards.size(), 3);
    // A panel starts from the defaults, before anyone has called `set_values`.
    EXPECT_EQ(panel._values, ui::SETTINGS_DEFAULTS);
}

TEST_F(Panel, OnlyAnotherGoalIsReportedAndTheLookWaitsForTheRefill) {
    GoalPanel panel;
    QSignalSpy goals(&panel, &GoalPanel::goalChosen);
    QSignalSpy changes(&panel, &GoalPanel::changed);
    panel.set_values(ui::SETTINGS_DEFAULTS);
    // The cards must be laid out first, as `press` turns a widget's position into a point on its
    // card.
    panel.show();
    QApplication::processEvents();
    // "sharp" is the goal of the defaults, so a press on it reports nothing.
    press(panel.cards.value("sharp"), panel.cards.value("sharp")->title);
    EXPECT_EQ(goals.count(), 0);
    press(panel.cards.value("old"), panel.cards.value("old")->title);
    ASSERT_EQ(goals.count(), 1);
    EXPECT_EQ(goals.at(0).at(0).toString(), "old");
    // The panel only reports the wish. The chosen look stays on "sharp" until the owner answers
    // with `set_values`, and the goal does not go through `changed` either.
    EXPECT_TRUE(panel.cards.value("sharp")->_selected);
    EXPECT_FALSE(panel.cards.value("old")->_selected);
    EXPECT_EQ(changes.count(), 0);
}

TEST_F(Panel, SetEmitsOneEntryOutsideAFillOnly) {
    GoalPanel panel;
    QSignalSpy spy(&panel, &GoalPanel::changed);
    panel._set("px_w", 33);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(entry(spy), std::make_pair(QString("px_w"), QVariant(33)));
    // `_updating` is the flag that marks a fill. While it is set, `_set` swallows the change,
    // which keeps a fill from reporting its own values as if the user had made them.
    panel._updating = true;
    panel._set("px_w", 34);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(Panel, FooterNoticeAndEngineNote) {
    GoalPanel panel;
    panel.resize(340, 700);
    panel.show();
    panel.set_footer("Enhance 3 photos", true, "About 2 min", "a<br>b");
    EXPECT_FALSE(panel.notice->isHidden());
    // The expected colours are asked from the theme rather than written out, so a new palette
    // needs no change here.
    const auto [background, text] = theme::status_colors("warning");
    EXPECT_TRUE(panel.notice->styleSheet().contains(background));
    EXPECT_TRUE(panel.notice->styleSheet().contains(text));
    QApplication::processEvents();
    // Rich text: two lines, not one line reading "a<br>b".
    EXPECT_GE(panel.notice->minimumHeight(), 2 * panel.notice->fontMetrics().lineSpacing());

    // Each call replaces the whole footer: an empty estimate or notice hides its line, and false
    // greys the button.
    panel.set_footer("Enhance", false, "", "");
    EXPECT_FALSE(panel.go_btn->isEnabled());
    EXPECT_EQ(panel.go_btn->text(), "Enhance");
    EXPECT_TRUE(panel.estimate->isHidden());
    EXPECT_TRUE(panel.notice->isHidden());

    panel.set_engine_note("The card failed <b>X</b>.");
    EXPECT_FALSE(panel.engine_note->isHidden());
    // The note is plain text, so the "<b>" of the message is shown as typed, unlike the notice
    // above, which breaks at "<br>".
    EXPECT_EQ(panel.engine_note->textFormat(), Qt::PlainText);
    EXPECT_TRUE(panel.engine_note->styleSheet().contains(background));
    panel.set_engine_note("");
    EXPECT_TRUE(panel.engine_note->isHidden());
    set_scheme("dark");
    // The colours are taken when the note is set, so a note set after the switch must carry those
    // of the dark scheme.
    panel.set_engine_note("again");
    EXPECT_FALSE(panel.engine_note->isHidden());
    EXPECT_TRUE(panel.engine_note->styleSheet().contains(theme::status_colors("warning").first));
}

TEST_F(Panel, InALowWindowTheWarningsStayWholeAndInView) {
    GoalPanel panel;
    // The height is too small for the whole choose page, so something has to scroll; the long path
    // and the two-line notice make the footer tall as well.
    panel.resize(ui::PANEL_WIDTH, 560);
    panel.show();
    panel.set_footer("Enhance 2 files", true, "About 2 min. Saved in /home/someone/Pictures/Family archive/Enhanced",
                     "Without a supported graphics card a video takes many hours a minute.<br>"
                     "1 video is left out: Sharper works on photos.");
    panel.set_engine_note("The graphics card could not be used; the processor does the work. See Settings.");
    QApplication::processEvents();
    // The casts give both entries the same type, which the braced list needs.
    for (const QLabel* label : {static_cast<QLabel*>(panel.notice), static_cast<QLabel*>(panel.engine_note)}) {
        // Whole: as high as its text needs; in view: not inside the part that scrolls, and inside the panel.
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
        EXPECT_FALSE(panel.choose_area->isAncestorOf(label));
        // The label's position counts from its own parent, so it is mapped to the panel before the
        // two rectangles are compared.
        const QRect on_panel(label->mapTo(&panel, QPoint(0, 0)), label->size());
        EXPECT_TRUE(panel.rect().contains(on_panel)) << label->text().toStdString();
    }
}

TEST_F(Panel, SizeTextShowsAndHidesAllThreeLinesAndTheWarning) {
    GoalPanel panel;
    panel.set_size_text("Becomes 4000 × 3000 pixels", "Too small for this print");
    for (QLabel* line : {panel.sharp_size, panel.big_size, panel.old_size}) {
        EXPECT_FALSE(line->isHidden());
        EXPECT_EQ(line->text(), "Becomes 4000 × 3000 pixels");
    }
    EXPECT_FALSE(panel.big_warning->isHidden());
    // Without a second argument the warning is empty too, so one call clears all four lines.
    panel.set_size_text("");
    for (QLabel* line : {panel.sharp_size, panel.big_size, panel.old_size, panel.big_warning})
        EXPECT_TRUE(line->isHidden());
}

// ---- option controls ----------------------------------------------------------------

TEST_F(Panel, EveryControlReportsItsKeyWithATypedValue) {
    GoalPanel panel;
    panel.set_values(ui::SETTINGS_DEFAULTS);
    QSignalSpy spy(&panel, &GoalPanel::changed);
    struct Row {
        const char* what;
        std::function<void()> act;
        const char* key;
        QVariant value;
    };
    // The rows run in order on one panel and build on each other, because nobody refills it in
    // between. The first Down moves the paper from A4 to A3, the second from A3 to custom. The
    // "again" rows pick the entry that is already current, which must report too. The boxes move
    // one step from their defaults: 20 + 0.5 = 20.5 and 1080 + 1 = 1081.
    const Row rows[] = {
        {"grain chip", [&] { panel.sharp_chips.value("grain")->click(); }, "sharp_kind", QString("grain")},
        {"blur chip", [&] { panel.sharp_chips.value("blur")->click(); }, "sharp_kind", QString("blur")},
        {"4 chip", [&] { panel.big_chips.value("4")->click(); }, "big_mode", QString("4")},
        {"print chip", [&] { panel.big_chips.value("print")->click(); }, "big_mode", QString("print")},
        {"screen chip", [&] { panel.big_chips.value("screen")->click(); }, "big_mode", QString("screen")},
        {"paper list", [&] { QTest::keyClick(panel.print_size, Qt::Key_Down); }, "print_size", QString("a3")},
        {"paper list custom", [&] { QTest::keyClick(panel.print_size, Qt::Key_Down); }, "print_size",
         QString("custom")},
        {"paper list again", [&] { emit panel.print_size->activated(panel.print_size->currentIndex()); },
         "print_size", QString("custom")},
        {"screen list", [&] { QTest::keyClick(panel.screen_size, Qt::Key_End); }, "screen_size",
         QString("px_custom")},
        {"screen list again", [&] { emit panel.screen_size->activated(panel.screen_size->currentIndex()); },
         "screen_size", QString("px_custom")},
        {"width up", [&] { QTest::keyClick(panel.custom_w, Qt::Key_Up); }, "print_w", 20.5},
        {"height down", [&] { QTest::keyClick(panel.custom_h, Qt::Key_Down); }, "print_h", 24.5},
        {"px width up", [&] { QTest::keyClick(panel.px_w, Qt::Key_Up); }, "px_w", 1081},
        {"px height down", [&] { QTest::keyClick(panel.px_h, Qt::Key_Down); }, "px_h", 1349},
        {"scratches off", [&] { panel.old_switches.value("scratches")->click(); }, "scratches", false},
        {"colour off", [&] { panel.old_switches.value("colorize")->click(); }, "colorize", false},
        {"deflicker on", [&] { panel.old_switches.value("deflicker")->click(); }, "deflicker", true},
        {"smooth on", [&] { panel.old_switches.value("smooth")->click(); }, "smooth", true},
        {"old 2", [&] { panel.old_chips.value(2)->click(); }, "old_scale", 2},
        {"old 1", [&] { panel.old_chips.value(1)->click(); }, "old_scale", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        spy.clear();
        row.act();
        // Exactly one report for each action: a control wired twice, or one that also moves its
        // neighbour, would give more.
        ASSERT_EQ(spy.count(), 1);
        const auto [key, value] = entry(spy);
        EXPECT_EQ(key, row.key);
        // Comparing variants may convert between number types, so the type is checked on its own:
        // 1081 must arrive as an int and 20.5 as a double.
        EXPECT_EQ(value.metaType(), row.value.metaType());
        EXPECT_EQ(value, row.value);
    }
}

TEST_F(Panel, CheckedChipsReportAgain) {
    GoalPanel panel;
    panel.set_values(ui::SETTINGS_DEFAULTS);
    QSignalSpy spy(&panel, &GoalPanel::changed);
    // Sharpen chips are grouped: the checked one stays checked.
    panel.sharp_chips.value("blur")->click();
    EXPECT_TRUE(panel.sharp_chips.value("blur")->isChecked());
    // Enlargement chips are not: the mark goes until the refill puts it back.
    QPushButton* two = panel.big_chips.value("2");
    // The click below can only take the mark away if the chip starts out checked, as the defaults
    // have it.
    ASSERT_TRUE(two->isChecked());
    two->click();
    EXPECT_FALSE(two->isChecked());
    // The chips of the old photo's scale behave like the sharpen ones: a click on the checked chip
    // leaves it checked and still reports.
    panel.old_chips.value(1)->click();
    EXPECT_TRUE(panel.old_chips.value(1)->isChecked());
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(entry(spy, 0).second, QVariant(QString("blur")));
    EXPECT_EQ(entry(spy, 1).second, QVariant(QString("2")));
    EXPECT_EQ(entry(spy, 2).second, QVariant(1));
    panel.set_values(ui::SETTINGS_DEFAULTS);
    EXPECT_TRUE(two->isChecked());
}

TEST_F(Panel, SizeEntriesAndBoxesFollowTheLanguage) {
    struct Row {
        const char* language;
        const char* a4;
        const char* typed;
    };
    for (const Row& row : {Row{"it", "A4 (21 × 29,7 cm)", "12,5"}, Row{"en", "A4 (21 × 29.7 cm)", "12.5"}}) {
        SCOPED_TRACE(row.language);
        // The language is set before the panel is built, as its entries and number boxes are made
        // with the texts and the decimal sign of that moment.
        i18n::set_language(row.language);
        GoalPanel panel;
        EXPECT_EQ(panel.print_size->itemText(panel.print_size->findData("a4")), QString::fromUtf8(row.a4));
        EXPECT_EQ(panel.print_size->count(), 7);
        EXPECT_EQ(panel.screen_size->count(), 6);
        EXPECT_TRUE(panel.screen_size->itemText(0).contains(QString::fromUtf8("1080 × 1350")));
        EXPECT_EQ(panel.screen_size->itemData(5).toString(), "px_custom");
        // Italian reads "12,5 cm" and English "12.5 cm"; both must give 12.5, so the box has to
        // follow the program's language.
        EXPECT_DOUBLE_EQ(panel.custom_w->valueFromText(QString::fromLatin1(row.typed) + " cm"), 12.5);
    }
    GoalPanel panel;
    EXPECT_DOUBLE_EQ(panel.custom_w->minimum(), 2.0);
    EXPECT_DOUBLE_EQ(panel.custom_w->maximum(), 150.0);
    EXPECT_DOUBLE_EQ(panel.custom_h->singleStep(), 0.5);
    EXPECT_EQ(panel.custom_h->decimals(), 1);
    EXPECT_EQ(panel.px_w->minimum(), 16);
    EXPECT_EQ(panel.px_h->maximum(), 20000);
    // With tracking off, a box reports a typed number when the editing ends and not at each digit.
    EXPECT_FALSE(panel.px_w->keyboardTracking());
    EXPECT_FALSE(panel.custom_w->keyboardTracking());
}

// ---- filling ----------------------------------------------------------------------

ui::SettingsMap with(std::initializer_list<std::pair<const char*, QVariant>> changes) {
    // Starts from the full defaults because `set_values` refuses a map with a key missing;
    // `insert` then replaces the values named.
    ui::SettingsMap values = ui::SETTINGS_DEFAULTS;
    for (const auto& [key, value] : changes) values.insert(QString::fromLatin1(key), value);
    return values;
}

TEST_F(Panel, FillShowsWhatTheListAndTheModeCallFor) {
    struct Row {
        const char* what;
        bool photo, video;
        const char* mode;
        const char* paper;
        const char* screen;
        // expected: print/screen chips, print list, custom row, screen list, px row, scratches, film switches
        bool chips, print_list, custom, screen_list, px, scratches, film;
        const char* old_title;
    };
    // The rules behind the rows: the print and screen chips and the scratches switch need a photo
    // in the list, the film switches need a video. A list shows only with its chip and its mode,
    // and a row of boxes only if that list also stands on its custom entry. The title turns to
    // "Old film" only when there are videos and no photos.
    const Row rows[] = {
        {"photos, 2", true, false, "2", "a4", "full_hd", true, false, false, false, false, true, false, "Old photo"},
        {"photos, print", true, false, "print", "a4", "full_hd", true, true, false, false, false, true, false,
         "Old photo"},
        {"photos, custom print", true, false, "print", "custom", "full_hd", true, true, true, false, false, true,
         false, "Old photo"},
        {"photos, screen", true, false, "screen", "a4", "full_hd", true, false, false, true, false, true, false,
         "Old photo"},
        {"photos, custom screen", true, false, "screen", "a4", "px_custom", true, false, false, true, true, true,
         false, "Old photo"},
        {"videos, print", false, true, "print", "custom", "full_hd", false, false, false, false, false, false, true,
         "Old film"},
        {"videos, screen", false, true, "screen", "a4", "px_custom", false, false, false, false, false, false, true,
         "Old film"},
        {"mixed, custom print", true, true, "print", "custom", "px_custom", true, true, true, false, false, true,
         true, "Old photo"},
        {"mixed, 2", true, true, "2", "custom", "px_custom", true, false, false, false, false, true, true,
         "Old photo"},
    };
    // One panel serves all rows, so each fill must also undo the one before: the custom row shown
    // for a print has to go again when the mode becomes screen.
    GoalPanel panel;
    QSignalSpy goals(&panel, &GoalPanel::goalChosen);
    QSignalSpy changes(&panel, &GoalPanel::changed);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        panel.set_values(with({{"goal", QString("big")},
                               {"big_mode", QString(row.mode)},
                               {"print_size", QString(row.paper)},
                               {"screen_size", QString(row.screen)}}),
                         row.photo, row.video);
        EXPECT_FALSE(panel.big_chips.value("2")->isHidden());
        EXPECT_FALSE(panel.big_chips.value("4")->isHidden());
        EXPECT_EQ(!panel.big_chips.value("print")->isHidden(), row.chips);
        EXPECT_EQ(!panel.big_chips.value("screen")->isHidden(), row.chips);
        // The chip is checked even when it is hidden, as in the rows with videos only: the stored
        // mode is kept, not swapped for one that fits.
        EXPECT_TRUE(panel.big_chips.value(row.mode)->isChecked());
        EXPECT_EQ(!panel.print_size->isHidden(), row.print_list);
        EXPECT_EQ(!panel.custom_row->isHidden(), row.custom);
        EXPECT_EQ(!panel.screen_size->isHidden(), row.screen_list);
        EXPECT_EQ(!panel.px_row->isHidden(), row.px);
        EXPECT_EQ(!panel.old_switches.value("scratches")->isHidden(), row.scratches);
        EXPECT_FALSE(panel.old_switches.value("colorize")->isHidden());
        EXPECT_EQ(!panel.old_switches.value("deflicker")->isHidden(), row.film);
        EXPECT_EQ(!panel.old_switches.value("smooth")->isHidden(), row.film);
        EXPECT_EQ(panel.cards.value("old")->title->text(), row.old_title);
        // The lists keep their stored entry while hidden, so it is there again when the mode comes
        // back.
        EXPECT_EQ(panel.print_size->currentData().toString(), row.paper);
        EXPECT_EQ(panel.screen_size->currentData().toString(), row.screen);
        EXPECT_TRUE(panel.cards.value("big")->_selected);
        EXPECT_FALSE(panel.cards.value("sharp")->_selected);
    }
    EXPECT_EQ(goals.count(), 0);
    EXPECT_EQ(changes.count(), 0);
}

/// What a user can see of the choose page, to compare two fills.
QStringList snapshot(const GoalPanel& panel) {
    // `isHidden` is used throughout because the panel is not shown in the test that compares the
    // fills. The children come in the same order each time, so the two lists can be compared entry
    // by entry.
    QStringList out;
    for (const auto* card : panel.cards) out << QString("%1%2%3").arg(card->_selected).arg(card->pill->text()).arg(card->title->text());
    for (const auto* chip : panel.findChildren<QPushButton*>()) out << QString("%1%2%3").arg(chip->text()).arg(chip->isChecked()).arg(chip->isHidden());
    for (const auto* w : {static_cast<QWidget*>(panel.print_size), static_cast<QWidget*>(panel.custom_row),
                          static_cast<QWidget*>(panel.screen_size), static_cast<QWidget*>(panel.px_row)})
        out << QString::number(w->isHidden());
    for (const auto* sw : panel.old_switches) out << QString("%1%2").arg(sw->isChecked()).arg(sw->isHidden());
    out << QString::number(panel.custom_w->value()) << QString::number(panel.custom_h->value())
        << QString::number(panel.px_w->value()) << QString::number(panel.px_h->value())
        << QString::number(panel.print_size->currentIndex()) << QString::number(panel.screen_size->currentIndex());
    return out;
}

TEST_F(Panel, AFillThatFlipsEverythingIsSilentAndRepeatable) {
    GoalPanel panel;
    QSignalSpy goals(&panel, &GoalPanel::goalChosen);
    QSignalSpy changes(&panel, &GoalPanel::changed);
    // The defaults go in first, so that the second fill really moves every control and each of
    // them has a chance to emit.
    panel.set_values(ui::SETTINGS_DEFAULTS);
    const ui::SettingsMap flipped =
        with({{"goal", QString("old")}, {"sharp_kind", QString("grain")}, {"big_mode", QString("screen")},
              {"print_size", QString("custom")}, {"screen_size", QString("px_custom")}, {"print_w", 33.5},
              {"print_h", 44.0}, {"px_w", 640}, {"px_h", 480}, {"old_scale", 2}, {"scratches", false},
              {"colorize", false}, {"deflicker", true}, {"smooth", true}});
    // The last argument names the suggested goal, whose card gets the pill.
    panel.set_values(flipped, true, true, "old");
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(goals.count(), 0);
    EXPECT_TRUE(panel.sharp_chips.value("grain")->isChecked());
    EXPECT_FALSE(panel.sharp_chips.value("blur")->isChecked());
    EXPECT_TRUE(panel.old_chips.value(2)->isChecked());
    EXPECT_DOUBLE_EQ(panel.custom_w->value(), 33.5);
    EXPECT_EQ(panel.px_h->value(), 480);
    EXPECT_TRUE(panel.old_switches.value("smooth")->isChecked());
    EXPECT_FALSE(panel.old_switches.value("scratches")->isChecked());
    EXPECT_TRUE(panel.cards.value("old")->_selected);
    EXPECT_FALSE(panel.cards.value("old")->pill->isHidden());
    EXPECT_EQ(panel.cards.value("old")->pill->text(), "Suggested");
    const QStringList before = snapshot(panel);
    // The same fill again must change nothing. A fill that toggled chips or switches instead of
    // setting them would show up here.
    panel.set_values(flipped, true, true, "old");
    EXPECT_EQ(snapshot(panel), before);
    EXPECT_EQ(changes.count(), 0);
    // The copy is the panel's own.
    EXPECT_EQ(panel._values, flipped);
}

TEST_F(Panel, UnknownPaperShowsTheFirstEntryAndSendsNothing) {
    GoalPanel panel;
    QSignalSpy changes(&panel, &GoalPanel::changed);
    // The list has no "b5". It falls back to its first entry for show, but the stored value stays
    // as given, and the fallback is not reported as a choice.
    panel.set_values(with({{"big_mode", QString("print")}, {"print_size", QString("b5")}}));
    EXPECT_EQ(panel.print_size->currentIndex(), 0);
    EXPECT_FALSE(panel.print_size->isHidden());
    EXPECT_TRUE(panel.custom_row->isHidden());
    EXPECT_EQ(changes.count(), 0);
    EXPECT_EQ(panel._values.value("print_size"), QVariant(QString("b5")));
}

TEST_F(Panel, AMissingKeyIsNamedAndTheNextClickStillReports) {
    GoalPanel panel;
    ui::SettingsMap values;
    // Copies every default but one, so the message can only be about "px_h".
    for (const auto& [key, value] : ui::SETTINGS_DEFAULTS)
        if (key != "px_h") values.insert(key, value);
    try {
        panel.set_values(values);
        FAIL() << "no error";
    } catch (const ValueError& error) {
        EXPECT_NE(std::string(error.what()).find("px_h"), std::string::npos);
    }
    // The error leaves the fill halfway, and the flag has to be cleared all the same. If it stayed
    // set, `_set` would swallow every later click, which the click below rules out.
    EXPECT_FALSE(panel._updating);
    QSignalSpy changes(&panel, &GoalPanel::changed);
    panel.old_chips.value(2)->click();
    EXPECT_EQ(changes.count(), 1);
}

TEST_F(Panel, AWindowThatMergesAndRefillsLeavesOneChipChecked) {
    GoalPanel panel;
    ui::SettingsMap values = with({{"goal", QString("big")}});
    int refills = 0;
    // Plays the part of the window: it merges the change into its own map and refills the panel
    // while the signal is still being sent. This ends only because a fill is silent; a fill that
    // emitted would call this handler again.
    QObject::connect(&panel, &GoalPanel::changed, [&](const QVariantMap& change) {
        values.update(change);
        panel.set_values(values);
        ++refills;
    });
    QObject::connect(&panel, &GoalPanel::goalChosen, [&](const QString& goal) {
        values.insert("goal", goal);
        panel.set_values(values);
    });
    panel.set_values(values);
    panel.big_chips.value("4")->click();
    panel.big_chips.value("print")->click();
    // Two clicks, two refills: the fills set off no further ones.
    EXPECT_EQ(refills, 2);
    int checked = 0;
    // The enlargement chips are not grouped, so the click alone leaves both the old and the new
    // one checked; the refill brings the number back to one.
    for (const QPushButton* chip : panel.big_chips) checked += chip->isChecked();
    EXPECT_EQ(checked, 1);
    EXPECT_TRUE(panel.big_chips.value("print")->isChecked());
    EXPECT_FALSE(panel.print_size->isHidden());
    EXPECT_EQ(values.value("big_mode"), QVariant(QString("print")));
    // Calls the card's signal directly, without a press, so only the way from card to panel to
    // window and back is tested.
    panel.cards.value("old")->clicked("old");
    EXPECT_TRUE(panel.cards.value("old")->_selected);
    EXPECT_FALSE(panel.cards.value("big")->_selected);
}

// ---- work and done pages ----------------------------------------------------------

TEST_F(Panel, WorkPageFillsAndCutsTheFraction) {
    GoalPanel panel;
    // The bar counts in thousandths. The fraction is cut, not rounded, so 0.9999 gives 999 and the
    // bar is full only at 1.0. Values outside 0 to 1 are held at the ends.
    const std::pair<double, int> fractions[] = {{-0.2, 0}, {0.0, 0}, {0.5, 500}, {0.9999, 999}, {1.0, 1000}, {3.0, 1000}};
    for (const auto& [fraction, value] : fractions) {
        panel.set_work("Enhancing the photo", fraction, "1 of 3", "Cleaning…", true);
        EXPECT_EQ(panel.work_bar->value(), value) << fraction;
    }
    EXPECT_EQ(panel.work_title->text(), "Enhancing the photo");
    EXPECT_EQ(panel.work_line->text(), "1 of 3");
    // The tooltip carries the whole step text, as the line itself has room for two lines only.
    EXPECT_EQ(panel.work_step->toolTip(), "Cleaning…");
    EXPECT_FALSE(panel.work_hint->isHidden());
    panel.set_work("t", 0.1, "l", "", false);
    EXPECT_TRUE(panel.work_step->toolTip().isEmpty());
    EXPECT_TRUE(panel.work_hint->isHidden());
}

TEST_F(Panel, StepLineIsTwoLinesHighWhateverItHolds) {
    GoalPanel panel;
    // The work page must be the current one, or the label would not be laid out at its real
    // height.
    panel.show_page(GoalPanel::WORK);
    panel.resize(340, 600);
    panel.show();
    QApplication::processEvents();
    // Two lines of text and 2 px more. The height is fixed so that the page does not jump as steps
    // with short and long texts follow each other.
    const int height = 2 * panel.work_step->fontMetrics().lineSpacing() + 2;
    EXPECT_EQ(panel.work_step->height(), height);
    panel.set_work("t", 0.5, "l", "one\ntwo\nthree\nfour\nfive", true);
    QApplication::processEvents();
    EXPECT_EQ(panel.work_step->height(), height);
    EXPECT_EQ(panel.work_step->toolTip(), "one\ntwo\nthree\nfour\nfive");
}

TEST_F(Panel, StopButtonStates) {
    GoalPanel panel;
    QSignalSpy stop(&panel, &GoalPanel::stopRequested);
    panel.show_page(GoalPanel::WORK);
    panel.stop_btn->click();
    EXPECT_EQ(stop.count(), 1);
    // From here the button is disabled, so the second click is lost and the stop is asked for only
    // once.
    panel.set_stopping();
    EXPECT_FALSE(panel.stop_btn->isEnabled());
    EXPECT_EQ(panel.stop_btn->text(), "Stopping…");
    panel.stop_btn->click();
    EXPECT_EQ(stop.count(), 1);
    // Showing the page that is already open must not bring the button back while the stop is under
    // way. Only leaving for another page and returning, as below, makes it ready for a new run.
    panel.show_page(GoalPanel::WORK);
    EXPECT_EQ(panel.stop_btn->text(), "Stopping…");
    panel.show_page(GoalPanel::DONE);
    EXPECT_EQ(panel.page(), GoalPanel::DONE);
    panel.show_page(GoalPanel::WORK);
    EXPECT_TRUE(panel.stop_btn->isEnabled());
    EXPECT_EQ(panel.stop_btn->text(), "Stop");
}

TEST_F(Panel, DonePageShowsWhatItIsGivenAndItsButtonsReport) {
    GoalPanel panel;
    panel.resize(340, 700);
    panel.show_page(GoalPanel::DONE);
    panel.show();
    struct Row {
        const char* title;
        const char* where;
        const char* open;
        bool folder_too;
        const char* note;
    };
    const Row rows[] = {
        {"Photo saved", "in /x/<b>y</b>", "Open photo", true, "A<br>B"},
        {"3 photos saved", "in Pictures", "Open folder", false, ""},
        {"Nothing saved", "", "", false, "1 file could not be saved."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title);
        // Disabled by hand before each row, so that the check at the end shows `set_done` enabling
        // it again.
        panel.redo_btn->setEnabled(false);
        panel.set_done(row.title, row.where, row.open, row.folder_too, row.note);
        QApplication::processEvents();
        EXPECT_EQ(panel.done_title->text(), row.title);
        // An empty text hides its widget: the last row has no place and no button to open, and the
        // second has no note.
        EXPECT_EQ(panel.done_where->isHidden(), QString(row.where).isEmpty());
        EXPECT_EQ(panel.done_where->text(), row.where);
        EXPECT_EQ(panel.open_btn->isHidden(), QString(row.open).isEmpty());
        EXPECT_EQ(panel.folder_btn->isHidden(), !row.folder_too);
        EXPECT_EQ(panel.done_note->isHidden(), QString(row.note).isEmpty());
        EXPECT_TRUE(panel.redo_btn->isEnabled());
    }
    // The folder's name reads as typed; the note's "<br>" breaks the line.
    panel.set_done("Photo saved", "in /x/<b>y</b>", "Open photo", true, "A<br>B");
    QApplication::processEvents();
    // A folder may really be called "<b>y</b>", so the place is plain text, while the note is rich
    // text and its "<br>" gives two lines.
    EXPECT_EQ(panel.done_where->textFormat(), Qt::PlainText);
    EXPECT_GE(panel.done_note->minimumHeight(), 2 * panel.done_note->fontMetrics().lineSpacing());

    QSignalSpy open(&panel, &GoalPanel::openRequested), folder(&panel, &GoalPanel::folderRequested),
        redo(&panel, &GoalPanel::redoRequested), fresh(&panel, &GoalPanel::newRequested);
    // All four are clicked before the counts are read, so a button wired to another one's signal
    // would show as a 2 or a 0.
    for (QPushButton* b : {panel.open_btn, panel.folder_btn, panel.redo_btn, panel.new_btn}) b->click();
    EXPECT_EQ(open.count(), 1);
    EXPECT_EQ(folder.count(), 1);
    EXPECT_EQ(redo.count(), 1);
    EXPECT_EQ(fresh.count(), 1);
}

TEST_F(Panel, EnhanceReportsStart) {
    GoalPanel panel;
    QSignalSpy start(&panel, &GoalPanel::startRequested);
    panel.go_btn->click();
    EXPECT_EQ(start.count(), 1);
}

// ---- real window (xvfb) -------------------------------------------------------------

class RealWindow : public Panel {
protected:
    void SetUp() override {
        // The skip returns from `SetUp`, and GoogleTest then leaves out the test body but still
        // calls `TearDown`, which only resets the scheme and the language.
        if (QGuiApplication::platformName() == "offscreen")
            GTEST_SKIP() << "needs a real window (its own ctest entry runs it under xvfb-run)";
        Panel::SetUp();
    }
};

TEST_F(RealWindow, PointerOverACardLightsItsBorder) {
    GoalPanel panel;
    panel.set_values(ui::SETTINGS_DEFAULTS);
    panel.resize(340, 800);
    // Away from the corner of the screen, so that the point 30 pixels up and left of the panel,
    // used below to leave the card, is still on the screen.
    panel.move(50, 50);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    GoalCard* card = panel.cards.value("old");
    QCursor::setPos(card->mapToGlobal(card->rect().center()));
    // The enter event comes from the window system some time after the pointer is moved, so the
    // test waits for it, up to three seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return card->_hover; }, 3000));
    QApplication::processEvents();
    const QImage lit = card->grab().toImage();
    const QColor accent = ui::accent();
    EXPECT_TRUE(close_to(lit.pixelColor(0, card->height() / 2), accent, 30));
    // Moves the pointer off the whole panel and not just off the card, so that no other card
    // lights up instead.
    QCursor::setPos(panel.mapToGlobal(QPoint(-30, -30)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !card->_hover; }, 3000));
    QApplication::processEvents();
    const QImage grey = card->grab().toImage();
    EXPECT_FALSE(close_to(grey.pixelColor(0, card->height() / 2), accent, 30));
}

TEST_F(RealWindow, TypedSizesReportWhenEditingEnds) {
    GoalPanel panel;
    panel.set_values(with({{"goal", QString("big")}, {"big_mode", QString("screen")},
                           {"screen_size", QString("px_custom")}, {"print_size", QString("custom")}}));
    panel.resize(340, 900);
    panel.show();
    panel.activateWindow();
    // Typing and focus need an active window; without it the boxes would not end their editing the
    // way they do for a user.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    QSignalSpy spy(&panel, &GoalPanel::changed);

    panel.px_w->setFocus();
    // The old number is selected so that the digits replace it instead of being added to it.
    panel.px_w->selectAll();
    QTest::keyClicks(panel.px_w, "33");
    // After the first key the box holds "3", below its minimum of 16. Nothing may be reported
    // until Return ends the edit, and then only the finished 33.
    EXPECT_EQ(spy.count(), 0);
    QTest::keyClick(panel.px_w, Qt::Key_Return);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(entry(spy), std::make_pair(QString("px_w"), QVariant(33)));

    // The custom paper row shows for a print mode only: refill, then Tab out of an edit.
    panel.set_values(with({{"goal", QString("big")}, {"big_mode", QString("print")},
                           {"print_size", QString("custom")}}));
    QApplication::processEvents();
    // Drops the report of the first half, so that the counts below start from zero.
    spy.clear();
    panel.custom_w->setFocus();
    // The box takes the focus only now that its row is showing; Tab can end the edit only if the
    // focus was really there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.custom_w->hasFocus(); }, 2000));
    panel.custom_w->selectAll();
    QTest::keyClicks(panel.custom_w, "12.5");
    EXPECT_EQ(spy.count(), 0);
    // Tab moves the focus away, which ends the edit just as Return does, and it too must report
    // once.
    QTest::keyClick(panel.custom_w, Qt::Key_Tab);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(entry(spy), std::make_pair(QString("print_w"), QVariant(12.5)));
}

}  // namespace
