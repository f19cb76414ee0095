// Tests of the interface's constants and helpers: texts for people, folders, colours, drawings,
// pictures as images and the eliding label.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

// Qt
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

// ours
#include "engine/core.h"
#include "foundation/i18n.h"
#include "photo/photo_io.h"
#include "support/test_util.h"
#include "ui/ui.h"

namespace {

using namespace brisora;
namespace fs = std::filesystem;

/// Sets an environment variable for one scope and puts the old value back.
class EnvScope {
public:
    // The name pointer is stored, not copied, so it must outlive the object; string literals do.
    // Passing std::nullopt removes the variable for the scope.
    EnvScope(const char* name, const std::optional<std::string>& value) : _name(name) {
        // The old value is copied into a string before set() runs, because a later setenv may
        // invalidate the pointer getenv returned. A variable that was not set leaves _old without
        // a value, which is different from one set to an empty text.
        if (const char* old = std::getenv(name)) _old = old;
        set(value);
    }
    // Without an old value set() removes the variable, so one that did not exist before is gone
    // again.
    ~EnvScope() { set(_old); }

private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(_name, value->c_str(), 1);
        else
            ::unsetenv(_name);
    }
    const char* _name;
    std::optional<std::string> _old;
};

/// The interface language for one scope.
class LanguageScope {
public:
    // _old is filled in the initialiser list, before the body switches the language. Nested scopes
    // unwind in reverse order, so an inner one hands back the language of the outer one.
    explicit LanguageScope(const char* code) : _old(i18n::language()) { i18n::set_language(code); }
    ~LanguageScope() { i18n::set_language(_old); }

private:
    std::string _old;
};

// Expected texts hold characters such as × and ›, so the literals are decoded explicitly as UTF-8.
QString q(const char* utf8) { return QString::fromUtf8(utf8); }

// Seconds below a minute and minutes below an hour are rounded with halves going to the even
// number: 2.5 gives 2, 3.5 gives 4, and 90 s is 1.5 min and gives 2. The unit follows from the
// limits: 59.5 s already reads as 1 min, but 3570 s is 59.5 min and stays "60 min", as hours begin
// at 3600 s. From there the minutes are cut off, not rounded: 3719 s is 1 h and 119 s and gives "1
// h 1 min".
TEST(UiText, DurationsRoundHalvesToEvenAndStepUpAtTheLimits) {
    LanguageScope en("en");
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "about 1 s"},           {-5, "about 1 s"},          {2.5, "about 2 s"},
        {3.5, "about 4 s"},         {59.4, "about 59 s"},       {58.5, "about 58 s"},
        {59.5, "about 1 min"},      {89, "about 1 min"},        {90, "about 2 min"},
        {59 * 60 + 29, "about 59 min"}, {3569, "about 59 min"}, {3570, "about 60 min"},
        {3600, "about 1 h 0 min"},  {3659, "about 1 h 0 min"},  {3660 + 59, "about 1 h 1 min"},
        {25 * 3600, "about 25 h 0 min"},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::format_duration(c.seconds), q(c.text)) << c.seconds;
}

// NaN compares false with every number, so it can slip past range checks; it must give the same
// text as zero. 1e300 fits no integer type, and just the start of its text is fixed here.
TEST(UiText, DurationOfNaNOrHugeValuesStillGivesAText) {
    LanguageScope en("en");
    EXPECT_EQ(ui::format_duration(std::nan("")), q("about 1 s"));
    EXPECT_TRUE(ui::format_duration(1e300).startsWith(q("about ")));
}

TEST(UiText, MegapixelsFollowTheDecimalMarkOfTheLanguage) {
    {
        // The inner block ends the English scope before the loop sets other languages. 1920 × 1080
        // is 2,073,600 pixels and rounds to 2.1; 24 million keeps its zero decimal.
        LanguageScope en("en");
        EXPECT_EQ(ui::format_megapixels(1920, 1080), q("1920 × 1080 (2.1 MP)"));
        EXPECT_EQ(ui::format_megapixels(6000, 4000), q("6000 × 4000 (24.0 MP)"));
    }
    for (const char* code : {"it", "de", "fr", "es"}) {
        // The scope is made anew in each round, so the previous language is back before the next
        // code is set.
        LanguageScope lang(code);
        EXPECT_EQ(ui::format_megapixels(1920, 1080), q("1920 × 1080 (2,1 MP)")) << code;
    }
}

TEST(UiText, PixelLabelsNameKnownSizesAndShowTheGivenNumbers) {
    LanguageScope en("en");
    EXPECT_EQ(ui::pixels_label(q("story"), {1080, 1920}), q("Story (1080 × 1920)"));
    // The numbers shown are those passed, never those of the table.
    EXPECT_EQ(ui::pixels_label(q("ig_post"), {500, 600}), q("Instagram post (500 × 600)"));
    // The custom entry and an unknown key both fall back to the bare numbers with "px", so a key
    // without a name still gives a usable label.
    EXPECT_EQ(ui::pixels_label(q("px_custom"), {1080, 1350}), q("1080 × 1350 px"));
    EXPECT_EQ(ui::pixels_label(q("no_such_size"), {16, 20000}), q("16 × 20000 px"));
}

// The text goes into the div as it is, so markup in it stays markup and is not escaped. Without a
// second argument the width is 280.
TEST(UiText, TooltipWrapsInADivOfTheGivenWidth) {
    EXPECT_EQ(ui::tip(q("a <b>b</b>")), q("<div style=\"max-width:280px;\">a <b>b</b></div>"));
    EXPECT_EQ(ui::tip(q("x"), 120), q("<div style=\"max-width:120px;\">x</div>"));
}

// ---- folders ----------------------------------------------------------------------

class UiFolders : public ::testing::Test {
protected:
    // home is declared before the scopes below because their initialisers read its path. Members
    // are destroyed in reverse order, so the environment is restored before the temporary folder
    // object goes.
    test::TempDir home;
    // No user-dirs file of the machine may name another Pictures folder.
    EnvScope home_env{"HOME", home.path().string()};
    // The fixture names this folder but does not create it, so there is no configuration in it to
    // read.
    EnvScope config_env{"XDG_CONFIG_HOME", (home.path() / "config").string()};
    // The short folder names are translated, so the language is fixed for the expected texts.
    LanguageScope en{"en"};

    QString home_q() const { return QString::fromStdString(home.path().string()); }
};

// The folder is looked for at the time of the call: without Pictures the answer lies directly in
// the home folder, and creating Pictures between the two calls moves it there.
TEST_F(UiFolders, DefaultFolderIsInPicturesOnlyWhenPicturesExists) {
    EXPECT_EQ(ui::default_output_dir(), QDir(home_q()).filePath(q("Brisora")));
    fs::create_directory(home.path() / "Pictures");
    EXPECT_EQ(ui::default_output_dir(), QDir(home_q()).filePath(q("Pictures/Brisora")));
    EXPECT_FALSE(fs::exists(home.path() / "Pictures" / "Brisora"));  // nothing is made here
}

TEST_F(UiFolders, ShortFolderNamesTheDefaultHoweverItIsWritten) {
    fs::create_directory(home.path() / "Pictures");
    const QString def = ui::default_output_dir();
    // Trailing slashes, "/./" and a step up and back down all lead to the default folder. Brisora
    // itself is not created in this test, so the comparison must work for a folder that does not
    // exist yet.
    for (const QString& tail : {q(""), q("/"), q("//"), q("/./"), q("/../Brisora")})
        EXPECT_EQ(ui::short_folder(def + tail), q("Pictures › Brisora")) << tail.toStdString();
    {
        // The same path gives another text at once, so the name is translated at the call and not
        // stored with the path.
        LanguageScope it("it");
        EXPECT_EQ(ui::short_folder(def), q("Immagini › Brisora"));
    }
    // Another letter case is another folder on this system.
    const QString upper = home_q() + q("/Pictures/BRISORA");
    // Just the difference from the short name is checked here; the form of ordinary paths belongs
    // to the next test.
    EXPECT_NE(ui::short_folder(upper), q("Pictures › Brisora"));
}

TEST_F(UiFolders, OtherPathsComeBackWithABreakAfterEachSeparator) {
    // A zero-width space is invisible but lets a long path wrap at that place.
    const QChar zw(0x200B);
    EXPECT_EQ(ui::short_folder(q("/data/out")), QString(q("/")) + zw + q("data/") + zw + q("out"));
    // Backslashes count as separators too, and nothing is tidied up: the double slash gets two
    // breaks, one after each character, and the slash at the end gets one as well.
    EXPECT_EQ(ui::short_folder(q("odd\\name//x/")),
              q("odd\\") + zw + q("name/") + zw + q("/") + zw + q("x/") + zw);
    EXPECT_EQ(ui::short_folder(q("")), q(""));
    // Taking the breaks out must give back the exact path, even for a folder that is not on the
    // disk.
    EXPECT_EQ(ui::short_folder(q("/does/not/exist")).remove(zw), q("/does/not/exist"));
}

// ---- constants -----------------------------------------------------------------------

TEST(UiConstants, SettingsDefaultsHaveNineteenTypedKeysInOrder) {
    // The literal decides the type inside the QVariant: 20.0 is a double, 1080 an int, true a bool
    // and q("2") a text. Changing 20.0 to 20 here would therefore change what the test demands.
    const struct {
        const char* key;
        QVariant value;
    } expected[] = {
        {"goal", q("sharp")},        {"sharp_kind", q("blur")},   {"big_mode", q("2")},
        {"print_size", q("a4")},     {"screen_size", q("full_hd")}, {"print_w", 20.0},
        {"print_h", 25.0},           {"px_w", 1080},               {"px_h", 1350},
        {"old_scale", 1},            {"scratches", true},          {"scratch_strength", q("normal")},
        {"colorize", true},          {"deflicker", false},         {"smooth", false},
        {"denoise", 70},             {"quality", q("standard")},   {"style", q("natural")},
        {"format", q("same")},
    };
    // This must be an ASSERT: the loop below indexes expected[] by position and would read past
    // its end if the map had more entries.
    ASSERT_EQ(ui::SETTINGS_DEFAULTS.size(), 19);
    int i = 0;
    // The map is walked in its own order, so the running index checks the order of the keys as
    // well as their values.
    for (const auto& [key, value] : ui::SETTINGS_DEFAULTS) {
        EXPECT_EQ(key, q(expected[i].key));
        // The type is compared on its own because QVariant treats an int and a double of equal
        // value as equal, so the value check alone would miss a changed type.
        EXPECT_EQ(value.metaType(), expected[i].value.metaType()) << expected[i].key;
        EXPECT_EQ(value, expected[i].value) << expected[i].key;
        ++i;
    }
    // A key listed as session-only but absent from the defaults would have no value to start from.
    for (const char* key : ui::SESSION_ONLY) EXPECT_TRUE(ui::SETTINGS_DEFAULTS.contains(q(key)));
}

// The copy must be independent: after two changed keys and one added key in it, the shared
// defaults still hold 70 and "sharp" and know nothing of "extra".
TEST(UiConstants, ACopyOfTheDefaultsChangesAloneAndKeepsItsOrder) {
    ui::SettingsMap copy = ui::SETTINGS_DEFAULTS;
    copy.update({{q("denoise"), 30}, {q("goal"), q("big")}});
    copy.insert(q("extra"), true);
    EXPECT_EQ(ui::SETTINGS_DEFAULTS.value(q("denoise")), QVariant(70));
    EXPECT_EQ(ui::SETTINGS_DEFAULTS.value(q("goal")), QVariant(q("sharp")));
    EXPECT_FALSE(ui::SETTINGS_DEFAULTS.contains(q("extra")));
    EXPECT_EQ(copy.value(q("denoise")), QVariant(30));
    // A change keeps the key's place; a new key goes last.
    QStringList keys = ui::SETTINGS_DEFAULTS.keys();
    // The expected order is the untouched order of the defaults plus the new key, although denoise
    // and goal were updated in the opposite order.
    keys << q("extra");
    EXPECT_EQ(copy.keys(), keys);
    // Asking for an unknown key gives an invalid QVariant, so callers can tell it from a stored
    // false or zero.
    EXPECT_FALSE(copy.value(q("absent")).isValid());
}

TEST(UiConstants, EveryGoalHasADrawingAndItsTexts) {
    EXPECT_EQ(ui::GOALS.size(), 3u);
    EXPECT_EQ(ui::BIG_MODES.size(), 4u);
    EXPECT_EQ(ui::STYLES.size(), 2u);
    for (const char* goal : ui::GOALS) {
        EXPECT_FALSE(ui::_goal_icon(q(goal)).isEmpty()) << goal;
        // The prefix is a std::string and not a char pointer so that + can join it to the goal. A
        // lookup that merely gives back its own key counts as a missing text.
        for (const std::string prefix : {"s.goal.", "s.ex."})
            EXPECT_NE(i18n::english(prefix + goal), prefix + goal);
    }
    // An unknown goal gives an empty drawing instead of an error.
    EXPECT_TRUE(ui::_goal_icon(q("nothing")).isEmpty());
    // The sum pins the icon height at 56, as 56 + 26 = 82.
    EXPECT_EQ(ui::STRIP_ICON.height() + 26, 82);
}

// ---- colours --------------------------------------------------------------------------

TEST(UiColours, EachCallFollowsTheSchemeInForce) {
    // The light scheme comes again after the dark one, so a colour remembered from an earlier call
    // would show up in the third round. Accent and bright accent are equal in light and differ in
    // dark.
    const struct {
        const char* scheme;
        const char *accent, *bright, *soft, *muted;
    } cases[] = {
        {"light", "#166534", "#166534", "#E3F1E7", "#5B6576"},
        {"dark", "#15803D", "#4ADE80", "#1D3325", "#A3A8B1"},
        {"light", "#166534", "#166534", "#E3F1E7", "#5B6576"},
    };
    for (const auto& c : cases) {
        // The variable is set for one round and is read by the calls below, with no restart or
        // refresh in between.
        EnvScope scheme("BRISORA_COLOR_SCHEME", std::string(c.scheme));
        EXPECT_EQ(ui::accent(), QColor(q(c.accent))) << c.scheme;
        EXPECT_EQ(ui::_bright_accent(), QColor(q(c.bright))) << c.scheme;
        EXPECT_EQ(ui::_accent_soft(), q(c.soft)) << c.scheme;
        EXPECT_EQ(ui::muted_color(), q(c.muted)) << c.scheme;
        QLabel label;
        // The helper hands back the label it was given, so it can be used inside a larger
        // expression.
        EXPECT_EQ(ui::_muted(&label), &label);
        EXPECT_EQ(label.styleSheet(), q("color: ") + q(c.muted) + q(";"));
    }
}

// ---- drawings --------------------------------------------------------------------------

TEST(UiDrawings, PixmapIsTwiceTheSizeAtRatioTwoAndTakesColourOrItsText) {
    const QString body = ui::_goal_icon(q("sharp"));
    // The colour is given once as a QColor and once as text in small letters; both ways must yield
    // the same pixels.
    const QPixmap a = ui::svg_pixmap(body, 22, QColor(q("#4ADE80")));
    const QPixmap b = ui::svg_pixmap(body, 22, q("#4ade80"));
    // A logical size of 22 at ratio 2 makes 44 device pixels a side, while layouts still see 22.
    EXPECT_EQ(a.size(), QSize(44, 44));
    EXPECT_EQ(a.deviceIndependentSize(), QSizeF(22, 22));
    EXPECT_DOUBLE_EQ(a.devicePixelRatio(), 2.0);
    EXPECT_EQ(a.toImage(), b.toImage());
    // The outer ring is drawn in the colour; the corners stay clear.
    const QImage img = a.toImage();
    EXPECT_EQ(img.pixelColor(0, 0).alpha(), 0);
    // Image coordinates are device pixels: the centre is (22, 22), and 16 above it is row 6, where
    // the ring passes. Full alpha shows that the point lies inside the stroke and not on its
    // softened edge.
    EXPECT_EQ(img.pixelColor(22, 22 - 16).rgb(), QColor(q("#4ADE80")).rgb());
    EXPECT_EQ(img.pixelColor(22, 22 - 16).alpha(), 255);
}

TEST(UiDrawings, MalformedOrEmptyBodiesComeOutBlank) {
    for (const QString& body : {q("<circle cx=\"12\""), q(""), q("<<<")}) {
        const QImage img = ui::svg_pixmap(body, 16, Qt::red).toImage();
        // The size is asserted first because an image without pixels would run through the loops
        // below zero times and pass as blank.
        ASSERT_EQ(img.size(), QSize(32, 32));
        bool blank = true;
        // Any pixel drawn in red would have an alpha above zero and turn blank to false for good.
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) blank = blank && img.pixelColor(x, y).alpha() == 0;
        EXPECT_TRUE(blank) << body.toStdString();
    }
}

// ---- pictures --------------------------------------------------------------------------

Array two_by_three() {
    // The value is 100 × channel + 10 × row + column, so all 18 bytes differ and a mix-up of rows,
    // columns or channels shows. The largest is 200 + 10 + 2 = 212, which fits a byte.
    Array a(2, 3, 3, DType::U8);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 3; ++c) a.at<std::uint8_t>(y, x, c) = std::uint8_t(100 * c + 10 * y + x);
    return a;
}

// Both converters run through the same checks, each on a fresh array, because the array is changed
// after the conversion.
TEST(UiPictures, RowsAndColumnsLandInPlaceAndTheImageOwnsItsPixels) {
    for (const bool rgb32 : {false, true}) {
        Array a = two_by_three();
        const QImage img = rgb32 ? ui::array_to_rgb32(a) : ui::array_to_qimage(a);
        EXPECT_EQ(img.format(), rgb32 ? QImage::Format_RGB32 : QImage::Format_RGB888);
        // QSize takes the width first, while the array is made with its rows first: 2 rows of 3
        // columns become 3 × 2.
        ASSERT_EQ(img.size(), QSize(3, 2));
        // The expected red at this place is still 12; an image that shared the array's memory
        // would show 255.
        a.at<std::uint8_t>(1, 2, 0) = 255;  // changed after the call
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(img.pixel(x, y), qRgb(10 * y + x, 100 + 10 * y + x, 200 + 10 * y + x))
                    << "rgb32 " << rgb32 << " at " << x << "," << y;
    }
}

TEST(UiPictures, OddWidthsKeepEveryRowAligned) {
    // 5 × 3 bytes per row is not a multiple of 4, the image's own line alignment.
    Array a(4, 5, 3, DType::U8);
    // Green alone is filled, with 0 to 19 in row order, and green alone is compared below. A row
    // that started one byte off would read a neighbouring channel instead.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) a.at<std::uint8_t>(y, x, 1) = std::uint8_t(y * 5 + x);
    const QImage one = ui::array_to_qimage(a), two = ui::array_to_rgb32(a);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) {
            EXPECT_EQ(qGreen(one.pixel(x, y)), y * 5 + x);
            EXPECT_EQ(qGreen(two.pixel(x, y)), y * 5 + x);
        }
}

TEST(UiPictures, OtherPicturesAreRefused) {
    // Each entry breaks one demand: the first two have the wrong element type, the next two four
    // channels and one channel, and the last is an empty array.
    const Array wrong[] = {
        Array(2, 2, 3, DType::U16), Array(2, 2, 3, DType::F32), Array(2, 2, 4, DType::U8),
        Array(2, 2, 1, DType::U8), Array(),
    };
    for (const Array& a : wrong) {
        EXPECT_THROW(ui::array_to_qimage(a), ValueError);
        EXPECT_THROW(ui::array_to_rgb32(a), ValueError);
    }
}

// ---- ElideLabel --------------------------------------------------------------------------

TEST(UiElideLabel, LongTextKeepsItsEndsAndTheWholeTextAsTooltip) {
    const QString name = q("IMG_20260101_holiday_at_the_sea_with_everyone_who_came_along_final.jpg");
    ui::ElideLabel label(name);
    // Qt sends the resize event at once to a visible widget but puts it off for a hidden one, so
    // the label has to be shown before its size is set.
    label.show();
    label.resize(160, 24);
    // text() gives the shortened text as displayed, while full_text() keeps the original.
    const QString shown = label.text();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.startsWith(q("IMG_")));
    EXPECT_TRUE(shown.endsWith(q(".jpg")));
    // The shortened text must stay two pixels below the label's width of 160.
    EXPECT_LE(label.fontMetrics().horizontalAdvance(shown), 158);
    EXPECT_EQ(label.toolTip(), name);
    EXPECT_EQ(label.full_text(), name);
    // The size hint must not ask for the room of the whole name, or a layout would widen the
    // window for it.
    EXPECT_LE(label.sizeHint().width(), 160);

    label.resize(600, 24);  // wider: more of it shows again
    // The label must shorten from the full text again; starting from the shortened one it could
    // never grow back.
    EXPECT_GT(label.text().size(), shown.size());
}

TEST(UiElideLabel, ShortEmptyAndTinyLabels) {
    ui::ElideLabel label;
    label.show();
    EXPECT_TRUE(label.toolTip().isEmpty());
    EXPECT_EQ(label.minimumWidth(), 40);
    // With the Ignored policy a layout may make the label narrower than its text, down to the
    // minimum width.
    EXPECT_EQ(label.sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    label.resize(300, 24);
    label.setText(q("a.jpg"));
    EXPECT_EQ(label.text(), q("a.jpg"));
    // The tooltip carries the full text even when nothing had to be cut; an empty text clears it.
    EXPECT_EQ(label.toolTip(), q("a.jpg"));
    label.setText(q(""));
    EXPECT_TRUE(label.toolTip().isEmpty());

    // The minimum width of 40 would hold the label at 40 despite the resize to 8, so it is lifted
    // first.
    label.setMinimumWidth(0);
    label.setText(q("a_long_name_for_a_tiny_label.jpg"));
    label.resize(8, 24);
    ASSERT_EQ(label.width(), 8);
    // In this little room the test allows 10 pixels, slightly more than the width, and asks just
    // that the text was shortened.
    EXPECT_LE(label.fontMetrics().horizontalAdvance(label.text()), 10);
    EXPECT_NE(label.text(), label.full_text());
}

// ---- language menu ------------------------------------------------------------------------

struct MenuFixture {
    // The parent owns the menu, so the raw pointer below stays valid as long as the fixture lives
    // and needs no delete.
    QWidget parent;
    QStringList calls;
    QMenu* menu = nullptr;

    // The callback captures this and writes to calls, so a fixture must stay where it was made
    // while its menu can still be triggered.
    MenuFixture(const QString& stored, const QString& system = q("en")) {
        menu = ui::language_menu(&parent, stored, system, [this](const QString& v) { calls << v; });
    }
    /// Automatic, then the five languages (the separator left out).
    QList<QAction*> entries() const {
        QList<QAction*> out;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) out << a;
        return out;
    }
    /// The indexes of checked entries, and of bold ones.
    std::pair<QList<int>, QList<int>> marks() const {
        // Both lists hold positions in entries(), so a test can demand exactly one mark and name
        // its place.
        QList<int> checked, bold;
        const QList<QAction*> all = entries();
        for (int i = 0; i < all.size(); ++i) {
            if (all[i]->isChecked()) checked << i;
            if (all[i]->font().bold()) bold << i;
        }
        return {checked, bold};
    }
};

TEST(UiLanguageMenu, TheStoredChoiceAloneIsCheckedAndBold) {
    LanguageScope en("en");
    const struct {
        const char* stored;
        int marked;  // 0 Automatic, 1.. the languages in menu order
    } cases[] = {{"fr", 4}, {"en", 1}, {"es", 5}, {"system", 0}, {"", 0}, {"pt", 0}, {"FR", 0}};
    // An empty text, an unknown code and a code in capitals all fall back to Automatic, so the
    // codes are matched with their letter case.
    for (const auto& c : cases) {
        MenuFixture f(q(c.stored));
        ASSERT_EQ(f.entries().size(), 6);
        const auto [checked, bold] = f.marks();
        EXPECT_EQ(checked, QList<int>{c.marked}) << c.stored;
        EXPECT_EQ(bold, QList<int>{c.marked}) << c.stored;
        for (QAction* a : f.entries()) EXPECT_TRUE(a->isCheckable());
    }
}

TEST(UiLanguageMenu, AutomaticNamesTheSystemLanguageInEveryInterfaceLanguage) {
    for (const i18n::Language& lang : i18n::LANGUAGES) {
        // The temporary string gives the code an ending zero and lives until the scope is
        // constructed, which is as long as the scope needs the pointer.
        LanguageScope scope(std::string(lang.code).c_str());
        // The system language is passed in as Italian, so the result does not depend on the
        // machine running the test.
        MenuFixture f(q("system"), q("it"));
        const QList<QAction*> all = f.entries();
        EXPECT_EQ(all[0]->text(),
                  QString::fromStdString(i18n::tr("language.automatic", {{"language", "Italiano"}})));
        // The languages always carry their own names.
        QStringList names;
        // Counting starts at 1 because entry 0 is Automatic, whose text does change with the
        // interface language.
        for (int i = 1; i < all.size(); ++i) names << all[i]->text();
        EXPECT_EQ(names, (QStringList{q("English"), q("Italiano"), q("Deutsch"), q("Français"), q("Español")}));
    }
    LanguageScope en("en");
    MenuFixture f(q("de"), q("it"));
    EXPECT_EQ(f.entries()[0]->text(), q("Automatic - as in the system (Italiano)"));
    EXPECT_EQ(f.menu->title(), q("Language"));
    EXPECT_EQ(f.menu->parent(), &f.parent);
}

TEST(UiLanguageMenu, TriggeringAnyEntryHandsOnItsValueOnce) {
    MenuFixture f(q("fr"));
    const QList<QAction*> all = f.entries();
    // Choosing the entry already in force still calls back, so the caller has to cope with a
    // choice that changes nothing.
    all[4]->trigger();  // the one already checked
    EXPECT_EQ(f.calls, QStringList{q("fr")});
    all[0]->trigger();
    all[2]->trigger();
    // Automatic hands on "system" and not the language it stands for. Comparing the whole list
    // also shows that no trigger called back twice.
    EXPECT_EQ(f.calls, (QStringList{q("fr"), q("system"), q("it")}));
}

// ---- asset texts and the open dialog's filters -------------------------------------------

class UiAssets : public ::testing::Test {
protected:
    test::TempDir dir;
    // The initialiser runs when the fixture is constructed, before SetUp replaces the shared
    // folder, so it holds the real value for TearDown to put back.
    QString old = ui::ASSETS_DIR;
    void SetUp() override { ui::ASSETS_DIR = QString::fromStdString(dir.path().string()); }
    void TearDown() override { ui::ASSETS_DIR = old; }
};

TEST_F(UiAssets, ReadsUtf8AndFallsBackWhenUnreadable) {
    test::write_file(dir / "notes.txt", "Grüße\n");
    EXPECT_EQ(ui::_read_asset_text(q("notes.txt"), q("none")), q("Grüße\n"));
    test::write_file(dir / "empty.txt", "");
    // An empty file was read successfully, so it gives an empty text and not the fallback.
    EXPECT_EQ(ui::_read_asset_text(q("empty.txt"), q("none")), q(""));
    EXPECT_EQ(ui::_read_asset_text(q("missing.txt"), q("none")), q("none"));
    EXPECT_EQ(ui::_read_asset_text(q("missing.txt")), q(""));
    // A folder under the expected name exists but cannot be read as a file, and must end in the
    // fallback too.
    fs::create_directory(dir / "folder.txt");
    EXPECT_EQ(ui::_read_asset_text(q("folder.txt"), q("none")), q("none"));
    // Bytes that are not UTF-8 come out as replacement characters, the rest intact.
    test::write_file(dir / "latin1.txt", std::string("caf\xe9 ok"));
    // The byte E9 followed by a blank is no valid UTF-8 sequence. The blank after it in the
    // literal also ends the hex escape.
    const QString odd = ui::_read_asset_text(q("latin1.txt"), q("none"));
    EXPECT_TRUE(odd.startsWith(q("caf"))) << odd.toStdString();
    EXPECT_TRUE(odd.contains(QChar(0xFFFD)));
    EXPECT_TRUE(odd.endsWith(q(" ok")));
}

TEST(UiPickers, FiltersOfferPhotosAloneOrAllThreeCombinedFirst) {
    LanguageScope en("en");
    const QStringList photos{q(".jpg"), q(".png")}, videos{q(".mp4"), q(".dv")};
    // Without videos there is a single filter and the video endings appear nowhere.
    EXPECT_EQ(ui::_open_filters(photos, videos, false), QStringList{q("Photos (*.jpg *.png)")});
    EXPECT_EQ(ui::_open_filters(photos, videos, true),
              (QStringList{q("Photos and videos (*.jpg *.png *.mp4 *.dv)"), q("Photos (*.jpg *.png)"),
                           q("Videos (*.mp4 *.dv)")}));
}

TEST(UiPickers, TheOpenDialogListsWhatThisBuildReads) {
    LanguageScope en("en");
    // HEIF support depends on the build, so the test asks the reader's own list instead of
    // expecting the endings outright.
    const bool heif = std::count(photo_io::READ_EXTENSIONS().begin(), photo_io::READ_EXTENSIONS().end(), ".heic") > 0;
    const QStringList alone = ui::_picker_filters(false);
    ASSERT_EQ(alone.size(), 1);
    // Just the start is compared because further endings may follow, depending on the build.
    EXPECT_TRUE(alone[0].startsWith(q("Photos (*.jpg *.jpeg *.png *.webp *.bmp *.tif *.tiff")));
    // Both sides are booleans, so this fails when the endings are offered without support as well
    // as when they are left out despite it.
    EXPECT_EQ(alone[0].contains(q("*.heic *.heif")), heif);
    const QStringList three = ui::_picker_filters(true);
    ASSERT_EQ(three.size(), 3);
    EXPECT_EQ(three[1], alone[0]);
    EXPECT_EQ(three[2],
              q("Videos (*.mp4 *.mov *.m4v *.avi *.mkv *.wmv *.mpg *.mpeg *.mts *.m2ts *.3gp *.webm *.vob *.dv)"));
    EXPECT_TRUE(three[0].startsWith(q("Photos and videos (*.jpg ")));
    EXPECT_TRUE(three[0].endsWith(q(" *.vob *.dv)")));
}

/// Answers the next modal box with a key once it shows.
void answer_box_with(int key) {
    // A modal box blocks its caller, so this must be called before the box is opened. The timer
    // waits in the event queue and fires inside the box's own event loop.
    QTimer::singleShot(0, [key] {
        QWidget* box = QApplication::activeModalWidget();
        // The assertion may sit here because the lambda returns nothing; it keeps the key click
        // from going to a null widget.
        ASSERT_NE(box, nullptr);
        QTest::keyClick(box, Qt::Key(key));
    });
}

TEST(UiBoxes, ConfirmIsTrueOnlyForYes) {
    answer_box_with(Qt::Key_Escape);
    EXPECT_FALSE(ui::confirm(nullptr, q("Title"), q("Quit while the work goes on?")));
    // Yes is clicked through its button, so the test needs no keyboard shortcut. The cast gives
    // null for any other kind of window.
    QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        box->button(QMessageBox::Yes)->click();
    });
    EXPECT_TRUE(ui::confirm(nullptr, q("Title"), q("Quit?")));
    answer_box_with(Qt::Key_Escape);
    ui::inform(nullptr, q("Title"), q("Told."), true);  // returns once closed
}

TEST(UiBoxes, CancelledPickersAnswerNothing) {
    // One timer answers one box, so each picker needs its own call. The results are empty and no
    // error is raised.
    answer_box_with(Qt::Key_Escape);
    EXPECT_TRUE(ui::ask_photos(nullptr, QDir::tempPath()).isEmpty());
    answer_box_with(Qt::Key_Escape);
    EXPECT_TRUE(ui::ask_folder(nullptr, QDir::tempPath()).isEmpty());
}

}  // namespace
