// Print-size planner: the size tables, custom sizes, labels in any locale, and plans for prints and pixel targets.
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include <gtest/gtest.h>

#include "engine/core.h"
#include "photo/printing.h"
#include "support/test_util.h"

using namespace brisora;
using namespace brisora::printing;

namespace {

// NaN compares false with everything, so a range test that only asks "below the minimum or above
// the maximum" would let it through. The tables below use both values to pin that such input is
// refused.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

}  // namespace

// ---- plans --------------------------------------------------------------------------------

TEST(Plan, Prints) {
    // The needed factor is the larger of the two side ratios at 300 dpi. For 1200 x 800 on 20x30,
    // 30 cm is 3543.3 pixels, and 3543.3 / 1200 = 2.952755, so scale 4 is chosen and the size is
    // cut back to 3543 x 2362. With a maximum of 2 the result stays 2400 x 1600, which is 203.2
    // dpi and not enough. A photo that is already large enough keeps its own size, and the surplus
    // shows as a higher dpi.
    const struct {
        int w, h;
        const char* paper;
        int max_scale;
        int scale, size_w, size_h;
        double dpi, needed;
        bool enough;
    } rows[] = {
        {4000, 3000, "a4", 4, 1, 4000, 3000, 342.0875, 0.876968, true},
        {3000, 4000, "a4", 4, 1, 3000, 4000, 342.0875, 0.876968, true},
        {1200, 800, "20x30", 4, 4, 3543, 2362, 300.0, 2.952755, true},
        {1200, 800, "20x30", 2, 2, 2400, 1600, 203.2, 2.952755, false},
        {1200, 800, "20x30", 1, 1, 1200, 800, 101.6, 2.952755, false},
        {2000, 1500, "13x18", 4, 2, 2126, 1594, 300.0, 1.062992, true},
        {1772, 1181, "10x15", 4, 2, 1772, 1181, 300.0, 1.0000866, true},  // just above 1: still scale 2
        {3000, 3000, "10x15", 4, 1, 3000, 3000, 508.0, 0.590551, true},   // square counts as landscape
        {443, 295, "10x15", 4, 4, 1772, 1180, 299.7199, 4.003736, true},  // short, but rounds to 300 dpi
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " " + r.paper + " max " +
                     std::to_string(r.max_scale));
        // The optional from paper() is dereferenced unchecked, so a new row must use an id that
        // the size table knows.
        const PrintPlan p = plan(r.w, r.h, *paper(r.paper), r.max_scale);
        EXPECT_EQ(p.scale(), r.scale);
        EXPECT_EQ(p.size(), std::make_pair(r.size_w, r.size_h));
        // A print plan must carry a dpi. The assertion stops the test before the next line
        // dereferences an empty optional.
        ASSERT_TRUE(p.dpi().has_value());
        EXPECT_NEAR(*p.dpi(), r.dpi, 1e-4);
        EXPECT_NEAR(p.needed(), r.needed, 1e-6);
        EXPECT_EQ(p.enough(), r.enough);
    }
}

// Paper sizes become pixels at 300 dpi, for example 29.7 / 2.54 * 300 = 3507.874, and stay
// fractional here. The longer side of the box follows the longer side of the photo, whichever way
// round the size was given. A square photo gets the landscape box.
TEST(Plan, BoxesAreTurnedLikeThePhoto) {
    const auto [lw, lh] = box(4000, 3000, *paper("a4"));
    EXPECT_NEAR(lw, 3507.874, 1e-3);
    EXPECT_NEAR(lh, 2480.314, 1e-3);
    const auto [pw, ph] = box(3000, 4000, *paper("a4"));
    EXPECT_NEAR(pw, 2480.314, 1e-3);
    EXPECT_NEAR(ph, 3507.874, 1e-3);
    const auto [sw, sh] = box(3000, 3000, *paper("10x15"));
    EXPECT_NEAR(sw, 1771.65, 1e-2);
    EXPECT_NEAR(sh, 1181.10, 1e-2);
    EXPECT_EQ(pixel_box(1000, 1500, {1920, 1080}), std::make_pair(1080, 1920));
    EXPECT_EQ(pixel_box(1000, 1500, {1080, 1920}), std::make_pair(1080, 1920));
    EXPECT_EQ(pixel_box(500, 500, {1080, 1920}), std::make_pair(1920, 1080));
}

// Here the result has to cover the turned box, so the larger ratio decides. 1000 x 1500 against
// 1080 x 1920 gives 1.08 and 1.28, so the need is 1.28, the scale 2 and the size 1280 x 1920.
// Unlike a print, a photo larger than the target is reduced: 4000 x 3000 becomes 1920 x 1440.
// Halves go to the even neighbour, as the two rows with 1500 x 1000 show.
TEST(Plan, PixelTargets) {
    const struct {
        int w, h;
        Pixels dims;
        int max_scale;
        int scale, size_w, size_h;
        double needed;
        bool enough;
    } rows[] = {
        {1000, 1500, PIXELS.at("full_hd"), 4, 2, 1280, 1920, 1.28, true},
        {4000, 3000, PIXELS.at("full_hd"), 4, 1, 1920, 1440, 0.48, true},  // reduced
        {800, 600, PIXELS.at("uhd_4k"), 4, 4, 3200, 2400, 4.8, false},
        {800, 600, PIXELS.at("uhd_4k"), 2, 2, 1600, 1200, 4.8, false},
        {500, 500, PIXELS.at("story"), 4, 4, 1920, 1920, 3.84, true},
        {960, 540, PIXELS.at("full_hd"), 4, 2, 1920, 1080, 2.0, true},  // exactly 2 reaches
        {1920, 1080, PIXELS.at("full_hd"), 4, 1, 1920, 1080, 1.0, true},
        {1000, 667, {1500, 1000}, 4, 2, 1500, 1000, 1.5, true},  // 1000.5 goes to 1000
        {1000, 669, {1500, 1000}, 4, 2, 1500, 1004, 1.5, true},  // 1003.5 goes to 1004
        {800, 600, PIXELS.at("uhd_4k"), 1, 1, 800, 600, 4.8, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " max " + std::to_string(r.max_scale));
        const PrintPlan p = plan_pixels(r.w, r.h, r.dims, r.max_scale);
        EXPECT_EQ(p.scale(), r.scale);
        EXPECT_EQ(p.size(), std::make_pair(r.size_w, r.size_h));
        // A pixel target has no physical size, so there is no dpi to report, and enough() has to
        // compare the scale with the need instead.
        EXPECT_FALSE(p.dpi().has_value());
        EXPECT_NEAR(p.needed(), r.needed, 1e-9);
        EXPECT_EQ(p.enough(), r.enough);
    }
}

// With a dpi, the limit is 299.5 inclusive and the needed factor is ignored: scale 4 passes
// although 4.1 is needed. Without a dpi, the scale must reach the need within a tolerance of 1e-9,
// so that rounding in the division cannot turn an exact fit into a failure.
TEST(Plan, EnoughAtItsEdges) {
    EXPECT_TRUE(PrintPlan(4, {1, 1}, 299.5, 4.1).enough());
    EXPECT_FALSE(PrintPlan(4, {1, 1}, 299.4999, 4.1).enough());
    EXPECT_TRUE(PrintPlan(2, {1, 1}, std::nullopt, 2.0 + 0.9e-9).enough());
    EXPECT_FALSE(PrintPlan(2, {1, 1}, std::nullopt, 2.0 + 1.1e-9).enough());
    EXPECT_TRUE(PrintPlan(1, {1, 1}, std::nullopt, 1.0).enough());
    EXPECT_FALSE(PrintPlan(1, {1, 1}, std::nullopt, 1.01).enough());
}

TEST(Plan, RefusesWhatNoPhotoCanBe) {
    EXPECT_THROW(plan(0, 100, *paper("a4"), 4), ValueError);
    EXPECT_THROW(plan_pixels(100, -1, {1920, 1080}, 4), ValueError);
    // A sliver of a photo would need a side beyond any whole number of pixels.
    EXPECT_THROW(plan_pixels(1, 2'000'000'000, {20000, 20000}, 4), ValueError);
    // Even the capped scale of 4 would make the long side 8,000,000,000 pixels, more than a 32-bit
    // int can hold, so this has to be an error and not a wrapped number.
    EXPECT_THROW(plan(2'000'000'000, 1, {150.0, 150.0}, 4), ValueError);
}

// ---- tables and custom sizes ----------------------------------------------------------------

TEST(Tables, OrderAndValues) {
    EXPECT_EQ(ORDER, (std::vector<std::string>{"10x15", "13x18", "15x20", "20x30", "a4", "a3"}));
    EXPECT_EQ(PIXEL_ORDER, (std::vector<std::string>{"ig_post", "ig_square", "story", "full_hd", "uhd_4k"}));
    // Equal counts, together with the lookup of each ORDER id below, where at() throws on a
    // missing key, keep the list and the table from drifting apart when a size is added.
    EXPECT_EQ(SIZES.size(), ORDER.size());
    EXPECT_EQ(PIXELS.size(), PIXEL_ORDER.size());
    // Table sizes are stored short side first, the same order that paper() gives to custom sizes.
    for (const auto& id : ORDER) EXPECT_LT(SIZES.at(id).first, SIZES.at(id).second) << id;
    EXPECT_EQ(SIZES.at("a3"), std::make_pair(29.7, 42.0));
    EXPECT_EQ(PIXELS.at("uhd_4k"), std::make_pair(3840, 2160));
}

// Custom sides must lie within 2 to 150 cm, both ends included, and come back short side first, so
// 40 x 30 and 30 x 40 give the same paper. A fixed id ignores the custom size passed with it.
// Pixel ids and unknown ids give an empty result, not an exception.
TEST(Tables, Paper) {
    const std::optional<PaperCm> none;
    const struct { std::string_view id; std::optional<Entered> custom; std::optional<PaperCm> out; } cases[] = {
        {"custom", Entered{40, 30}, PaperCm{30.0, 40.0}},
        {"custom", Entered{30, 40}, PaperCm{30.0, 40.0}},
        {"custom", Entered{2, 150}, PaperCm{2.0, 150.0}},
        {"custom", Entered{1.5, 30}, none},
        {"custom", Entered{30, 150.01}, none},
        {"custom", std::nullopt, none},
        {"custom", Entered{NaN, 30}, none},
        {"custom", Entered{30, INF}, none},
        {"custom", Entered{1e300, 30}, none},
        {"custom", Entered{-1e300, 30}, none},
        {"a5", std::nullopt, none},
        {NONE, Entered{30, 40}, none},
        {"a4", Entered{1, 1}, PaperCm{21.0, 29.7}},
        {"ig_post", std::nullopt, none},
    };
    for (const auto& c : cases) EXPECT_EQ(paper(c.id, c.custom), c.out) << c.id;
}

TEST(Tables, Pixels) {
    const std::optional<Pixels> none;
    const struct { std::string_view id; std::optional<Entered> custom; std::optional<Pixels> out; } cases[] = {
        {"px_custom", Entered{1350, 1080}, Pixels{1350, 1080}},  // order kept
        {"px_custom", Entered{15, 100}, none},
        {"px_custom", Entered{16, 20000}, Pixels{16, 20000}},
        {"px_custom", Entered{1080.9, 16.99}, Pixels{1080, 16}},  // cut toward zero
        {"px_custom", Entered{15.99, 100}, none},
        {"px_custom", Entered{20000.5, 100}, Pixels{20000, 100}},
        {"px_custom", Entered{20001, 100}, none},
        {"px_custom", std::nullopt, none},
        // Refused before any conversion to a whole number (UBSan watches this one).
        {"px_custom", Entered{NaN, 100}, none},
        {"px_custom", Entered{100, NaN}, none},
        {"px_custom", Entered{1e300, 100}, none},
        {"px_custom", Entered{100, -1e300}, none},
        {"px_custom", Entered{INF, 100}, none},
        {"px_custom", Entered{-INF, 100}, none},
        {"ig_post", std::nullopt, Pixels{1080, 1350}},
        {"ig_post", Entered{16, 16}, Pixels{1080, 1350}},
        {"custom", Entered{100, 100}, none},
        {NONE, std::nullopt, none},
    };
    for (const auto& c : cases) EXPECT_EQ(pixels(c.id, c.custom), c.out) << c.id;
}

TEST(Tables, IsPixels) {
    EXPECT_TRUE(is_pixels("story"));
    EXPECT_TRUE(is_pixels("px_custom"));
    EXPECT_FALSE(is_pixels("a4"));
    EXPECT_FALSE(is_pixels("custom"));
    EXPECT_FALSE(is_pixels(NONE));
}

// ---- labels -----------------------------------------------------------------------------

TEST(Label, Texts) {
    // A custom label shows the sides in the order they were entered, although paper() would sort
    // them. Numbers have six significant digits without trailing zeros, so 33.333333 becomes
    // 33.3333. The comma flag changes only the decimal mark.
    const struct { std::string_view id; std::optional<Entered> custom; bool comma; const char* text; } cases[] = {
        {"10x15", std::nullopt, false, "10 \u00d7 15 cm"},
        {"20x30", std::nullopt, false, "20 \u00d7 30 cm"},
        {"a4", std::nullopt, false, "A4 (21 \u00d7 29.7 cm)"},
        {"a4", std::nullopt, true, "A4 (21 \u00d7 29,7 cm)"},
        {"a3", std::nullopt, true, "A3 (29,7 \u00d7 42 cm)"},
        {"custom", Entered{40, 30}, false, "40 \u00d7 30 cm"},  // as entered
        {"custom", Entered{12.5, 18}, true, "12,5 \u00d7 18 cm"},
        {"custom", Entered{33.333333, 1.5}, false, "33.3333 \u00d7 1.5 cm"},  // not range-tested
    };
    for (const auto& c : cases) EXPECT_EQ(label(c.id, c.custom, c.comma), c.text) << c.id;
    // A label has no empty result to fall back on: an unknown id, no id, and a custom id without
    // its size all throw.
    EXPECT_THROW(label("a5"), ValueError);
    EXPECT_THROW(label(NONE), ValueError);
    EXPECT_THROW(label("custom"), ValueError);
}

// The values sit where %g changes its form: 0.0001 stays plain but 1e-5 becomes 1e-05, and
// 123456.7 loses its fraction while 1e6 becomes 1e+06.
TEST(Label, CentimetresAsPrintfG) {
    const double values[] = {21.0, 29.7, 12.25, 33.333333, 0.0, 150.0, 2.0, 1e-5, 0.0001, 123456.7, 999999.5,
                             1e6, 1234567.0, -3.25, 0.1 + 0.2, 99.99995, 100.00005, NaN, INF};
    locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    ASSERT_NE(c_locale, nullptr);
    // uselocale changes the calling thread only and returns the locale that was active, which is
    // kept for the way back.
    const locale_t previous = uselocale(c_locale);
    for (double v : values) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%g", v);
        // This expectation does not end the test on failure, so the loop always reaches the lines
        // that restore the locale.
        EXPECT_EQ(_cm(v, false), expected) << v;
    }
    // The order matters: freeing a locale that is still in use by the thread is undefined
    // behaviour.
    uselocale(previous);
    freelocale(c_locale);
    EXPECT_EQ(_cm(12.25, true), "12,25");
}

TEST(Label, IgnoresAGermanLocale) {
    // Compile a German locale into a temporary folder: the C library's decimal mark becomes ",".
    test::TempDir dir;
    locale_t german = test::make_german_locale(dir.path());
    // The skip returns before the thread's locale is switched, so there is nothing to undo on this
    // path.
    if (!german) GTEST_SKIP() << "no German locale can be made here";
    const locale_t previous = uselocale(german);
    char probe[16];
    std::snprintf(probe, sizeof probe, "%g", 29.7);
    // Without this check the label assertions could pass simply because the locale had never
    // changed.
    EXPECT_STREQ(probe, "29,7");  // the locale took hold
    EXPECT_EQ(label("a4"), "A4 (21 \u00d7 29.7 cm)");
    EXPECT_EQ(label("a4", std::nullopt, true), "A4 (21 \u00d7 29,7 cm)");
    uselocale(previous);
    freelocale(german);
}
