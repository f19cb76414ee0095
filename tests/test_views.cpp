// Tests of the window's frame widgets: the top bar, the start view and the main view.
#include <cstdlib>

// Qt
#include <QApplication>
#include <QImage>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

// ours
#include "foundation/i18n.h"
#include "platform/colour_scheme.h"
#include "support/test_util.h"
#include "ui/compare_view.h"
#include "ui/goal_panel.h"
#include "ui/main_view.h"
#include "ui/start_view.h"
#include "ui/thumb_strip.h"
#include "ui/theme.h"
#include "ui/top_bar.h"
#include "ui/ui.h"

namespace {

using namespace brisora;

// The comma expression lets a call serve as an initialiser, so the variable is removed while this
// file's globals are set up, before a test body here runs. Nothing reads the constant, hence
// maybe_unused.
[[maybe_unused]] const bool NO_SESSION_BUS = (::unsetenv("DBUS_SESSION_BUS_ADDRESS"), true);

/// The application's look applied once, light, English.
class Views : public ::testing::Test {
protected:
    // Needs a live QApplication, because qApp is dereferenced. The scheme variable is set and
    // rechecked before the theme is applied, so the theme is built on the light scheme and not on
    // the desktop's own.
    void SetUp() override {
        // The flag is shared with the derived fixture as well, so the theme is applied once per
        // process however many tests run.
        static bool applied = false;
        ::setenv("BRISORA_COLOR_SCHEME", "light", 1);
        platform::recheck_colour_scheme();
        if (!applied) {
            theme::apply_theme(*qApp);
            applied = true;
        }
        // Set outside the guard on purpose: a language left behind by another test in the same
        // process would break the English texts compared below.
        i18n::set_language("en");
    }
};

class TopBarAssets : public Views {
protected:
    test::TempDir dir;
    // Initialised when the fixture is constructed, which is before SetUp replaces the folder.
    QString old = ui::ASSETS_DIR;
    void SetUp() override {
        Views::SetUp();
        ui::ASSETS_DIR = QString::fromStdString(dir.path().string());
    }
    // ASSETS_DIR is global. gtest calls TearDown after a failed ASSERT too, so the real folder
    // comes back in that case as well.
    void TearDown() override { ui::ASSETS_DIR = old; }

    // Finds the title by its text, since the bar has other labels when an icon is present. Gives
    // nullptr when no label matches, so the result needs a check before use.
    QLabel* title_of(ui::TopBar& bar) {
        for (QLabel* label : bar.findChildren<QLabel*>())
            if (label->text() == QStringLiteral("Brisora")) return label;
        return nullptr;
    }
};

TEST_F(TopBarAssets, WithoutAnIconTheTitleStandsAtTheLeftMargin) {
    // The file exists but does not decode as an image, which is a harder case than a missing file:
    // the bar must still come up with the title as its single label.
    test::write_file(dir / "icon.png", "not a picture");
    ui::TopBar bar;
    bar.resize(800, 50);
    bar.show();
    // Positions are only meaningful once the layout has run, so pending events are handled first.
    QApplication::processEvents();
    QLabel* title = title_of(bar);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->x(), 16);
    EXPECT_EQ(bar.findChildren<QLabel*>().size(), 1);
    EXPECT_EQ(bar.menu_btn->size(), QSize(40, 34));
    EXPECT_EQ(bar.menu_btn->toolTip(), QStringLiteral("Menu"));
    EXPECT_TRUE(bar.menu_btn->text().isEmpty());
    // The button's right edge keeps 12 pixels from the bar's: with a width of 40 it has to start
    // at x = 748.
    EXPECT_EQ(bar.menu_btn->x() + bar.menu_btn->width(), 800 - 12);
}

TEST_F(TopBarAssets, TheIconIsScaledTo26PixelsHigh) {
    QImage icon(300, 200, QImage::Format_RGB32);
    icon.fill(Qt::darkGreen);
    // The picture is written before the bar is constructed, so it is there when the bar looks for
    // it.
    ASSERT_TRUE(icon.save(QString::fromStdString((dir / "icon.png").string())));
    ui::TopBar bar;
    bar.show();
    QApplication::processEvents();
    QLabel* picture = nullptr;
    // The title label carries no pixmap, so a non-null one identifies the icon.
    for (QLabel* label : bar.findChildren<QLabel*>())
        if (!label->pixmap().isNull()) picture = label;
    ASSERT_NE(picture, nullptr);
    // The ratio is kept: 300 × 26 / 200 = 39. The device independent size is compared so that a
    // screen scale factor does not change the result.
    EXPECT_EQ(picture->pixmap().deviceIndependentSize(), QSizeF(39, 26));
    EXPECT_EQ(picture->x(), 16);
    EXPECT_GT(title_of(bar)->x(), picture->x() + 39);
}

TEST_F(Views, DragHighlightRestoresTheRestingStyleExactly) {
    ui::StartView view;
    // Taken before the first drag, so the last comparison shows that leaving a drag leaves no
    // trace in the style sheet.
    const QString resting = view.card->styleSheet();
    EXPECT_EQ(resting, QStringLiteral("QFrame#dropCard { border: 2px dashed palette(mid); border-radius: 16px; "
                                      "background: palette(base); }"));
    view.set_drag_over(true);
    EXPECT_NE(view.card->styleSheet(), resting);
    view.set_drag_over(false);
    EXPECT_EQ(view.card->styleSheet(), resting);
}

/// How many pixels of the top border row have exactly the colour.
int border_pixels(QWidget* card, const QColor& colour) {
    // grab() renders the widget into a pixmap itself, so the count does not depend on what the
    // screen shows.
    const QImage img = card->grab().toImage();
    int found = 0;
    // Leaving out 20 pixels at each end avoids the 16 pixel corner radius, and two rows cover the
    // 2 pixel border. A card 640 wide gives 600 columns, so at most 1200 hits.
    for (int x = 20; x < img.width() - 20; ++x)
        for (int y = 0; y < 2; ++y) found += img.pixelColor(x, y).rgb() == colour.rgb();
    return found;
}

TEST_F(Views, UnderADragTheCardBorderIsTheAccentGreen) {
    ui::StartView view;
    view.resize(1180, 760);
    view.show();
    QApplication::processEvents();
    EXPECT_EQ(border_pixels(view.card, ui::accent()), 0);
    view.set_drag_over(true);
    // A low bound, so the test does not depend on how much of the row the border fills.
    EXPECT_GT(border_pixels(view.card, ui::accent()), 20);
    EXPECT_LE(view.card->width(), 640);
    // Centred between the side stretches.
    const int left = view.card->x(), right = view.width() - view.card->x() - view.card->width();
    // A 640 wide card in the 1180 wide view leaves 540, so 270 on each side. The tolerance absorbs
    // rounding.
    EXPECT_NEAR(left, right, 2);
}

TEST_F(Views, PickButtonAsksToAdd) {
    ui::StartView view;
    QSignalSpy add(&view, &ui::StartView::addRequested);
    view.show();
    QTest::mouseClick(view.pick_btn, Qt::LeftButton);
    EXPECT_EQ(add.count(), 1);
    EXPECT_EQ(view.pick_btn->text(), QStringLiteral("Choose photos…"));
    EXPECT_EQ(view.pick_btn->property("class").toString(), QStringLiteral("primary"));
}

TEST_F(Views, MainViewStartsWithItsFixedSizesAndTheZoomButtonOff) {
    ui::MainView view;
    view.resize(1180, 760);
    view.show();
    QApplication::processEvents();
    EXPECT_EQ(view.add_btn->size(), QSize(60, 60));
    EXPECT_EQ(view.panel->width(), ui::PANEL_WIDTH);
    EXPECT_EQ(view.strip->height(), 82);
    // The view itself is shown, so a false here means that the button is hidden in its own right.
    EXPECT_FALSE(view.select_btn->isVisible());
    EXPECT_TRUE(view.info->text().isEmpty());
    EXPECT_TRUE(view.edit_btn->isVisible());
    EXPECT_TRUE(view.edit_btn->toolTip().isEmpty());
    // No photo: nothing to zoom, and the text names what a click would do on a fitted one.
    EXPECT_FALSE(view.zoom_btn->isEnabled());
    EXPECT_EQ(view.zoom_btn->text(), QStringLiteral("Zoom to 100%"));
    // The add button sits centred against the taller strip.
    EXPECT_NEAR(view.add_btn->geometry().center().y(), view.strip->geometry().center().y(), 1);
}

TEST_F(Views, SideFrameDrawsALineAlongItsLeftEdge) {
    ui::MainView view;
    view.resize(1180, 760);
    view.show();
    QApplication::processEvents();
    // The side frame is reached through the panel's parent. The name check stops the test if
    // another widget is ever put between them.
    QWidget* side = view.panel->parentWidget();
    ASSERT_EQ(side->objectName(), QStringLiteral("side"));
    const QImage img = view.grab().toImage();
    // The line is there, in a grey darker than the window's ground, and the panel beside it.
    const QColor line = img.pixelColor(side->x(), 300), ground = side->palette().color(QPalette::Window);
    EXPECT_LT(line.lightness(), ground.lightness() - 20) << line.name().toStdString();
    // The panel starts one pixel in, which leaves the first column free for the line.
    EXPECT_EQ(view.panel->x(), 1);
}

TEST_F(Views, ZoomButtonNamesWhatAClickWillDo) {
    ui::MainView view;
    view.resize(1180, 760);
    view.show();
    QApplication::processEvents();
    // Larger than the whole 1180 × 760 view, so fitting has to shrink it and zooming to 100% makes
    // a real difference.
    QImage photo(3000, 2000, QImage::Format_RGB32);
    photo.fill(Qt::gray);
    view.compare->set_photo({ui::DisplayLevel{1.0, photo}});
    ASSERT_TRUE(view.compare->is_fitted());
    EXPECT_TRUE(view.zoom_btn->isEnabled());
    EXPECT_EQ(view.zoom_btn->text(), QStringLiteral("Zoom to 100%"));
    QTest::mouseClick(view.zoom_btn, Qt::LeftButton);
    EXPECT_FALSE(view.compare->is_fitted());
    EXPECT_EQ(view.zoom_btn->text(), QStringLiteral("See it whole"));
    QTest::mouseClick(view.zoom_btn, Qt::LeftButton);
    EXPECT_TRUE(view.compare->is_fitted());
    EXPECT_EQ(view.zoom_btn->text(), QStringLiteral("Zoom to 100%"));
    view.compare->clear();
    EXPECT_FALSE(view.zoom_btn->isEnabled());
}

TEST_F(Views, EditStateSwitchesBetweenTrimAndCropWithoutSignals) {
    ui::MainView view;
    QSignalSpy edit(&view, &ui::MainView::editRequested);
    // Video alone selects the text, role and tip. The rows vary visibility and enabling separately
    // from it, so no flag can stand in for another.
    const struct {
        bool visible, video, enabled;
        const char *text, *role, *tip;
    } cases[] = {
        {true, true, false, "Trim…", "cut", "add.trim_tip"},
        {true, false, true, "Crop and rotate", "crop", "add.edit_tip"},
        {false, true, true, "Trim…", "cut", "add.trim_tip"},
    };
    // isVisible() is false for a child of a hidden parent, so without this the visible rows would
    // fail.
    view.show();
    for (const auto& c : cases) {
        view.set_edit_state(c.visible, c.video, c.enabled);
        EXPECT_EQ(view.edit_btn->isVisible(), c.visible);
        EXPECT_EQ(view.edit_btn->isEnabled(), c.enabled);
        EXPECT_EQ(view.edit_btn->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(view.edit_btn->property("iconRole").toString(), QString::fromLatin1(c.role));
        EXPECT_EQ(view.edit_btn->toolTip(), ui::tip(QString::fromStdString(i18n::tr(c.tip))));
    }
    EXPECT_EQ(edit.count(), 0);
}

TEST_F(Views, TheToolRowFoldsTheEditAndRemoveButtonsToKeepTheInfoLineReadable) {
    ui::MainView view;
    const QString line = QString::fromUtf8("\u2702 photo_03.jpg \u00b7 4000 \u00d7 3000");
    view.info->setText(line);
    // One layout pass can post further events, for example when a button folds, so several rounds
    // are run before widths are read.
    const auto width_to = [&](int width) {
        view.resize(width, 700);
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    };
    view.show();
    width_to(1800);
    // The unfolded widths are measured, not written down, because they depend on the font. They
    // also serve as the reference for the way back.
    const int edit = view.edit_btn->width(), remove = view.remove_btn->width();
    EXPECT_EQ(view.info->text(), line);
    // Narrow: the two buttons show their icons alone and the line stays whole; the words stay
    // the buttons' text.
    width_to(1000);
    EXPECT_LT(view.edit_btn->width(), edit / 2);
    EXPECT_LT(view.remove_btn->width(), remove / 2);
    EXPECT_EQ(view.info->text(), line);
    EXPECT_EQ(view.edit_btn->text(), QString::fromStdString(i18n::tr("add.edit")));
    EXPECT_EQ(view.remove_btn->text(), QString::fromStdString(i18n::tr("s.tool.remove")));
    // Wide again: the words come back.
    width_to(1800);
    EXPECT_EQ(view.edit_btn->width(), edit);
    EXPECT_EQ(view.remove_btn->width(), remove);
}

TEST_F(Views, MainViewButtonsAskTheWindow) {
    ui::MainView view;
    view.show();
    // The button starts hidden and is shown by hand so that it can take a click like the others.
    view.select_btn->show();
    QSignalSpy add(&view, &ui::MainView::addRequested), edit(&view, &ui::MainView::editRequested),
        remove(&view, &ui::MainView::removeRequested), all(&view, &ui::MainView::selectAllRequested);
    for (QPushButton* b : {view.add_btn, view.edit_btn, view.remove_btn, view.select_btn})
        QTest::mouseClick(b, Qt::LeftButton);
    // With add and all pinned to one each below, this total leaves two signals for edit and remove
    // together.
    EXPECT_EQ(add.count() + edit.count() + remove.count() + all.count(), 4);
    EXPECT_EQ(add.count(), 1);
    EXPECT_EQ(all.count(), 1);
}

}  // namespace
