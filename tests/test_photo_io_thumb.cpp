// Thumbnails of photo files and the resizing of pictures and alpha planes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "photo/photo_io.h"
#include "support/test_util.h"

using namespace brisora;
using namespace brisora::photo_io;
using brisora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Four flat quadrants: red top left, green top right, blue bottom left, white bottom right.
Array quadrants(int h, int w) {
    Array a(h, w, 3, DType::U8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Integer halves put an odd middle row or column on the far side: with h = 3, row 0 is
            // top and rows 1 and 2 are bottom.
            const bool right = x >= w / 2, bottom = y >= h / 2;
            // White needs all three channels at 255, so the bottom right quadrant appears in each
            // of the three conditions.
            const int r = (!right && !bottom) || (right && bottom) ? 255 : 0;
            const int g = (right && !bottom) || (right && bottom) ? 255 : 0;
            const int b = (!right && bottom) || (right && bottom) ? 255 : 0;
            a.at<std::uint8_t>(y, x, 0) = std::uint8_t(r);
            a.at<std::uint8_t>(y, x, 1) = std::uint8_t(g);
            a.at<std::uint8_t>(y, x, 2) = std::uint8_t(b);
        }
    return a;
}

// A JPEG written by our own writer, its orientation then set by exiftool when asked.
std::string jpeg_fixture(const TempDir& dir, const std::string& name, const Array& rgb, int orientation = 1) {
    Photo p;
    p.path = name;
    p.rgb = rgb;
    const std::string path = (dir / name).string();
    save_photo(rgb, p, path, "jpeg");
    // Orientation 1 runs no tool, so tests that keep the default do not need exiftool.
    if (orientation != 1) {
        // With -n exiftool takes the raw number. EXPECT records a failure and goes on; ASSERT
        // would not compile in a function that returns a value.
        EXPECT_EQ(test::run("exiftool -q -overwrite_original -n -Orientation=" + std::to_string(orientation) + " " +
                            test::shell_quote(path)), 0);
    }
    return path;
}

struct Rgb {
    int r, g, b;
};
Rgb pixel(const Array& a, int y, int x) {
    return {a.at<std::uint8_t>(y, x, 0), a.at<std::uint8_t>(y, x, 1), a.at<std::uint8_t>(y, x, 2)};
}
// Twelve levels leave room for JPEG loss and resampling, while the quadrants' channels, 0 or 255,
// stay far apart.
void expect_near(Rgb got, Rgb want, const char* where) {
    EXPECT_NEAR(got.r, want.r, 12) << where;
    EXPECT_NEAR(got.g, want.g, 12) << where;
    EXPECT_NEAR(got.b, want.b, 12) << where;
}

}  // namespace

TEST(Thumbnail, ReducedScaleJpegTurnedAndFitted) {
    if (!test::have_program("exiftool")) GTEST_SKIP() << "exiftool missing";
    TempDir dir;
    // 1600 × 1200 for edge 100: q = 6, decoded at 1/4 (400 × 300), turned, then blocks of 2 and Lanczos.
    const std::string path = jpeg_fixture(dir, "turned.jpg", quadrants(1200, 1600), 6);
    // Orientation 6 swaps the sides: 1600 × 1200 is shown as 1200 × 1600, and the factor 100 /
    // 1600 makes that 75 × 100.
    const auto thumb = thumbnail(path, 100);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width(), 75);
    EXPECT_EQ(thumb->height(), 100);
    EXPECT_EQ(thumb->channels(), 3);
    EXPECT_EQ(thumb->dtype(), DType::U8);
    // Turned 90° clockwise: the stored bottom left comes to the top left.
    expect_near(pixel(*thumb, 10, 10), {0, 0, 255}, "top left");
    // The samples are given as (y, x) and keep away from the blurred borders near column 37 and
    // row 50.
    expect_near(pixel(*thumb, 10, 64), {255, 0, 0}, "top right");
    expect_near(pixel(*thumb, 90, 10), {255, 255, 255}, "bottom left");
    expect_near(pixel(*thumb, 90, 64), {0, 255, 0}, "bottom right");
}

TEST(Thumbnail, SizesFollowTheAspectAndNeverEnlarge) {
    TempDir dir;
    struct Case {
        int w, h, edge, want_w, want_h;
    };
    // The longer side becomes the edge and the other follows: 480 × 112 / 640 = 84. For 1000 × 3
    // the short side would be 0.34 and is held at 1. A 60 × 40 picture is already below the edge
    // and keeps its size.
    const Case cases[] = {{1000, 3, 112, 112, 1}, {3, 1000, 112, 1, 112}, {640, 480, 112, 112, 84},
                          {480, 640, 112, 84, 112}, {60, 40, 112, 60, 40}, {300, 300, 100, 100, 100}};
    for (const Case& c : cases) {
        // The same name serves each case, so every save replaces the picture of the case before.
        const std::string path = jpeg_fixture(dir, "s.jpg", quadrants(c.h, c.w));
        const auto thumb = thumbnail(path, c.edge);
        ASSERT_TRUE(thumb) << c.w << "x" << c.h;
        EXPECT_EQ(thumb->width(), c.want_w) << c.w << "x" << c.h;
        EXPECT_EQ(thumb->height(), c.want_h) << c.w << "x" << c.h;
    }
}

TEST(Thumbnail, OtherFormatsDecodeWholeAndComeOutRgb) {
    TempDir dir;
    Photo p;
    p.path = "grey.png";
    p.rgb = _to_uint(quadrants(90, 300), 8);
    p.grayscale = true;
    Array alpha(90, 300, 1, DType::F32);
    // Half-transparent everywhere: were alpha blended into the colour, the grey checked below
    // would move away from 76.
    for (std::size_t i = 0; i < alpha.value_count(); ++i) alpha.data<float>()[i] = 0.5f;
    p.alpha = alpha;
    const std::string path = (dir / "grey.png").string();
    save_photo(p.rgb, p, path, "png");  // grey with alpha
    const auto thumb = thumbnail(path, 60);
    ASSERT_TRUE(thumb);
    // 300 to 60 is a factor of 5, so the height is 90 / 5 = 18.
    EXPECT_EQ(thumb->width(), 60);
    EXPECT_EQ(thumb->height(), 18);
    EXPECT_EQ(thumb->channels(), 3);
    // Pixel (4, 4) lies in the red quadrant, which covers 30 × 9 pixels here; 0.299 × 255 gives
    // 76.
    const Rgb grey = pixel(*thumb, 4, 4);  // red as grey: 76
    EXPECT_EQ(grey.r, grey.g);
    EXPECT_EQ(grey.g, grey.b);
    EXPECT_NEAR(grey.r, 76, 3);
}

TEST(Thumbnail, BadFilesGiveNone) {
    TempDir dir;
    test::write_file(dir / "empty.jpg", "");
    test::write_file(dir / "notes.jpg", "shopping list\n");
    // A real JPEG whose frame header claims 14000 × 13000 pixels.
    std::string big = test::read_file(jpeg_fixture(dir, "small.jpg", quadrants(16, 16)));
    // FF C0 is the baseline frame marker. Two length bytes and one precision byte follow it, which
    // puts the height at +5 and the width at +7, high byte first.
    const std::size_t sof = big.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // 13000 is stored as 50 and 200, since 50 × 256 + 200 = 13000.
    big[sof + 5] = char(13000 >> 8), big[sof + 6] = char(13000 & 0xFF);
    big[sof + 7] = char(14000 >> 8), big[sof + 8] = char(14000 & 0xFF);
    test::write_file(dir / "bomb.jpg", big);
    const std::string whole = test::read_file(jpeg_fixture(dir, "whole.jpg", quadrants(64, 64)));
    // A third of the file is dropped from the end, so the headers are whole but the picture data
    // stops early.
    test::write_file(dir / "cut.jpg", whole.substr(0, whole.size() * 2 / 3));
    for (const char* name : {"empty.jpg", "notes.jpg", "bomb.jpg", "missing.jpg", "cut.jpg"})
        EXPECT_FALSE(thumbnail((dir / name).string(), 112)) << name;
    // The control: the same JPEG with its true 16 × 16 header decodes, so bomb.jpg is refused for
    // the size it claims.
    EXPECT_TRUE(thumbnail((dir / "small.jpg").string(), 112));
}

TEST(Resize, SameSizeIsTheSameArray) {
    for (const DType t : {DType::U8, DType::U16, DType::F32}) {
        const Array a(5, 7, 3, t);
        // Array takes height first and resize takes width first, so (5, 7) and (7, 5) are the same
        // size. The result shares the buffer instead of copying it.
        EXPECT_TRUE(resize(a, 7, 5).same_buffer(a));
    }
}

TEST(Resize, EachTypeKeepsItsRangeAndFlatStaysFlat) {
    // A hard edge makes Lanczos ring: results must still stay inside each type's range.
    Array u16(8, 8, 3, DType::U16), f(8, 8, 3, DType::F32), u8(8, 8, 3, DType::U8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c) {
                u16.at<std::uint16_t>(y, x, c) = x < 4 ? 0 : 65535;
                f.at<float>(y, x, c) = x < 4 ? 0.0f : 1.0f;
                u8.at<std::uint8_t>(y, x, c) = 77;
            }
    // 8 × 8 to 21 × 5 enlarges across the hard edge and shrinks down the columns, so both
    // directions are covered in one call.
    const Array r16 = resize(u16, 21, 5);
    const Array rf = resize(f, 21, 5);
    const Array r8 = resize(u8, 3, 13);
    EXPECT_EQ(r16.dtype(), DType::U16);
    EXPECT_EQ(rf.dtype(), DType::F32);
    EXPECT_EQ(r16.width(), 21);
    EXPECT_EQ(r16.height(), 5);
    bool rang = false;
    // One index serves both results, as each has 21 × 5 × 3 = 315 values.
    for (std::size_t i = 0; i < rf.value_count(); ++i) {
        EXPECT_GE(rf.data<float>()[i], 0.0f);
        EXPECT_LE(rf.data<float>()[i], 1.0f);
        rang |= r16.data<std::uint16_t>()[i] == 65535 || r16.data<std::uint16_t>()[i] == 0;
    }
    EXPECT_TRUE(rang);  // clipped at the edge, not wrapped
    // The filter's weights must sum to one, otherwise a flat 77 would drift when shrunk across and
    // enlarged down.
    for (std::size_t i = 0; i < r8.value_count(); ++i) EXPECT_EQ(r8.data<std::uint8_t>()[i], 77);
}

TEST(Resize, SixteenBitRoundsHalfUp) {
    // Two samples shrunk to one weigh ½ each: 1000 and 1001 give exactly 1000.5.
    Array pair(1, 2, 3, DType::U16);
    const std::uint16_t values[] = {1000, 1000, 65535, 1001, 1001, 65535};
    std::copy(values, values + 6, pair.data<std::uint16_t>());
    const Array r = resize(pair, 1, 1);
    EXPECT_EQ(r.at<std::uint16_t>(0, 0, 0), 1001);  // half up, where halves-to-even would give 1000
    // Full white must stay at 65535: the half added for rounding may not carry it past the type's
    // limit and wrap it to 0.
    EXPECT_EQ(r.at<std::uint16_t>(0, 0, 2), 65535);
}

TEST(ResizeAlpha, AnyTypeToClippedFloat) {
    Array a(6, 6, 1, DType::U8);
    // The 8-bit values are 0 and 1, not 0 and 255: the checks below expect 1 to come out as 1.0,
    // so the type is converted without scaling.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) a.at<std::uint8_t>(y, x) = x < 3 ? 0 : 1;
    const Array r = _resize_alpha(a, 15, 4);
    EXPECT_EQ(r.dtype(), DType::F32);
    EXPECT_EQ(r.width(), 15);
    EXPECT_EQ(r.height(), 4);
    for (std::size_t i = 0; i < r.value_count(); ++i) {
        EXPECT_GE(r.data<float>()[i], 0.0f);
        EXPECT_LE(r.data<float>()[i], 1.0f);
    }
    // The outermost columns lie farthest from the edge between 0 and 1, and clipping takes off
    // what rings beyond either end.
    EXPECT_FLOAT_EQ(r.at<float>(0, 14), 1.0f);
    EXPECT_FLOAT_EQ(r.at<float>(0, 0), 0.0f);
}
