// Tests of the look: palettes, stylesheet, fonts, role icons, colours and the small widgets.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

// Qt
#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

// ours
#include "engine/core.h"
#include "platform/colour_scheme.h"
#include "support/test_util.h"
#include "ui/theme.h"

namespace {

using namespace brisora;
namespace fs = std::filesystem;

// No desktop's preference may leak in: the tests decide the scheme through the environment.
[[maybe_unused]] const bool NO_SESSION_BUS = (::unsetenv("DBUS_SESSION_BUS_ADDRESS"), true);

// A null look removes the preference altogether, which the tests use to reach the Unknown scheme.
void set_scheme(const char* look) { test::set_colour_scheme(look); }

/// apply_theme is a once-per-process call; every test shares that one application.
class Theme : public ::testing::Test {
protected:
    void SetUp() override {
        static bool applied = false;
        // Set before the single apply_theme call, so the application starts out light whichever
        // test runs first.
        set_scheme("light");
        if (!applied) {
            theme::apply_theme(*qApp);
            applied = true;
        }
    }
    // Runs after a failed ASSERT too, so a test that stopped in the dark look does not pass it on
    // to the next one.
    void TearDown() override { set_scheme("light"); }
};

QColor pixel(const QImage& img, int x, int y) { return img.pixelColor(x, y); }

QImage grab(QWidget* w) { return w->grab().toImage(); }

// Compares channel by channel and ignores alpha, so callers that care about transparency check it
// themselves.
bool close_to(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// ---- palettes and stylesheet --------------------------------------------------

struct RoleRow {
    QPalette::ColorRole role;
    const char* light;
    const char* dark;
};

// One row holds for the active, inactive and disabled groups alike. The accent role exists from Qt
// 6.6 on, hence the condition, and it repeats the highlight colours.
const RoleRow PALETTE_TABLE[] = {
    {QPalette::Window, "#F1F4F8", "#1E1F22"},        {QPalette::WindowText, "#0F172A", "#F2F3F5"},
    {QPalette::Base, "#FFFFFF", "#26272B"},          {QPalette::AlternateBase, "#F3F6F9", "#2B2C30"},
    {QPalette::Text, "#0F172A", "#F2F3F5"},          {QPalette::Button, "#F3F6F9", "#2B2C30"},
    {QPalette::ButtonText, "#0F172A", "#F2F3F5"},    {QPalette::Mid, "#C6CDD6", "#474A50"},
    {QPalette::Dark, "#AEB6C2", "#5A5D64"},          {QPalette::Highlight, "#166534", "#15803D"},
    {QPalette::HighlightedText, "#FFFFFF", "#FFFFFF"},
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
    {QPalette::Accent, "#166534", "#15803D"},
#endif
    {QPalette::PlaceholderText, "#C6CDD6", "#474A50"},
};

// The streamed text names role, group and look, because a bare colour mismatch from these nested
// loops would not tell which entry failed.
void expect_palette(const QPalette& pal, bool dark) {
    for (const RoleRow& row : PALETTE_TABLE)
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            EXPECT_EQ(pal.color(group, row.role), QColor(dark ? row.dark : row.light))
                << "role " << int(row.role) << " group " << int(group) << (dark ? " dark" : " light");
}

TEST_F(Theme, PalettesMatchTheTablesInEveryGroup) {
    expect_palette(theme::_build_palette(false), false);
    expect_palette(theme::_build_palette(true), true);
    // Roles outside the table keep the palette the build started from.
    const QPalette start;
    // A default-constructed QPalette serves as the reference: a role the build does not set must
    // still equal it, even in the dark look.
    const QPalette built = theme::_build_palette(true);
    for (const auto role : {QPalette::Link, QPalette::ToolTipBase, QPalette::BrightText, QPalette::Shadow})
        EXPECT_EQ(built.color(role), start.color(role));
    EXPECT_EQ(QString(theme::ACCENT_LIGHT), "#166534");
    EXPECT_EQ(QString(theme::ACCENT_DARK), "#15803D");
}

TEST_F(Theme, AppliedThemeUsesFusionAndTheSchemeInForce) {
    // The sheet wraps the style in a proxy; without it the base style shows.
    qApp->setStyleSheet(QString());
    EXPECT_EQ(QApplication::style()->name().toLower(), "fusion");
    // The sheet goes back on before anything else is checked, since the application is shared and
    // later tests read its sheet.
    qApp->setStyleSheet(theme::_stylesheet());
    EXPECT_FALSE(theme::is_dark());
    expect_palette(QApplication::palette(), false);
    // No preference at all (no variable, no session bus) is the light look.
    set_scheme(nullptr);
    EXPECT_EQ(platform::colour_scheme(), platform::ColourScheme::Unknown);
    EXPECT_FALSE(theme::is_dark());
    expect_palette(QApplication::palette(), false);
}

TEST_F(Theme, SchemeChangeSwapsOnlyThePalette) {
    // A marker the theme does not know: setting the sheet again would drop it.
    const QString marked = theme::_stylesheet() + "\n/* marker */";
    qApp->setStyleSheet(marked);
    QWidget w;
    QPushButton button("Go", &w);
    w.resize(200, 100);
    button.setGeometry(10, 10, 120, 40);
    w.show();
    // The point lies in the button's own coordinates, left of the centred text, so it samples the
    // face and not a letter.
    EXPECT_EQ(pixel(grab(&button), 14, 20), QColor("#F3F6F9"));
    set_scheme("dark");
    EXPECT_TRUE(theme::is_dark());
    expect_palette(QApplication::palette(), true);
    // Lets the palette change reach the widgets before their colours are read.
    QApplication::processEvents();
    EXPECT_EQ(w.palette().color(QPalette::Window), QColor("#1E1F22"));
    // A button styled through the sheet takes the new palette too.
    EXPECT_EQ(pixel(grab(&button), 14, 20), QColor("#2B2C30"));
    // The marker is still there, so the dark look came from the palette alone. Setting the sheet
    // again would cost a restyle of every widget and drop this text.
    EXPECT_EQ(qApp->styleSheet(), marked);
    set_scheme("light");
    expect_palette(QApplication::palette(), false);
    EXPECT_EQ(qApp->styleSheet(), marked);
    // Takes the marker off again; StylesheetNamesOnlyRolesThisQtKnows compares the application's
    // sheet with the plain one.
    qApp->setStyleSheet(theme::_stylesheet());
}

TEST_F(Theme, StylesheetNamesOnlyRolesThisQtKnows) {
    // Read from the application rather than built anew, so the comparison also notices a test that
    // left a changed sheet behind.
    const QString sheet = qApp->styleSheet();
    EXPECT_EQ(sheet, theme::_stylesheet());
#if QT_VERSION < QT_VERSION_CHECK(6, 6, 0)
    // Before Qt 6.6 there is no accent role for a sheet to name, so the highlight role has to
    // stand in for it.
    EXPECT_FALSE(sheet.contains("palette(accent)"));
    EXPECT_TRUE(sheet.contains("palette(highlight)"));
#endif
    // The look's 26 rules and the one that keeps spin boxes' step buttons out of the rounded frame.
    EXPECT_EQ(sheet.count('{'), 27);
    EXPECT_TRUE(sheet.contains("QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { width: 0;"));
    EXPECT_TRUE(sheet.startsWith("QWidget { font-size: 13px; font-family: 'Geist', 'Inter', 'Segoe UI', sans-serif; }"));
}

/// A button in some state and the colour its face must show beside the text.
struct FaceCase {
    const char* name;
    // Runs on a new button before it is resized and shown, so the state is in place for the first
    // paint.
    std::function<void(QPushButton&)> setup;
    // A role rather than a fixed colour, so one row serves both looks: it is looked up in the
    // palette in force when the button is drawn.
    QPalette::ColorRole face;
};

TEST_F(Theme, ButtonFacesShowTheirPaletteColours) {
    const FaceCase cases[] = {
        {"plain", [](QPushButton&) {}, QPalette::Button},
        {"checked chip", [](QPushButton& b) { b.setCheckable(true); b.setChecked(true); }, QPalette::Highlight},
        {"primary", [](QPushButton& b) { theme::make_primary(&b); }, QPalette::Highlight},
        {"pressed primary", [](QPushButton& b) { theme::make_primary(&b); b.setDown(true); }, QPalette::Dark},
        {"disabled primary", [](QPushButton& b) { theme::make_primary(&b); b.setEnabled(false); }, QPalette::Mid},
    };
    for (const char* look : {"light", "dark"}) {
        set_scheme(look);
        for (const FaceCase& c : cases) {
            // A new button for each case, because checked, pressed and primary states would
            // otherwise pile up from one row to the next.
            QPushButton b("Go");
            c.setup(b);
            b.resize(120, 40);
            b.show();
            const QImage img = grab(&b);
            // Left of the text, clear of the rounded corners.
            const QColor face = pixel(img, 14, 20);
            EXPECT_EQ(face, QApplication::palette().color(c.face)) << c.name << " " << look;
        }
    }
}

// ---- fonts --------------------------------------------------------------------

TEST(Fonts, OnlyTtfAndOtfFilesAreRegistered) {
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const fs::path mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    if (!fs::exists(dejavu) || !fs::exists(mono)) GTEST_SKIP() << "DejaVu fonts not installed";
    test::TempDir dir;
    // The upper-case ending must be accepted too. It also fixes the order expected below: B.TTF
    // sorts before a.otf because capitals come first when case counts.
    fs::copy_file(dejavu, dir / "B.TTF");
    // TrueType data under an .otf name: files are picked by their ending, not by their content.
    fs::copy_file(dejavu, dir / "a.otf");
    // Holds a different family on purpose. If .ttc files were registered, "DejaVu Sans Mono" would
    // turn up in the set below.
    fs::copy_file(mono, dir / "c.ttc");
    test::write_file(dir / "readme.txt", "not a font");
    const QString folder = QString::fromStdString(dir.path().string());
    EXPECT_EQ(theme::_font_files(folder), QStringList({folder + "/B.TTF", folder + "/a.otf"}));
    const QSet<QString> families = theme::_load_fonts_from(folder);
    // Two files of the same family give one entry, since the result is a set.
    EXPECT_EQ(families, QSet<QString>{"DejaVu Sans"});
}

TEST(Fonts, MissingOrBrokenFontsGiveNothing) {
    test::TempDir dir;
    // A folder that does not exist gives an empty set, not an exception.
    EXPECT_TRUE(theme::_load_fonts_from(QString::fromStdString((dir / "absent").string())).isEmpty());
    // Both names pass the filter on endings, so these two files reach the font loader and must be
    // turned down there.
    test::write_file(dir / "broken.ttf", "this is no font");
    test::write_file(dir / "empty.otf", "");
    EXPECT_TRUE(theme::_load_fonts_from(QString::fromStdString(dir.path().string())).isEmpty());
}

TEST(Fonts, BundledFolderIsBesideTheProgram) {
    EXPECT_EQ(fs::path(theme::_fonts_dir().toStdString()), program_dir() / "assets" / "fonts");
    EXPECT_EQ(fs::path(theme::_icons_dir().toStdString()), program_dir() / "assets" / "icons");
}

// ---- role icons, flags and colours ----------------------------------------------

/// The colour of the glyph's opaque pixels and whether it has any.
std::optional<QColor> glyph_colour(const QIcon& icon) {
    // The format is converted so that qAlpha reads plain, not premultiplied, values.
    // Half-transparent edge pixels are passed over in the search, as antialiasing could shift
    // their colour.
    const QImage img = icon.pixmap(64, 64).toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) == 255) return img.pixelColor(x, y);
    // Also the result for a null icon: its image has no rows, so the loop never runs.
    return std::nullopt;
}

TEST_F(Theme, EveryGlyphRoleHasATintedGlyph) {
    for (const QString& role : theme::_roles()) {
        // These two have no tinted file to test: the style supplies the arrow for "back", and the
        // globe for "language" is drawn in code. FallbacksWithoutGlyphs covers both.
        if (role == "back" || role == "language") continue;
        const std::optional<QIcon> glyph = theme::_svg_icon(role);
        ASSERT_TRUE(glyph.has_value()) << role.toStdString();
        const auto colour = glyph_colour(*glyph);
        ASSERT_TRUE(colour.has_value()) << role.toStdString();
        // This is the light look's ButtonText, so the glyph was recoloured for the palette.
        EXPECT_EQ(colour->name(), QColor("#0F172A").name()) << role.toStdString();
    }
    // Shared glyphs give the same picture.
    EXPECT_EQ(theme::icon("start").pixmap(64).toImage(), theme::icon("next").pixmap(64).toImage());
    // Pixels are compared, not cache keys, so two roles may hold separate icon objects as long as
    // they look the same.
    EXPECT_EQ(theme::icon("cancel").pixmap(64).toImage(), theme::icon("close").pixmap(64).toImage());
}

TEST_F(Theme, IconsAreCachedPerLook) {
    const QIcon light = theme::icon("stop");
    // Equal cache keys mean the same icon data was handed out again, not an equal picture drawn a
    // second time.
    EXPECT_EQ(theme::icon("stop").cacheKey(), light.cacheKey());
    set_scheme("dark");
    const QIcon dark = theme::icon("stop");
    EXPECT_NE(dark.cacheKey(), light.cacheKey());
    EXPECT_EQ(glyph_colour(dark)->name(), QColor("#F2F3F5").name());
    set_scheme("light");
    // The dark icon must not have pushed out the light one: after switching there and back, the
    // first icon returns.
    EXPECT_EQ(theme::icon("stop").cacheKey(), light.cacheKey());
    EXPECT_EQ(glyph_colour(light)->name(), QColor("#0F172A").name());
}

TEST_F(Theme, FallbacksWithoutGlyphs) {
    // "back" has no glyph: the style's arrow, whatever the icons folder holds.
    const QImage back = theme::icon("back").pixmap(32).toImage();
    EXPECT_EQ(back, QApplication::style()->standardIcon(QStyle::SP_ArrowBack).pixmap(32).toImage());
    // "language" is the drawn globe, in ButtonText.
    const QIcon globe = theme::icon("language");
    ASSERT_FALSE(globe.isNull());
    EXPECT_EQ(glyph_colour(globe)->name(), QColor("#0F172A").name());
    // Unknown roles are null, and stay so.
    EXPECT_TRUE(theme::icon("no-such-role").isNull());
    // Asked twice because the second answer may come from the cache, and a remembered miss must
    // still be a null icon.
    EXPECT_TRUE(theme::icon("no-such-role").isNull());

    // A folder without the files: glyph roles give nothing, so "crop" has no icon at all.
    test::TempDir empty;
    // The icons folder is a setting shared by the whole process, so the real one is kept here and
    // put back at the end of the test.
    const QString real = theme::_icons_dir();
    theme::_set_icons_dir(QString::fromStdString(empty.path().string()));
    EXPECT_FALSE(theme::_svg_icon("crop").has_value());
    EXPECT_FALSE(theme::_svg_icon("stop").has_value());
    // Now the file exists but cannot be parsed, which must count as no glyph, just like a missing
    // file.
    test::write_file(empty / "stop.svg", "<svg not really");
    EXPECT_FALSE(theme::_svg_icon("stop").has_value());
    theme::_set_icons_dir(real);
}

TEST_F(Theme, GlobeGeometry) {
    const QIcon globe = theme::_globe_icon();
    // A 16-unit icon at a device ratio of 3 gives 48 pixels a side, so a drawing coordinate times
    // 3 is the pixel to look at.
    const QPixmap pm = globe.pixmap(QSize(16, 16), 3.0);
    const QImage img = pm.toImage();
    ASSERT_EQ(img.size(), QSize(48, 48));
    // The circle's left rim at x 1.5 (4.5 device pixels), the centre line at x 8 (24).
    EXPECT_GT(qAlpha(img.pixel(4, 24)), 100);
    // Row 10 is well above the middle, so this hits the vertical line away from where a line
    // across the centre would run.
    EXPECT_GT(qAlpha(img.pixel(24, 10)), 100);
    // The corners lie outside the circle and must stay transparent, so the globe has no background
    // of its own.
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
    EXPECT_EQ(qAlpha(img.pixel(47, 47)), 0);
}

TEST_F(Theme, WithIconAndMakePrimary) {
    QPushButton stop;
    theme::with_icon(&stop, "stop");
    // with_icon records the role on the button. That lets a later make_primary know which glyph to
    // draw again in the colour for a highlighted face.
    EXPECT_EQ(stop.property("iconRole").toString(), "stop");
    EXPECT_EQ(stop.icon().cacheKey(), theme::icon("stop").cacheKey());
    // The button comes back as the result, so the call can be nested in code that builds a layout.
    EXPECT_EQ(theme::make_primary(&stop), &stop);
    EXPECT_EQ(stop.property("class").toString(), "primary");
    EXPECT_EQ(glyph_colour(stop.icon())->name(), "#ffffff");

    QPushButton plain;
    // Without a recorded role there is nothing to recolour: the class is set and the icon stays
    // null.
    theme::make_primary(&plain);
    EXPECT_EQ(plain.property("class").toString(), "primary");
    EXPECT_TRUE(plain.icon().isNull());

    QPushButton lang;
    theme::with_icon(&lang, "language");
    const qint64 before = lang.icon().cacheKey();
    theme::make_primary(&lang);
    // The globe is no tinted glyph, so make_primary has no white version to swap in and leaves the
    // icon alone.
    EXPECT_EQ(lang.icon().cacheKey(), before);
}

TEST_F(Theme, Flags) {
    // An unknown language code gives a null icon instead of throwing, unlike the unknown levels in
    // StatusColoursFollowTheLook.
    EXPECT_TRUE(theme::flag_icon("pt").isNull());
    const QIcon de = theme::flag_icon("de");
    EXPECT_EQ(theme::flag_icon("de").cacheKey(), de.cacheKey());
    const QImage img = de.pixmap(48, 48).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(img.size(), QSize(48, 48));
    // The flag is wider than it is high and sits centred in a square icon, so the rows near the
    // top and bottom edges stay transparent.
    for (int y : {0, 6, 41, 47}) EXPECT_EQ(qAlpha(img.pixel(24, y)), 0) << y;
    // Every row of the flag's own height is covered: the bands leave no seam (edges antialiased).
    for (int y = 9; y <= 38; ++y) EXPECT_GE(qAlpha(img.pixel(24, y)), 240) << y;
    // Rows 12, 24 and 35 fall in the top, middle and bottom bands. The wide tolerance allows for
    // scaling and smoothing.
    EXPECT_TRUE(close_to(img.pixelColor(24, 12), QColor("#000000"), 30));
    EXPECT_TRUE(close_to(img.pixelColor(24, 24), QColor("#DD0000"), 30));
    EXPECT_TRUE(close_to(img.pixelColor(24, 35), QColor("#FFCE00"), 30));
    for (const char* code : {"en", "it", "fr", "es"}) EXPECT_FALSE(theme::flag_icon(code).isNull()) << code;
}

TEST_F(Theme, StatusColoursFollowTheLook) {
    struct Row {
        const char* look;
        const char* warning;
        const char* accent;
        // Both halves of what status_colors returns. The second is the strong colour that badges
        // use as well: BadgeShape finds the dark error value #FF99A4 as the badge's background.
        std::pair<QString, QString> error;
    };
    const Row rows[] = {
        {"light", "#9D5D00", theme::ACCENT_LIGHT, {"#FDE7E9", "#C42B1C"}},
        {"dark", "#FFD972", theme::ACCENT_DARK, {"#442726", "#FF99A4"}},
    };
    for (const Row& r : rows) {
        set_scheme(r.look);
        EXPECT_EQ(theme::warning_color(), r.warning);
        // The warning colour can be had in three ways, and all three must agree in both looks.
        EXPECT_EQ(theme::badge_color("warning"), r.warning);
        EXPECT_EQ(theme::status_colors("warning").second, r.warning);
        EXPECT_EQ(theme::badge_color("accent"), r.accent);
        EXPECT_EQ(theme::status_colors("error"), r.error);
    }
    // An unknown level throws rather than falling back to some colour, so a misspelt name shows up
    // at once.
    EXPECT_THROW(theme::badge_color("danger"), ValueError);
    EXPECT_THROW(theme::status_colors("info"), ValueError);
}

// ---- WrapLabel ------------------------------------------------------------------

const char* const LONG_TEXT =
    "The photos and videos you add are never changed: each result is written as a new file beside them.";

TEST_F(Theme, WrapLabelMinimumFollowsItsWidth) {
    theme::WrapLabel label;
    label.setMinimumHeight(7);
    // At width 0 no line breaks can be worked out, so the minimum of 7 set by hand has to survive
    // the new text.
    label.resize(0, 20);
    label.setText(LONG_TEXT);  // no width yet: nothing to fit
    EXPECT_EQ(label.minimumHeight(), 7);

    label.show();
    label.resize(400, 40);
    const int wide = label.minimumHeight();
    const int line = label.fontMetrics().height();
    EXPECT_GT(wide, 7);
    label.resize(200, 40);
    // Half the width needs at least one more line of text, and the minimum height has to grow by
    // that much.
    EXPECT_GE(label.minimumHeight(), wide + line);
    label.resize(400, 40);
    // The minimum must shrink again as well. If it only ever grew, a window once made narrow would
    // keep the gap for good.
    EXPECT_EQ(label.minimumHeight(), wide);

    // A longer text on a shown label grows at once, before any resize.
    label.setText(QString(LONG_TEXT) + " " + LONG_TEXT);
    EXPECT_GT(label.minimumHeight(), wide);
}

TEST_F(Theme, WrapLabelCountsTheLinesOfMarkup) {
    // Short enough for one line at this width, but the break forces a second.
    theme::WrapLabel label("<b>Sharper</b><br>Blurred or grainy photos");
    label.show();
    label.resize(400, 40);
    const int line = label.fontMetrics().height();
    EXPECT_GE(label.minimumHeight(), 2 * line);
    // Less than three lines plus a little slack: counting the tags as visible text, or reserving a
    // spare line, would go over this.
    EXPECT_LT(label.minimumHeight(), 3 * line + 4);
    // The minimum has to be the exact height for the current width, not merely something large
    // enough.
    EXPECT_EQ(label.minimumHeight(), label.heightForWidth(400));
}

TEST_F(Theme, WrapLabelInALayoutStopsOverlap) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Created without a parent. Adding it to the layout hands it to the window, which deletes it.
    auto* label = new theme::WrapLabel(LONG_TEXT);
    layout->addWidget(label);
    layout->addWidget(new QPushButton("Below"));
    window.resize(600, 100);
    window.show();
    // Layouts are carried out through events, so the label has its real width only after the loop
    // has turned.
    QApplication::processEvents();
    const int wide = label->minimumHeight();
    window.resize(300, 100);
    QApplication::processEvents();
    EXPECT_GT(label->minimumHeight(), wide);
    // The raised minimum has to reach the window through the layout. Otherwise the window could be
    // made so low that the button covers the text.
    EXPECT_GE(window.minimumSizeHint().height(), label->minimumHeight());
}

// ---- Badge ----------------------------------------------------------------------

TEST_F(Theme, BadgeShape) {
    theme::Badge badge("GPU", "success");
    QFont big = badge.font();
    // Text of 30 pixels would not fit in 22, so this shows that the height is fixed and does not
    // follow the font.
    big.setPixelSize(30);
    badge.setFont(big);
    EXPECT_EQ(badge.height(), 22);
    EXPECT_EQ(badge.minimumHeight(), 22);
    EXPECT_EQ(badge.maximumHeight(), 22);
    EXPECT_TRUE(badge.styleSheet().contains("background: #0F7B0F;"));
    // Half of the fixed height of 22, which makes the two ends semicircles. Changing the height
    // means changing this too.
    EXPECT_TRUE(badge.styleSheet().contains("border-radius: 11px"));
    badge.setFont(QFont());
    // The style sheet may alter the font, so it has to be applied before the text is measured.
    badge.ensurePolished();
    const int text_w = badge.fontMetrics().horizontalAdvance("GPU");
    // The text plus 10 pixels of room on each side.
    EXPECT_EQ(badge.sizeHint().width(), text_w + 20);
    set_scheme("dark");
    // The sheet holds literal colours, so it is set_level that picks up the dark look here.
    badge.set_level("error");
    EXPECT_TRUE(badge.styleSheet().contains("background: #FF99A4;"));
    EXPECT_THROW(theme::Badge("x", "nope"), ValueError);
}

// ---- Toast ----------------------------------------------------------------------

TEST_F(Theme, ToastGeometry) {
    struct Row {
        int parent_w;
        int width;
        int x;
    };
    // The width is the parent's less 48, kept between 0 and 420, and x is half of what remains.
    // For 1001 that is (1001 - 420) / 2 = 290 after rounding down; for 30 the width would be
    // negative, so it becomes 0 and x is 15.
    for (const Row r : {Row{1000, 420, 290}, Row{300, 252, 24}, Row{1001, 420, 290}, Row{30, 0, 15}}) {
        QWidget parent;
        parent.resize(r.parent_w, 400);
        theme::Toast* t = theme::show_toast(&parent, "Saved", "All done");
        EXPECT_EQ(t->width(), r.width) << r.parent_w;
        EXPECT_EQ(t->pos(), QPoint(r.x, 16)) << r.parent_w;
        EXPECT_EQ(t->parentWidget(), &parent);
        EXPECT_FALSE(t->isWindow());
        // The height fits the text at the width given, not at some other.
        if (r.width > 0) {
            // Wrapped text gets higher as it gets narrower. A height taken before the final width
            // was known would cut off lines or leave a gap.
            EXPECT_EQ(t->height(), t->layout()->totalHeightForWidth(t->width()));
        }
    }
}

TEST_F(Theme, ToastTextIsEscaped) {
    QWidget parent;
    parent.resize(800, 300);
    theme::Toast* bare = theme::show_toast(&parent, "Stopped.");
    auto* label = bare->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    // With no body text the separator is left out too, so nothing trails the bold title.
    EXPECT_EQ(label->text(), "<b>Stopped.</b>");
    EXPECT_TRUE(bare->styleSheet().contains("#DFF6DD"));  // the default level is "success"

    theme::Toast* hostile = theme::show_toast(&parent, "<img src=x>", "a & b <i>c</i>", "error");
    label = hostile->findChild<QLabel*>();
    // Title and body are escaped one by one and then put into the toast's own markup. Since the
    // label shows rich text, an unescaped "<" in a file name would be taken for a tag.
    EXPECT_EQ(label->text(), "<b>&lt;img src=x&gt;</b> &nbsp; a &amp; b &lt;i&gt;c&lt;/i&gt;");
    EXPECT_EQ(label->textFormat(), Qt::RichText);
    // "accent" is a level badge_color accepts but a toast does not, so the two lists of levels are
    // not interchangeable.
    EXPECT_THROW(theme::show_toast(&parent, "x", "", "accent"), ValueError);
    EXPECT_THROW(theme::show_toast(nullptr, "x"), ValueError);
}

TEST_F(Theme, ToastsStackAndGoAfterTheirDuration) {
    QWidget parent;
    parent.resize(800, 300);
    parent.show();
    // A QPointer turns null when its object is deleted, which lets the test watch the toast remove
    // itself without touching freed memory.
    QPointer<theme::Toast> first = theme::show_toast(&parent, "First", "", "success", 60);
    QPointer<theme::Toast> second = theme::show_toast(&parent, "Second", "", "warning", 200);
    // Toasts do not queue up below one another: the newer one takes the same place and covers the
    // older.
    EXPECT_EQ(first->pos(), second->pos());
    // childAt returns the topmost widget at a point, so the two checks together show that the
    // second toast lies on top, inside the parent's window.
    EXPECT_EQ(parent.childAt(second->geometry().center())->window(), parent.window());
    EXPECT_TRUE(second->isAncestorOf(parent.childAt(second->geometry().center())) ||
                parent.childAt(second->geometry().center()) == second);
    EXPECT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, 2000));
    // The durations are 60 and 200 ms, so the first toast's end must not take the second with it.
    EXPECT_FALSE(second.isNull());
    EXPECT_TRUE(QTest::qWaitFor([&] { return second.isNull(); }, 2000));
}

TEST_F(Theme, ToastDiesWithItsParent) {
    auto parent = std::make_unique<QWidget>();
    parent->resize(500, 200);
    QPointer<theme::Toast> t = theme::show_toast(parent.get(), "Gone", "", "success", 30);
    // The toast is a child of the widget and is deleted with it at once, before its 30 ms are up.
    parent.reset();
    EXPECT_TRUE(t.isNull());
    QTest::qWait(60);  // the timer was bound to the toast: nothing fires on a dead object
}

// ---- Switch ---------------------------------------------------------------------

TEST_F(Theme, SwitchSizes) {
    theme::Switch empty;
    // Without text there is nothing to wrap, so the height stays at 22 for widths both below and
    // above the natural 46.
    for (int w : {10, 46, 300}) EXPECT_EQ(empty.heightForWidth(w), 22) << w;
    EXPECT_EQ(empty.sizeHint(), QSize(46, 22));
    EXPECT_TRUE(empty.hasHeightForWidth());

    theme::Switch wordy("Use the graphics card when it passes its self-test at start-up");
    const int one_line = wordy.heightForWidth(2000);
    EXPECT_EQ(one_line, 22);
    const int narrow = wordy.heightForWidth(120);
    // With 44 of the 120 pixels set aside beside the text, about 76 remain for it, too few for
    // this sentence in two lines.
    EXPECT_GE(narrow, 3 * wordy.fontMetrics().height() + 4);
    EXPECT_LE(wordy.minimumSizeHint().width(), wordy.sizeHint().width());
    // The smallest width leaves room for eight wide letters rather than the whole text, so a long
    // label can wrap instead of forcing the window wider.
    EXPECT_EQ(wordy.minimumSizeHint().width(), 44 + wordy.fontMetrics().horizontalAdvance("MMMMMMMM"));
}

TEST_F(Theme, SwitchKnobTurnsBackWithinASlide) {
    theme::Switch sw("Smooth motion");
    sw.show();
    // The slide needs a visible switch: a hidden one jumps straight to its end, as the next test
    // shows.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sw));
    QSignalSpy toggled(&sw, &QCheckBox::toggled);
    sw.setChecked(true);
    EXPECT_LT(sw._knob_pos(), 1.0);  // sliding, not jumped
    (void)QTest::qWaitFor([&] { return sw._knob_pos() > 0.2; }, 1000);
    const double mid = sw._knob_pos();
    EXPECT_GT(mid, 0.0);
    // On a slow machine the knob may already have arrived, and then there is no halfway turn to
    // test. Skipping avoids a false failure.
    if (mid >= 1.0) GTEST_SKIP() << "the event loop stalled past the whole slide";
    QElapsedTimer clock;
    clock.start();
    sw.setChecked(false);
    EXPECT_EQ(toggled.count(), 2);
    // Read before the event loop runs again, so any difference would be a jump caused by the
    // reversal itself.
    EXPECT_DOUBLE_EQ(sw._knob_pos(), mid);  // turns back from where it stood
    QTest::qWait(60);
    const double later = sw._knob_pos();
    EXPECT_LT(later, mid);
    // The way back takes the full 120 ms again.
    if (clock.elapsed() < 100) {
        EXPECT_GT(later, 0.0);
    }
    // The exact comparison is meant: the slide has to finish on 0.0, not merely close to it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return sw._knob_pos() == 0.0; }, 2000));
    // 10 ms less than the full slide, as leeway for timer rounding. A way back shortened in
    // proportion to the distance left would end too early.
    EXPECT_GE(clock.elapsed(), 110);
    EXPECT_FALSE(sw.isChecked());
}

TEST_F(Theme, SwitchSetWithoutSignalsOrHiddenShowsAtOnce) {
    theme::Switch shown("A");
    shown.show();
    QSignalSpy toggled(&shown, &QCheckBox::toggled);
    {
        // With signals blocked, toggled never fires, so a knob moved by that signal alone would
        // stay at the off end while the box is checked.
        const QSignalBlocker block(&shown);
        shown.setChecked(true);
    }
    EXPECT_EQ(toggled.count(), 0);
    EXPECT_EQ(shown._knob_pos(), 1.0);

    theme::Switch hidden("B");
    QSignalSpy hidden_toggled(&hidden, &QCheckBox::toggled);
    // Here the signal does fire, yet the knob must not slide: nobody can see it, and it would
    // still be moving when the switch is shown.
    hidden.setChecked(true);
    EXPECT_EQ(hidden_toggled.count(), 1);
    EXPECT_EQ(hidden._knob_pos(), 1.0);
    hidden.setChecked(true);  // no change, nothing moves
    EXPECT_EQ(hidden_toggled.count(), 1);
    EXPECT_EQ(hidden._knob_pos(), 1.0);
}

TEST_F(Theme, SwitchClicksAnywhereAndTakesNoFocus) {
    QWidget host;
    auto* layout = new QHBoxLayout(&host);
    auto* other = new QPushButton("Other");
    auto* sw = new theme::Switch("Colour");
    layout->addWidget(other);
    layout->addWidget(sw);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    // Focus is placed elsewhere first, so a click that took it would be noticed in the checks
    // below.
    other->setFocus();
    QTest::mouseClick(sw, Qt::LeftButton, {}, QPoint(theme::Switch::TRACK_W + 5, 10));  // the gap
    EXPECT_TRUE(sw->isChecked());
    // The second click turns the switch off again, so both points have to react for the two checks
    // to pass.
    QTest::mouseClick(sw, Qt::LeftButton, {}, QPoint(sw->width() - 2, 10));  // the text's end
    EXPECT_FALSE(sw->isChecked());
    EXPECT_FALSE(sw->hasFocus());
    EXPECT_TRUE(other->hasFocus());
    // The keyboard can still reach the switch with Tab; only focus by mouse is ruled out.
    EXPECT_EQ(sw->focusPolicy(), Qt::TabFocus);
    EXPECT_EQ(sw->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(Theme, SwitchPaintsFromThePalette) {
    for (const char* look : {"light", "dark"}) {
        set_scheme(look);
        const QPalette pal = QApplication::palette();
        theme::Switch on("On");
        on.setChecked(true);
        // At its natural size the track lies where the fixed pixel positions below expect it.
        on.resize(on.sizeHint());
        const QImage on_img = grab(&on);
        EXPECT_EQ(pixel(on_img, 8, 11), pal.color(QPalette::Highlight)) << look;  // fill
        EXPECT_EQ(pixel(on_img, 24, 11), QColor(Qt::white)) << look;              // knob at the on end
        EXPECT_EQ(pixel(on_img, 17, 0), pal.color(QPalette::Window)) << look;     // no focus ring

        // Tab focus draws the ring 2.5 px around the track; its left side falls outside.
        theme::Switch focused("Focused");
        focused.resize(focused.sizeHint());
        focused.show();
        focused.activateWindow();
        // A widget gets keyboard focus only in an active window, so without this wait the ring
        // might not be drawn.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&focused));
        focused.setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(focused.hasFocus());
        const QImage ring_img = grab(&focused);
        // The ring is antialiased, so the exact colour at this spot is not fixed. It is enough
        // that it differs from the background seen without focus.
        EXPECT_NE(pixel(ring_img, 17, 0), pal.color(QPalette::Window)) << look;
        focused.hide();

        // Text wrapped over several lines: the track stays beside the first.
        theme::Switch wordy("Use the graphics card when it passes its self-test at start-up");
        wordy.setChecked(true);
        wordy.resize(120, wordy.heightForWidth(120));
        const QImage wordy_img = grab(&wordy);
        EXPECT_EQ(pixel(wordy_img, 24, 11), QColor(Qt::white)) << look;
        // The same column near the bottom: a track centred on the full height, or text running
        // under it, would show up below the first line.
        EXPECT_EQ(pixel(wordy_img, 24, wordy.height() - 4), pal.color(QPalette::Window)) << look;

        theme::Switch off("Off");
        off.resize(off.sizeHint());
        const QImage off_img = grab(&off);
        // The off state swaps the roles: the knob has the text colour and the track is an outline
        // with the window showing through.
        EXPECT_EQ(pixel(off_img, 9, 11), pal.color(QPalette::Text)) << look;     // knob at the off end
        EXPECT_EQ(pixel(off_img, 24, 11), pal.color(QPalette::Window)) << look;  // no fill

        theme::Switch disabled("Disabled");
        disabled.setChecked(true);
        disabled.setEnabled(false);
        disabled.resize(disabled.sizeHint());
        const QImage dis_img = grab(&disabled);
        EXPECT_EQ(pixel(dis_img, 24, 11), pal.color(QPalette::Mid)) << look;  // knob
        QColor fill = pal.color(QPalette::Highlight);
        const QColor ground = pal.color(QPalette::Window);
        const double a = 110.0 / 255.0;
        // The disabled fill is the highlight colour at alpha 110 over the window. For green in the
        // light look: 101 * 0.431 + 244 * 0.569 = 182.3, and adding 0.5 before the cut to int
        // rounds it to 182.
        const QColor blended(int(fill.red() * a + ground.red() * (1 - a) + 0.5),
                             int(fill.green() * a + ground.green() * (1 - a) + 0.5),
                             int(fill.blue() * a + ground.blue() * (1 - a) + 0.5));
        // The painter may round its blending differently, so a few steps per channel are allowed
        // here, where the unblended colours above must match exactly.
        EXPECT_TRUE(close_to(pixel(dis_img, 8, 11), blended)) << look;
    }
}

}  // namespace

namespace {

// ---- the screenshot tool ------------------------------------------------------------

TEST(Shots, EveryShotInBothLooksAtTwiceTheScale) {
    const fs::path tool = test::build_dir() / "brisora_shots";
    ASSERT_TRUE(fs::exists(tool));
    test::TempDir out;
    std::string log;
    // DISPLAY is removed so the tool has to work without an X server. Its error output joins the
    // log, which is printed if the exit code is not 0.
    ASSERT_EQ(test::run("env -u DISPLAY " + test::shell_quote(tool.string()) + " " +
                            test::shell_quote((out / "shots").string()) + " 2>&1",
                        &log),
              0)
        << log;
    for (const char* name : {"switch", "badges", "toast", "icons", "controls"}) {
        // The grounds are the Window colours of the two palettes in PALETTE_TABLE, in lower case
        // because QColor::name() writes them so.
        for (const auto& [look, ground] : {std::pair{"light", "#f1f4f8"}, std::pair{"dark", "#1e1f22"}}) {
            const fs::path png = out / "shots" / (std::string(name) + "_" + look + ".png");
            QImage img(QString::fromStdString(png.string()));
            // A missing file and an unreadable one both load as a null image, so this covers
            // either.
            ASSERT_FALSE(img.isNull()) << png;
            // The pictures are drawn at twice the scale, so a page 150 units wide comes out at 300
            // pixels or more.
            EXPECT_GE(img.width(), 2 * 150) << png;
            EXPECT_EQ(img.pixelColor(1, 1).name(), ground) << png;  // the page is the palette's Window
        }
    }
}

}  // namespace
