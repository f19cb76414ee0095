// Tests of the window's frame widgets: the top bar, the start view and the main view.
#include <cstdlib>

// Qt
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

// ours
#include "foundation/i18n.h"
#include "platform/colour_scheme.h"
#include "support/test_util.h"
#include "ui/start_view.h"
#include "ui/theme.h"
#include "ui/top_bar.h"
#include "ui/ui.h"

namespace {

using namespace brisora;

[[maybe_unused]] const bool NO_SESSION_BUS = (::unsetenv("DBUS_SESSION_BUS_ADDRESS"), true);

/// The application's look applied once, light, English.
class Views : public ::testing::Test {
protected:
    void SetUp() override {
        static bool applied = false;
        ::setenv("BRISORA_COLOR_SCHEME", "light", 1);
        platform::recheck_colour_scheme();
        if (!applied) {
            theme::apply_theme(*qApp);
            applied = true;
        }
        i18n::set_language("en");
    }
};

class TopBarAssets : public Views {
protected:
    test::TempDir dir;
    QString old = ui::ASSETS_DIR;
    void SetUp() override {
        Views::SetUp();
        ui::ASSETS_DIR = QString::fromStdString(dir.path().string());
    }
    void TearDown() override { ui::ASSETS_DIR = old; }

    QLabel* title_of(ui::TopBar& bar) {
        for (QLabel* label : bar.findChildren<QLabel*>())
            if (label->text() == QStringLiteral("Brisora")) return label;
        return nullptr;
    }
};

TEST_F(TopBarAssets, WithoutAnIconTheTitleStandsAtTheLeftMargin) {
    test::write_file(dir / "icon.png", "not a picture");
    ui::TopBar bar;
    bar.resize(800, 50);
    bar.show();
    QApplication::processEvents();
    QLabel* title = title_of(bar);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->x(), 16);
    EXPECT_EQ(bar.findChildren<QLabel*>().size(), 1);
    EXPECT_EQ(bar.menu_btn->size(), QSize(40, 34));
    EXPECT_EQ(bar.menu_btn->toolTip(), QStringLiteral("Menu"));
    EXPECT_TRUE(bar.menu_btn->text().isEmpty());
    EXPECT_EQ(bar.menu_btn->x() + bar.menu_btn->width(), 800 - 12);
}

TEST_F(TopBarAssets, TheIconIsScaledTo26PixelsHigh) {
    QImage icon(300, 200, QImage::Format_RGB32);
    icon.fill(Qt::darkGreen);
    ASSERT_TRUE(icon.save(QString::fromStdString((dir / "icon.png").string())));
    ui::TopBar bar;
    bar.show();
    QApplication::processEvents();
    QLabel* picture = nullptr;
    for (QLabel* label : bar.findChildren<QLabel*>())
        if (!label->pixmap().isNull()) picture = label;
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->pixmap().deviceIndependentSize(), QSizeF(39, 26));
    EXPECT_EQ(picture->x(), 16);
    EXPECT_GT(title_of(bar)->x(), picture->x() + 39);
}

TEST_F(Views, DragHighlightRestoresTheRestingStyleExactly) {
    ui::StartView view;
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
    const QImage img = card->grab().toImage();
    int found = 0;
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
    EXPECT_GT(border_pixels(view.card, ui::accent()), 20);
    EXPECT_LE(view.card->width(), 640);
    // Centred between the side stretches.
    const int left = view.card->x(), right = view.width() - view.card->x() - view.card->width();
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

}  // namespace
