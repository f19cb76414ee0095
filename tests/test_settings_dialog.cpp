// Tests of the settings dialog: filling, what each control reports, the engine card and closing.
#include <cstdlib>
#include <functional>

// Qt
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

// ours
#include "engine/core.h"
#include "foundation/i18n.h"
#include "support/test_util.h"
#include "ui/settings_dialog.h"
#include "ui/theme.h"
#include "ui/ui.h"

namespace {

using namespace brisora;
using ui::SettingsDialog;

// The comma operator drops unsetenv's result and keeps true, so the call can run as the
// initialiser of a namespace-scope constant, ahead of the test bodies.
[[maybe_unused]] const bool NO_SESSION_BUS = (::unsetenv("DBUS_SESSION_BUS_ADDRESS"), true);

void set_scheme(const char* look) { test::set_colour_scheme(look); }

class Settings : public ::testing::Test {
protected:
    // Many checks compare visible texts such as "Maximum", "Off" and "Done", so the language is
    // fixed to English here and not left to the machine.
    void SetUp() override {
        set_scheme("light");
        test::apply_theme_once();
        i18n::set_language("en");
    }
    // EngineStateTable ends in the dark look; without this the tests after it would start dark.
    void TearDown() override { set_scheme("light"); }
};

// Starts from a copy of the defaults and overwrites the named keys, so the map handed to
// set_values is complete; a map lacking "quality" makes it throw, as
// AMissingKeyIsNamedAndTheFlagIsReset shows.
ui::SettingsMap values_with(std::initializer_list<std::pair<const char*, QVariant>> changes) {
    ui::SettingsMap values = ui::SETTINGS_DEFAULTS;
    for (const auto& [key, value] : changes) values.insert(QString::fromLatin1(key), value);
    return values;
}

// The starting state of most tests. The later moves count from it: one key down from "png" gives
// "tiff16", one key up from "max" gives "standard".
const ui::SettingsMap CHECK_VALUES = values_with(
    {{"format", QString("png")}, {"quality", QString("max")}, {"style", QString("natural")}, {"denoise", 70}});

// Unwraps emission i: the spy keeps a list of arguments per emission, and the first argument is
// the map of changes. A change must carry exactly one key; another count marks the test failed but
// does not stop it.
std::pair<QString, QVariant> entry(const QSignalSpy& spy, int i = 0) {
    const QVariantMap map = spy.at(i).at(0).toMap();
    EXPECT_EQ(map.size(), 1);
    return {map.firstKey(), map.first()};
}

TEST_F(Settings, FillShowsTheValuesAndEmitsNothing) {
    SettingsDialog dialog;
    // The spies are attached before the first fill, so a signal emitted by either setter would be
    // counted by the zero checks at the end.
    QSignalSpy changed(&dialog, &SettingsDialog::changed), gpu(&dialog, &SettingsDialog::useGpuToggled);
    dialog.set_values(CHECK_VALUES, "/home/ana/Pictures/Brisora");
    dialog.set_engine_state(true, "gpu", "In use: X");
    EXPECT_EQ(dialog.width(), 500);
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.folder->text(), "/home/ana/Pictures/Brisora");
    // The tooltip is set as rich text, so it is read back through a document to compare what the
    // user would see and not the markup.
    QTextDocument tip;
    tip.setHtml(dialog.folder->toolTip());
    EXPECT_EQ(tip.toPlainText(), "/home/ana/Pictures/Brisora");
    EXPECT_EQ(dialog.format->currentText(), "PNG");
    EXPECT_EQ(dialog.quality->currentText(), "Maximum");
    EXPECT_TRUE(dialog.style_buttons.value("natural")->isChecked());
    EXPECT_FALSE(dialog.style_buttons.value("reconstructed")->isChecked());
    EXPECT_EQ(dialog.denoise->value(), 70);
    EXPECT_EQ(dialog.denoise_value->text(), "70%");
    EXPECT_TRUE(dialog.engine_dot->styleSheet().contains(theme::badge_color("success")));
    // The dialog is not shown in this test, and isVisible() would be false for every child;
    // isHidden() tells whether the widget itself was hidden.
    EXPECT_FALSE(dialog.engine_dot->isHidden());
    EXPECT_TRUE(dialog.gpu_card->styleSheet().contains("palette(mid)"));
    EXPECT_TRUE(dialog.gpu_retry_btn->isHidden());
    EXPECT_TRUE(dialog.use_gpu->isChecked());
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(gpu.count(), 0);
}

TEST_F(Settings, SliderReportsEveryValueItTakes) {
    SettingsDialog dialog;
    dialog.set_values(CHECK_VALUES, "/x");
    QSignalSpy changed(&dialog, &SettingsDialog::changed);
    dialog.denoise->setValue(35);  // as a user's move: outside a fill
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(entry(changed), std::make_pair(QString("denoise"), QVariant(35)));
    // QVariant compares numbers across types, so a double of 35 would pass the line above; the
    // type is checked on its own.
    EXPECT_EQ(entry(changed).second.metaType(), QMetaType::fromType<int>());
    EXPECT_EQ(dialog.denoise_value->text(), "35%");
    dialog.denoise->setValue(0);
    EXPECT_EQ(entry(changed, 1), std::make_pair(QString("denoise"), QVariant(0)));
    EXPECT_EQ(dialog.denoise_value->text(), "Off");
    changed.clear();
    // Starting from 0 leaves room for five steps up, so no key press is lost at the end of the
    // range, and the five must not be merged into fewer reports.
    for (int i = 0; i < 5; ++i) QTest::keyClick(dialog.denoise, Qt::Key_Right);
    EXPECT_EQ(changed.count(), 5);
    changed.clear();
    // A fill moves both the slider and its label, including the change from "12%" to "Off", and
    // still reports nothing.
    dialog.set_values(values_with({{"denoise", 12}}), "/x");
    EXPECT_EQ(dialog.denoise->value(), 12);
    EXPECT_EQ(dialog.denoise_value->text(), "12%");
    dialog.set_values(values_with({{"denoise", 0}}), "/x");
    EXPECT_EQ(dialog.denoise_value->text(), "Off");
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(Settings, AWindowThatRefillsFromItsHandlerGetsOneChangePerAction) {
    SettingsDialog dialog;
    ui::SettingsMap values = CHECK_VALUES;
    dialog.set_values(values, "/x");
    // depth counts the handlers running at this moment and deepest the highest it got. A refill
    // that emitted the signal again would enter the handler a second time and bring deepest to 2.
    int calls = 0, depth = 0, deepest = 0;
    QObject::connect(&dialog, &SettingsDialog::changed, [&](const QVariantMap& change) {
        ++calls;
        deepest = std::max(deepest, ++depth);
        // The change goes into the map before the refill; the other way round, the dialog would be
        // set back to the value the user has just left.
        values.update(change);
        dialog.set_values(values, "/x");
        --depth;
    });
    // One action per control, each of which really changes a value: 70 to 40, "png" to "tiff16",
    // "max" to "standard" and "natural" to "reconstructed".
    const std::function<void()> actions[] = {
        [&] { dialog.denoise->setValue(40); },
        [&] { QTest::keyClick(dialog.format, Qt::Key_Down); },
        [&] { QTest::keyClick(dialog.quality, Qt::Key_Up); },
        [&] { dialog.style_buttons.value("reconstructed")->click(); },
    };
    for (const auto& act : actions) {
        const int before = calls;
        act();
        EXPECT_EQ(calls, before + 1);
    }
    EXPECT_EQ(deepest, 1);
    EXPECT_EQ(values.value("denoise"), QVariant(40));
    EXPECT_EQ(values.value("format"), QVariant(QString("tiff16")));
    EXPECT_EQ(values.value("quality"), QVariant(QString("standard")));
    EXPECT_EQ(values.value("style"), QVariant(QString("reconstructed")));
    EXPECT_TRUE(dialog.style_buttons.value("reconstructed")->isChecked());
}

TEST_F(Settings, EngineStateTable) {
    struct Row {
        const char* state;
        const char* text;
        bool dot;
        bool retry;
    };
    // The dot needs a text and a state other than "checking"; the retry button depends on
    // "problem" alone, so a problem without a text hides the dot and keeps the button. The rows
    // run in this order on one dialog, so "cpu" after "problem" also checks that the warning look
    // is taken off again.
    const Row rows[] = {
        {"problem", "The graphics card stopped.", true, true},
        {"cpu", "The processor does the work.", true, false},
        {"checking", "Checking the graphics card…", false, false},
        {"gpu", "", false, false},
        {"problem", "", false, true},
        {"gpu", "In use: X", true, false},
    };
    for (const char* look : {"light", "dark"}) {
        // The look is set before the dialog is built and before status_colors is asked, so both
        // take their colours from the same scheme.
        set_scheme(look);
        SettingsDialog dialog;
        QSignalSpy gpu(&dialog, &SettingsDialog::useGpuToggled);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(look) + " " + row.state + " '" + row.text + "'");
            dialog.set_engine_state(std::string(row.state) != "cpu", row.state, row.text);
            EXPECT_EQ(!dialog.engine_dot->isHidden(), row.dot);
            EXPECT_EQ(!dialog.gpu_retry_btn->isHidden(), row.retry);
            EXPECT_EQ(dialog.engine_note->text(), row.text);
            const auto [background, colour] = theme::status_colors("warning");
            if (std::string(row.state) == "problem") {
                EXPECT_TRUE(dialog.gpu_card->styleSheet().contains(background));
                EXPECT_TRUE(dialog.gpu_card->styleSheet().contains("1px solid " + colour));
                EXPECT_TRUE(dialog.engine_dot->styleSheet().contains(colour));
                EXPECT_TRUE(dialog.engine_note->styleSheet().contains(colour));
            } else {
                EXPECT_FALSE(dialog.gpu_card->styleSheet().contains(background));
                EXPECT_TRUE(dialog.gpu_card->styleSheet().contains("palette(mid)"));
            }
            if (std::string(row.state) == "cpu") {
                EXPECT_TRUE(dialog.engine_dot->styleSheet().contains(theme::badge_color("info")));
            }
        }
        // The rows switch the box off for "cpu" and on again for "checking"; neither may look like
        // the user's own toggle.
        EXPECT_EQ(gpu.count(), 0);
        // The state set with the signals blocked still shows: the knob sits at its end.
        dialog.set_engine_state(false, "cpu", "");
        EXPECT_FALSE(dialog.use_gpu->isChecked());
        EXPECT_EQ(dialog.use_gpu->_knob_pos(), 0.0);
        EXPECT_EQ(gpu.count(), 0);
        // The box is off after the state above, so a click turns it on and the single report must
        // carry true.
        dialog.use_gpu->click();
        ASSERT_EQ(gpu.count(), 1);
        EXPECT_TRUE(gpu.at(0).at(0).toBool());
    }
}

TEST_F(Settings, EngineNoteIsPlainText) {
    SettingsDialog dialog;
    dialog.set_engine_state(true, "gpu", "In use: <b>Card</b>");
    // A card's name comes from outside the dialog; as plain text, its angle brackets are shown and
    // not read as tags.
    EXPECT_EQ(dialog.engine_note->textFormat(), Qt::PlainText);
}

TEST_F(Settings, UnknownIdsShowTheFirstItemSilently) {
    SettingsDialog dialog;
    QSignalSpy changed(&dialog, &SettingsDialog::changed);
    // Neither id is in its list, so each box falls back to its first item. The fallback is display
    // only: a report here would overwrite the stored setting without the user having chosen
    // anything.
    dialog.set_values(values_with({{"format", QString("webp")}, {"quality", QString("ultra")}}), "/x");
    EXPECT_EQ(dialog.format->currentText(), "Same as the original");
    EXPECT_EQ(dialog.quality->currentText(), "Fast");
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(Settings, RepeatedChoicesReportAgainAndButtonsRelay) {
    SettingsDialog dialog;
    dialog.set_values(CHECK_VALUES, "/x");
    QSignalSpy changed(&dialog, &SettingsDialog::changed), folder(&dialog, &SettingsDialog::chooseFolder),
        retry(&dialog, &SettingsDialog::gpuRetry);
    // A combo box emits activated even when the user picks the item already shown, while its index
    // stays the same. Emitting it by hand plays that case, and the choice must still be reported.
    emit dialog.format->activated(dialog.format->currentIndex());
    emit dialog.quality->activated(dialog.quality->currentIndex());
    // This button is checked already, so the click changes no state; it must be reported all the
    // same and leave the button checked.
    dialog.style_buttons.value("natural")->click();
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(entry(changed, 0), std::make_pair(QString("format"), QVariant(QString("png"))));
    EXPECT_EQ(entry(changed, 1), std::make_pair(QString("quality"), QVariant(QString("max"))));
    EXPECT_EQ(entry(changed, 2), std::make_pair(QString("style"), QVariant(QString("natural"))));
    EXPECT_TRUE(dialog.style_buttons.value("natural")->isChecked());

    // The button is looked up by its English text, which relies on the language set in SetUp.
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->text() == "Change…") button->click();
    EXPECT_EQ(folder.count(), 1);
    // The retry button is hidden outside the "problem" state, so that state is set before the
    // click.
    dialog.set_engine_state(true, "problem", "failed");
    dialog.gpu_retry_btn->click();
    EXPECT_EQ(retry.count(), 1);
}

TEST_F(Settings, FolderThatLooksLikeMarkupReadsAsTyped) {
    SettingsDialog dialog;
    // Put into the tooltip unescaped, this path would read back as "/home/ana/raw & more", with
    // the tags swallowed.
    const QString path = "/home/ana/<i>raw</i> & more";
    dialog.set_values(CHECK_VALUES, path);
    QTextDocument doc;
    doc.setHtml(dialog.folder->toolTip());
    EXPECT_EQ(doc.toPlainText(), path);
    EXPECT_EQ(dialog.folder->text(), path);
}

TEST_F(Settings, AMissingKeyIsNamedAndTheFlagIsReset) {
    SettingsDialog dialog;
    ui::SettingsMap values;
    for (const auto& [key, value] : ui::SETTINGS_DEFAULTS)
        if (key != "quality") values.insert(key, value);
    // FAIL() returns from the test, so the checks below run only after the expected error was
    // caught. The message has to name the missing key.
    try {
        dialog.set_values(values, "/x");
        FAIL() << "no error";
    } catch (const ValueError& error) {
        EXPECT_NE(std::string(error.what()).find("quality"), std::string::npos);
    }
    // The error leaves set_values halfway. The flag must be down even then, and the slider's next
    // move must be reported as usual.
    EXPECT_FALSE(dialog._updating);
    QSignalSpy changed(&dialog, &SettingsDialog::changed);
    dialog.denoise->setValue(3);
    EXPECT_EQ(changed.count(), 1);
}

// ---- real window (xvfb) -------------------------------------------------------------

class RealWindow : public Settings {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, and a skipped test's body does not run.
        if (QGuiApplication::platformName() == "offscreen")
            GTEST_SKIP() << "needs a real window (its own ctest entry runs it under xvfb-run)";
        Settings::SetUp();
    }
};

/// Runs `drive` on the modal dialog once exec() shows it.
void when_modal(const std::function<void(QWidget*)>& drive) {
    // Call this before exec(), which blocks: the zero timeout fires only once exec() runs the
    // event loop. The function is captured by copy, since the caller's temporary is gone by then.
    QTimer::singleShot(0, [drive] {
        auto* timer = new QTimer();
        QObject::connect(timer, &QTimer::timeout, [timer, drive] {
            QWidget* modal = QApplication::activeModalWidget();
            // The dialog may not be up at the first tick; the timer then tries again 20 ms later.
            if (!modal || !modal->isVisible()) return;
            // Stopped first, so that events handled inside drive cannot start it a second time.
            // deleteLater leaves the timer, and the lambda now running with its copy of drive,
            // alive until this call is over.
            timer->stop();
            timer->deleteLater();
            drive(modal);
        });
        timer->start(20);
    });
}

TEST_F(RealWindow, EscapeRejectsAndDoneAccepts) {
    SettingsDialog dialog;
    dialog.set_values(CHECK_VALUES, "/x");
    QSignalSpy changed(&dialog, &SettingsDialog::changed);
    when_modal([](QWidget* modal) {
        auto* d = static_cast<SettingsDialog*>(modal);
        d->style_buttons.value("reconstructed")->click();
        QTest::keyClick(d, Qt::Key_Escape);
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    // The style click was reported at once, before Escape; rejecting the dialog neither holds the
    // change back nor sends another.
    EXPECT_EQ(changed.count(), 1);
    when_modal([](QWidget* modal) {
        for (QPushButton* b : modal->findChildren<QPushButton*>())
            if (b->text() == "Done") b->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
}

TEST_F(RealWindow, DraggingTheHandleReportsEachValue) {
    SettingsDialog dialog;
    dialog.set_values(CHECK_VALUES, "/x");
    dialog.show();
    // The handle's place depends on the slider's final size, so the window has to be laid out and
    // on screen before it is computed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QSignalSpy changed(&dialog, &SettingsDialog::changed), values(dialog.denoise, &QSlider::valueChanged);
    QSlider* slider = dialog.denoise;
    QStyleOptionSlider opt;
    // initFrom fills in only what all widgets share, such as the rectangle and state. Without the
    // range and position below, the style would place the handle for another value than the 70
    // shown.
    opt.initFrom(slider);
    opt.orientation = Qt::Horizontal;
    opt.minimum = slider->minimum();
    opt.maximum = slider->maximum();
    opt.sliderPosition = slider->value();
    opt.sliderValue = slider->value();
    const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider);
    QPoint at = handle.center();
    // The press must land on the handle: on the groove it could move the slider by a page or a
    // jump and not start a drag.
    QTest::mousePress(slider, Qt::LeftButton, {}, at);
    // Small steps down past the left end, then up past the right one, so the drag crosses the
    // whole range and runs over both ends.
    for (int x = at.x(); x >= -10; x -= 3) QTest::mouseMove(slider, QPoint(x, at.y()));
    for (int x = -10; x <= slider->width() + 10; x += 3) QTest::mouseMove(slider, QPoint(x, at.y()));
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(slider->width() + 10, at.y()));
    EXPECT_EQ(slider->value(), 100);
    // From 70 to 0 and up to 100 is at most 170 steps; more than 50 shows that the drag took hold
    // and the loop below has something to compare.
    ASSERT_GT(values.count(), 50);
    // Equal counts are asserted before the loop, which pairs the two spies by index: each value
    // the slider took must have one report, in the same order.
    ASSERT_EQ(changed.count(), values.count());
    for (int i = 0; i < values.count(); ++i) {
        const auto [key, value] = entry(changed, i);
        EXPECT_EQ(key, "denoise");
        EXPECT_EQ(value.metaType(), QMetaType::fromType<int>());
        EXPECT_EQ(value.toInt(), values.at(i).at(0).toInt());
    }
}

}  // namespace
