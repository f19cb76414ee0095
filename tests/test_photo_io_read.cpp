// The photo reader: extensions, orientation, every format by content, metadata and hostile files.
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "photo/photo_io.h"
#include "support/test_util.h"

using namespace brisora;
using namespace brisora::photo_io;
namespace fs = std::filesystem;
namespace test = brisora::test;

TEST(ReadExtensions, IsSupportedFollowsTheLastComponentsExtension) {
    const std::pair<const char*, bool> cases[] = {
        {"IMG_0001.JPG", true}, {"scan.Tiff", true}, {"a.b.webp", true}, {"C:\\Photos\\IMG_0001.JPG", true},
        {"/home/u/Été/x.png", true}, {"pic.bmp", true}, {"notes.txt", false}, {"photo.jpg.zip", false},
        {"photo.", false}, {".jpg", false}, {"..jpg", false}, {"dir.jpg/file", false}, {"C:\\x.jpg\\y", false},
        {"", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(is_supported(path), expected) << path;
}

TEST(ReadExtensions, HeifFollowsTheDecoder) {
    // The real answer is kept first, since the forced one below would otherwise stay in place for
    // later tests.
    const bool real = HEIF_OK();
    EXPECT_EQ(is_supported("x.HEIC"), real);
    _force_heif_ok_for_tests(false);
    EXPECT_FALSE(is_supported("x.heic"));
    EXPECT_FALSE(is_supported("x.heif"));
    EXPECT_EQ(READ_EXTENSIONS().back(), ".tiff");
    // With HEIF off, seven extensions remain and the list ends with .tiff.
    EXPECT_EQ(READ_EXTENSIONS().size(), 7u);
    _force_heif_ok_for_tests(real);
    EXPECT_EQ(is_supported("x.heif"), real);
}

TEST(Orientation, EveryTransformMovesPixelsAsTheTableSays) {
    // 3 rows × 4 columns, value = 10 × row + column.
    Array in(3, 4, 1, DType::U16);
    // Each pixel gets a value of its own, row 2 column 3 being 23, so a pixel that lands in the
    // wrong place cannot go unnoticed.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) in.at<std::uint16_t>(r, c) = std::uint16_t(10 * r + c);
    const int H = 3, W = 4;
    struct Case {
        int value;
        bool swap;
        std::function<std::pair<int, int>(int, int)> source;  // out(r, c) = in(source)
    };
    // Each source function runs backwards, from an output position to the input pixel it shows.
    // For 6, out(0, 0) is in(2, 0), value 20: the bottom left corner moves to the top left, a
    // clockwise quarter turn.
    const Case cases[] = {
        {2, false, [&](int r, int c) { return std::pair{r, W - 1 - c}; }},
        {3, false, [&](int r, int c) { return std::pair{H - 1 - r, W - 1 - c}; }},
        {4, false, [&](int r, int c) { return std::pair{H - 1 - r, c}; }},
        {5, true, [&](int r, int c) { return std::pair{c, r}; }},
        {6, true, [&](int r, int c) { return std::pair{H - 1 - c, r}; }},
        {7, true, [&](int r, int c) { return std::pair{H - 1 - c, W - 1 - r}; }},
        {8, true, [&](int r, int c) { return std::pair{c, W - 1 - r}; }},
    };
    for (const auto& k : cases) {
        const Array out = apply_orientation(in, k.value);
        // Orientations 5 to 8 exchange height and width. A wrong size must stop the test here,
        // because the loops below would turn it into positions outside the input.
        ASSERT_EQ(out.height(), k.swap ? W : H) << k.value;
        ASSERT_EQ(out.width(), k.swap ? H : W) << k.value;
        for (int r = 0; r < out.height(); ++r)
            for (int c = 0; c < out.width(); ++c) {
                const auto [sr, sc] = k.source(r, c);
                EXPECT_EQ(out.at<std::uint16_t>(r, c), in.at<std::uint16_t>(sr, sc)) << k.value;
            }
    }
    // 1 and values outside the range 1 to 8 mean no change, and the result shares the input's
    // buffer instead of copying it.
    for (const int none : {0, 1, 9, -3}) EXPECT_TRUE(apply_orientation(in, none).same_buffer(in));
}

// ---- fixtures ------------------------------------------------------------------------

namespace {

/// The files of tools/make_photo_fixtures.py, made once per build (and again when the script
/// changes); test processes running at the same time share them under a lock.
fs::path fixtures() {
    // The static runs the fixture script's helper once per process; later calls reuse the folder.
    static const fs::path dir = test::tool_fixtures("make_photo_fixtures.py", "photo_io");
    return dir;
}

std::string fx(const std::string& name) { return (fixtures() / name).string(); }

// A macro and not a function, because GTEST_SKIP returns from the function it is written in.
// Inside a loop over files it therefore ends the whole test, and later cases are not read. The
// do/while makes it a single statement after an if or a for.
#define NEED(name)                                                                       \
    do {                                                                                 \
        if (!fs::exists(fixtures() / (name))) GTEST_SKIP() << "fixture " << (name) << " not made here"; \
    } while (0)

// Takes row before column, while Photo::size() gives width before height.
std::array<float, 3> px(const Photo& p, int row, int col) {
    return {p.rgb.at<float>(row, col, 0), p.rgb.at<float>(row, col, 1), p.rgb.at<float>(row, col, 2)};
}

/// Colour within `tol` of (r, g, b) given in 8-bit steps.
::testing::AssertionResult near_rgb(const std::array<float, 3>& got, int r, int g, int b, float tol = 0.08f) {
    // The tolerance is on the 0 to 1 scale: 0.08 is about 20 of 255 steps. A tolerance of 0 asks
    // for exactly n / 255.
    const float want[3] = {r / 255.0f, g / 255.0f, b / 255.0f};
    for (int c = 0; c < 3; ++c)
        if (std::fabs(got[std::size_t(c)] - want[c]) > tol)
            return ::testing::AssertionFailure() << "got (" << got[0] * 255 << ", " << got[1] * 255 << ", " << got[2] * 255
                                                 << "), want (" << r << ", " << g << ", " << b << ")";
    return ::testing::AssertionSuccess();
}

std::string load_error(const std::string& path) {
    try {
        load_photo(path);
    } catch (const IoError& e) {
        // Only IoError is turned into text; another exception leaves the helper and fails the test
        // that called it.
        return e.what();
    }
    return "(no error)";
}

/// The quadrant picture (64 × 48: left top red, left bottom green, right half blue) turned
/// 90° clockwise.
void expect_quad_turned_clockwise(const Photo& p, float tol) {
    EXPECT_EQ(p.size(), (std::pair{48, 64}));
    // After the turn, out(r, c) shows the stored pixel (47 - c, r). So (5, 5) comes from (42, 5),
    // green; (5, 42) from (5, 5), red; and (58, 24) from (23, 58), blue.
    EXPECT_TRUE(near_rgb(px(p, 5, 5), 0, 255, 0, tol));
    EXPECT_TRUE(near_rgb(px(p, 5, 42), 255, 0, 0, tol));
    EXPECT_TRUE(near_rgb(px(p, 58, 24), 0, 0, 255, tol));
}

// Shared by the three oversized fixtures and compared whole, so any change of wording in the
// reader has to be made here too. Their 182 million pixels lie about 3 million over the limit.
const std::string LIMIT_MESSAGE =
    "Image size (182000000 pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS attack.";

}  // namespace

// ---- JPEG ------------------------------------------------------------------------------

TEST(ReadJpeg, OrientationSixTurnsPixelsAndKeepsTheTag) {
    NEED("orient6.jpg");
    const Photo p = load_photo(fx("orient6.jpg"));
    expect_quad_turned_clockwise(p, 0.08f);
    ASSERT_TRUE(p.exif);
    // The pixels are already upright but the tag still says 6. Code that uses both must not turn
    // the picture a second time.
    EXPECT_EQ(p.exif->orientation(), 6);
    EXPECT_EQ(p.source_format, "JPEG");
    EXPECT_EQ(p.bits, 8);
    EXPECT_FALSE(p.grayscale);
    EXPECT_FALSE(p.alpha);
}

TEST(ReadJpeg, XmpOrientationWhenExifHasNone) {
    NEED("xmp8.jpg");
    const Photo p = load_photo(fx("xmp8.jpg"));
    EXPECT_EQ(p.size(), (std::pair{48, 64}));
    // Orientation 8 turns counter-clockwise: out(r, c) shows the stored pixel (c, 63 - r). So (5,
    // 24) comes from (24, 58), in the blue half.
    EXPECT_TRUE(near_rgb(px(p, 5, 24), 0, 0, 255));
    EXPECT_TRUE(near_rgb(px(p, 58, 5), 255, 0, 0));
    EXPECT_TRUE(near_rgb(px(p, 58, 42), 0, 255, 0));
    EXPECT_EQ(p.exif->orientation(), 8) << "the XMP value is entered as tag 274";
}

// A JPEG segment holds less than 64 KB, so a larger profile is split over several. The joined
// bytes must equal the original file exactly.
TEST(ReadJpeg, ProfileOverTwoSegmentsIsJoined) {
    NEED("icc2.jpg");
    const Photo p = load_photo(fx("icc2.jpg"));
    ASSERT_TRUE(p.icc);
    const std::string want = test::read_file(fixtures() / "big.icc");
    EXPECT_EQ(std::string(p.icc->begin(), p.icc->end()), want);
}

TEST(ReadJpeg, IncompleteProfileIsDropped) {
    NEED("icc_incomplete.jpg");
    // Part of a profile is useless, so it is left out, but the photo still loads.
    EXPECT_FALSE(load_photo(fx("icc_incomplete.jpg")).icc);
}

TEST(ReadJpeg, GreyCmykAndMpo) {
    NEED("grey.jpg");
    const Photo grey = load_photo(fx("grey.jpg"));
    EXPECT_TRUE(grey.grayscale);
    // A grey photo still has three colour channels, all with the same value.
    EXPECT_EQ(grey.rgb.at<float>(3, 3, 0), grey.rgb.at<float>(3, 3, 2));

    NEED("cmyk.jpg");
    const Photo cmyk = load_photo(fx("cmyk.jpg"));
    EXPECT_FALSE(cmyk.icc) << "a CMYK profile does not describe the converted pixels";
    EXPECT_FALSE(cmyk.grayscale);
    // The tolerance of 0.03 allows about 7 of 255 steps for the conversion from CMYK and the JPEG
    // loss.
    EXPECT_TRUE(near_rgb(px(cmyk, 4, 4), 255, 0, 127, 0.03f));

    NEED("two.mpo");
    const Photo mpo = load_photo(fx("two.mpo"));
    // The container gets its own format name although the pictures in it are JPEG; the first one
    // is what loads.
    EXPECT_EQ(mpo.source_format, "MPO");
    EXPECT_TRUE(near_rgb(px(mpo, 8, 8), 255, 0, 0));
}

TEST(ReadJpeg, JpegUnderATiffNameIsLoggedThenRead) {
    NEED("jpeg_named.tif");
    const Photo p = load_photo(fx("jpeg_named.tif"));
    // The content decides the format, not the .tif in the name.
    EXPECT_EQ(p.source_format, "JPEG");
    EXPECT_EQ(p.bits, 8);
}

// ---- PNG -------------------------------------------------------------------------------

TEST(ReadPng, PaletteTransparencyBecomesAlpha) {
    NEED("palette_trns.png");
    const Photo p = load_photo(fx("palette_trns.png"));
    ASSERT_TRUE(p.alpha);
    EXPECT_EQ(p.alpha->at<float>(0, 0), 1.0f);
    EXPECT_EQ(p.alpha->at<float>(0, 1), 0.0f);
    // PNG transparency is stored per palette entry: here opaque, clear and half, in that order of
    // pixels.
    EXPECT_EQ(p.alpha->at<float>(1, 0), 128 / 255.0f);
    // The fully transparent pixel keeps its stored green; the colour is not blanked or multiplied
    // by alpha.
    EXPECT_TRUE(near_rgb(px(p, 0, 1), 0, 255, 0, 0));
    EXPECT_FALSE(p.grayscale);
    EXPECT_TRUE(peek(fx("palette_trns.png")).has_transparency);
}

TEST(ReadPng, OrientationFromExifChunkRawProfileAndXmp) {
    // Stored 3 × 2: red blue blue / green white black.
    for (const char* file : {"exif6.png", "rawprofile8.png", "xmp3.png"}) NEED(file);
    const Photo six = load_photo(fx("exif6.png"));
    EXPECT_EQ(six.size(), (std::pair{2, 3}));
    // Turned clockwise, the stored left column read from the bottom up becomes the top row: green,
    // then red. The black pixel at the stored bottom right ends at the bottom left.
    EXPECT_TRUE(near_rgb(px(six, 0, 0), 0, 255, 0, 0));
    EXPECT_TRUE(near_rgb(px(six, 0, 1), 255, 0, 0, 0));
    EXPECT_TRUE(near_rgb(px(six, 2, 0), 0, 0, 0, 0));
    // The byte order comes from the EXIF block itself and is kept with the tags.
    EXPECT_EQ(six.exif->byte_order, ByteOrder::Big);

    const Photo eight = load_photo(fx("rawprofile8.png"));
    EXPECT_EQ(eight.exif->orientation(), 8);
    // Counter-clockwise, the stored right column becomes the top row, so the blue top right pixel
    // comes first and green ends at the bottom right.
    EXPECT_TRUE(near_rgb(px(eight, 0, 0), 0, 0, 255, 0));
    EXPECT_TRUE(near_rgb(px(eight, 2, 1), 0, 255, 0, 0));

    const Photo three = load_photo(fx("xmp3.png"));
    EXPECT_EQ(three.size(), (std::pair{3, 2}));
    EXPECT_EQ(three.exif->orientation(), 3);
    // A half turn keeps the size and exchanges opposite corners: black comes first and red last.
    EXPECT_TRUE(near_rgb(px(three, 0, 0), 0, 0, 0, 0));
    EXPECT_TRUE(near_rgb(px(three, 1, 2), 255, 0, 0, 0));
}

TEST(ReadPng, InterlacedProfileAndBombs) {
    for (const char* file : {"interlaced.png", "iccp.png", "iccp_bomb.png", "ztxt_bomb.png"}) NEED(file);
    const Photo inter = load_photo(fx("interlaced.png"));
    // Interlacing stores the pixels in scattered passes. The green value 10 × row + column differs
    // at each of these positions, so a misplaced pass would show.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(inter.rgb.at<float>(r, c, 1), float(10 * r + c) / 255.0f);
    ASSERT_TRUE(load_photo(fx("iccp.png")).icc);
    EXPECT_EQ(load_photo(fx("iccp.png")).icc->size(), 300u);
    // A profile or text that inflates past the cap is dropped; the picture still reads.
    EXPECT_FALSE(load_photo(fx("iccp_bomb.png")).icc);
    const Photo text = load_photo(fx("ztxt_bomb.png"));
    // The oversized text was to give the EXIF data. Without it the block may be absent or empty;
    // both are accepted.
    EXPECT_TRUE(!text.exif || text.exif->empty());
}

// ---- WebP ------------------------------------------------------------------------------

TEST(ReadWebp, AlphaExifProfileAndFirstFrame) {
    for (const char* file : {"alpha.webp", "solid.webp", "exif6.webp", "icc.webp", "anim.webp"}) NEED(file);
    const Photo alpha = load_photo(fx("alpha.webp"));
    ASSERT_TRUE(alpha.alpha);
    EXPECT_EQ(alpha.alpha->at<float>(0, 0), 128 / 255.0f);
    // The colour stays full red beside an alpha of 128, so it is not premultiplied.
    EXPECT_TRUE(near_rgb(px(alpha, 0, 0), 255, 0, 0, 0));
    EXPECT_EQ(alpha.source_format, "WEBP");
    // Without transparency there is no alpha plane at all, rather than one filled with 1.
    EXPECT_FALSE(load_photo(fx("solid.webp")).alpha);

    const Photo six = load_photo(fx("exif6.webp"));
    EXPECT_EQ(six.size(), (std::pair{2, 3}));
    EXPECT_EQ(six.exif->orientation(), 6);
    // As in the PNG case, the stored top left red pixel moves to the top right.
    EXPECT_TRUE(near_rgb(px(six, 0, 1), 255, 0, 0, 0));

    EXPECT_EQ(load_photo(fx("icc.webp")).icc->size(), 400u);

    const Photo anim = load_photo(fx("anim.webp"));
    EXPECT_EQ(anim.size(), (std::pair{4, 4}));
    EXPECT_TRUE(near_rgb(px(anim, 2, 2), 255, 0, 0, 0)) << "the first frame, not the second";
    EXPECT_FALSE(anim.alpha);
}

// ---- TIFF ------------------------------------------------------------------------------

TEST(ReadTiff, SixteenBitRgbByNameAtFullDepth) {
    // First pixel 65535, 1, 0; then 32768. Each file holds a 200-byte profile.
    const char* files[] = {"rgb16_le.TIF", "rgb16_be.tif", "rgb16_zip.tif", "rgb16_lzw.tif", "rgb16_bigtiff.tif",
                           "rgb16_tiled.tif"};
    // Byte order, compression, BigTIFF and tiles change only how the file is stored, so the same
    // expectations hold for each.
    for (const char* file : files) {
        SCOPED_TRACE(file);
        NEED(file);
        const Photo p = load_photo(fx(file));
        EXPECT_EQ(p.bits, 16);
        EXPECT_FALSE(p.grayscale);
        EXPECT_EQ(p.source_format, "TIFF");
        // The value 1 of 65535 shows the full depth: at 8 bits it would round to 0.
        EXPECT_EQ(px(p, 0, 0), (std::array<float, 3>{1.0f, 1 / 65535.0f, 0.0f}));
        EXPECT_EQ(p.rgb.at<float>(1, 1, 2), 32768 / 65535.0f);
        ASSERT_TRUE(p.icc);
        EXPECT_EQ(p.icc->size(), 200u);
        EXPECT_FALSE(p.alpha);
    }
}

TEST(ReadTiff, SameBytesUnderAnotherNameReadAtEightBits) {
    NEED("rgb16_le_named.png");
    const Photo p = load_photo(fx("rgb16_le_named.png"));
    // With a name that is not a TIFF's, the picture is still recognised by content but read at 8
    // bits. The middle sample, 1 of 65535, becomes 0.
    EXPECT_EQ(p.bits, 8);
    EXPECT_EQ(p.source_format, "TIFF");
    EXPECT_EQ(px(p, 0, 0), (std::array<float, 3>{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(p.icc->size(), 200u);
}

TEST(ReadTiff, OrientationAndOpaqueAlphaOfTheDeepReader) {
    for (const char* file : {"orient6_16.tif", "rgba16_opaque.tif"}) NEED(file);
    // Stored 3 × 2, value 1000 × (row × 3 + column); turned clockwise.
    const Photo p = load_photo(fx("orient6_16.tif"));
    EXPECT_EQ(p.size(), (std::pair{2, 3}));
    // The stored rows are 0, 1000, 2000 and 3000, 4000, 5000. A clockwise turn puts the lower left
    // 3000 first with 0 beside it, and 5000 at the bottom left.
    EXPECT_EQ(p.rgb.at<float>(0, 0, 0), 3000 / 65535.0f);
    EXPECT_EQ(p.rgb.at<float>(0, 1, 0), 0.0f);
    EXPECT_EQ(p.rgb.at<float>(2, 0, 0), 5000 / 65535.0f);
    EXPECT_EQ(p.exif->orientation(), 6);

    const Photo rgba = load_photo(fx("rgba16_opaque.tif"));
    ASSERT_TRUE(rgba.alpha) << "the deep reader keeps an opaque alpha";
    EXPECT_EQ(rgba.alpha->at<float>(1, 0), 1.0f);
    EXPECT_EQ(rgba.rgb.at<float>(1, 0, 2), 6 / 65535.0f);
    EXPECT_TRUE(peek(fx("rgba16_opaque.tif")).has_transparency);
}

TEST(ReadLayouts, EachDecodedLayoutGivesDepthGreyAlphaAndValues) {
    struct Case {
        const char* file;
        const char* format;
        int bits;
        bool grey;
        float alpha;  // of the first pixel; below 0: no alpha plane
        bool icc;
        std::array<float, 3> first;
        // Left empty when the second pixel is not checked.
        std::optional<std::array<float, 3>> second;
    };
    // One step of a 16-bit sample. The table uses it for values that an 8-bit reading would lose.
    const float g16 = 1 / 65535.0f;
    // A few pairs show the rules. 16-bit grey keeps its depth, but 16-bit RGB and grey with alpha
    // in a PNG come out at 8. Grey with alpha counts as grey at 8 bits, yet not at 16. An opaque
    // alpha in a PNG is dropped, while the 16-bit TIFF above keeps its own.
    const Case cases[] = {
        {"rgb_trns.png", "PNG", 8, false, -1, false, {0, 0, 0}, {{1, 1, 1}}},
        {"grey16.png", "PNG", 16, true, -1, false, {1, 1, 1}, {{g16, g16, g16}}},
        {"rgb16.png", "PNG", 8, false, -1, false, {0x12 / 255.0f, 0xAB / 255.0f, 0xFF / 255.0f}, {}},
        {"greyalpha16.png", "PNG", 8, false, 0x40 / 255.0f, false, {0x80 / 255.0f, 0x80 / 255.0f, 0x80 / 255.0f}, {}},
        {"greyalpha8.png", "PNG", 8, true, 50 / 255.0f, false, {100 / 255.0f, 100 / 255.0f, 100 / 255.0f}, {}},
        {"rgba_opaque.png", "PNG", 8, false, -1, false, {1 / 255.0f, 2 / 255.0f, 3 / 255.0f}, {}},
        {"grey1.png", "PNG", 8, true, -1, false, {1, 1, 1}, {{0, 0, 0}}},
        {"grey4.png", "PNG", 8, true, -1, false, {1, 1, 1}, {}},
        {"anim.png", "PNG", 8, false, -1, false, {1, 0, 0}, {{1, 0, 0}}},
        {"cmyk16.tif", "TIFF", 8, false, -1, false, {1, 0, 127 / 255.0f}, {}},
        {"cmyk8.tif", "TIFF", 8, false, -1, false, {1, 0, 127 / 255.0f}, {}},
        {"grey16.tif", "TIFF", 16, true, -1, false, {1, 1, 1}, {{0, 0, 0}}},
        {"float_grey.tif", "TIFF", 8, true, -1, false, {1, 1, 1}, {{0.5f, 0.5f, 0.5f}}},
        {"int16_grey.tif", "TIFF", 16, true, -1, false, {0, 0, 0}, {{300 * g16, 300 * g16, 300 * g16}}},
        {"white_is_zero.tif", "TIFF", 8, true, -1, false, {1, 1, 1}, {{0, 0, 0}}},
        {"palette8.tif", "TIFF", 8, false, -1, false, {0, 0, 0}, {{1, 0, 128 / 255.0f}}},
        {"rgba8_assoc.tif", "TIFF", 8, false, 128 / 255.0f, false, {127 / 255.0f, 0, 0}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        NEED(c.file);
        const Photo p = load_photo(fx(c.file));
        EXPECT_EQ(p.source_format, c.format);
        EXPECT_EQ(p.bits, c.bits);
        EXPECT_EQ(p.grayscale, c.grey);
        EXPECT_EQ(p.icc.has_value(), c.icc);
        // Compared without tolerance, so the table writes each value as the same division, such as
        // 100 / 255.0f, and not as a rounded decimal.
        EXPECT_EQ(px(p, 0, 0), c.first);
        if (c.second) {
            EXPECT_EQ(px(p, 0, 1), *c.second);
        }
        ASSERT_EQ(p.alpha.has_value(), c.alpha >= 0);
        if (p.alpha) {
            EXPECT_EQ(p.alpha->at<float>(0, 0), c.alpha);
        }
    }
}

TEST(ReadTiff, DamagedFilesFailCleanly) {
    for (const char* file : {"truncated16.tif", "exif_loop.tif"}) NEED(file);
    EXPECT_THROW(load_photo(fx("truncated16.tif")), IoError);
    NEED("many_samples.tif");
    try {
        // Either outcome passes: the right size or an IoError. Another exception or a crash does
        // not.
        EXPECT_EQ(load_photo(fx("many_samples.tif")).size(), (std::pair{2, 2}));
    } catch (const IoError&) {
        // a refusal with libtiff's message is as good
    }
    const Photo loop = load_photo(fx("exif_loop.tif"));
    // The photo itself loads. Only the nested directory is left out, so the reader does not follow
    // the loop round again.
    EXPECT_FALSE(loop.exif->exif) << "an EXIF pointer back to the first directory is refused";
}

// ---- HEIF ------------------------------------------------------------------------------

TEST(ReadHeif, RotationAppliedOnceAndOrientationReset) {
    // Checked before the fixture, so a build without the decoder skips with the reason that
    // applies.
    if (!HEIF_OK()) GTEST_SKIP() << "no HEIF decoder";
    NEED("rotated.heic");
    const Photo p = load_photo(fx("rotated.heic"));
    EXPECT_EQ(p.source_format, "HEIF");
    // The container turns it clockwise; the EXIF orientation 6 must not turn it again.
    expect_quad_turned_clockwise(p, 0.12f);
    ASSERT_TRUE(p.exif);
    // Unlike the JPEG case, where the tag stays at 6, the tag is reset here because the container
    // has already done the turn.
    EXPECT_EQ(p.exif->orientation(), 1);
}

TEST(ReadHeif, WithoutTheDecoderHeicIsNotAPhoto) {
    NEED("rotated.heic");
    const bool real = HEIF_OK();
    _force_heif_ok_for_tests(false);
    EXPECT_FALSE(is_supported(fx("rotated.heic")));
    // With the decoder off, the file gives the same message as any unknown content, and peek
    // reports no format. Neither mentions HEIF.
    EXPECT_EQ(load_error(fx("rotated.heic")), "cannot identify image file '" + fx("rotated.heic") + "'");
    EXPECT_EQ(peek(fx("rotated.heic")).format, "");
    // Puts the real answer back for the tests that follow. The checks above are EXPECTs, so a
    // failed one does not skip this line.
    _force_heif_ok_for_tests(real);
}

// ---- bad and hostile files ---------------------------------------------------------------

TEST(ReadErrors, UnidentifiedMissingTruncated) {
    test::TempDir dir;
    const std::string empty = (dir / "empty.jpg").string(), text = (dir / "notes.jpg").string();
    test::write_file(empty, "");
    test::write_file(text, "shopping: bread, milk\n");
    EXPECT_EQ(load_error(empty), "cannot identify image file '" + empty + "'");
    EXPECT_EQ(load_error(text), "cannot identify image file '" + text + "'");
    const std::string quote = (dir / "it's.png").string();
    test::write_file(quote, "x");
    // A path with a single quote in it is wrapped in double quotes, the way Python prints such a
    // string.
    EXPECT_EQ(load_error(quote), "cannot identify image file \"" + quote + "\"");

    const std::string missing = (dir / "gone.jpg").string();
    // Caught by hand and not through load_error, because the error number has to be checked as
    // well as the text.
    try {
        load_photo(missing);
        ADD_FAILURE() << "no error";
    } catch (const IoError& e) {
        EXPECT_EQ(e.errno_value, ENOENT);
        EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + missing + "'");
    }
    // A directory exists and can be opened, yet it has no bytes to read as a photo, so it must
    // fail as an IoError too.
    EXPECT_THROW(load_photo(dir.path().string()), IoError);

    for (const char* file : {"truncated.jpg", "truncated.png"}) NEED(file);
    // The JPEG message is compared word for word; for the PNG only the type of the error is fixed.
    EXPECT_EQ(load_error(fx("truncated.jpg")), "Premature end of JPEG file");
    EXPECT_THROW(load_photo(fx("truncated.png")), IoError);
}

TEST(ReadErrors, AFifoOrADeviceIsRefusedAtOnce) {
    test::TempDir dir;
    const fs::path fifo = dir / "pipe.jpg";
    // Opening a FIFO for reading normally blocks until a writer comes. The reader therefore has to
    // look at the file's type before it waits on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo.string(), std::string("/dev/zero"), std::string("/dev/urandom")}) {
        SCOPED_TRACE(path);
        // The two devices may not exist on every system; the FIFO was just made.
        if (!fs::exists(path)) continue;
        // In a thread, so a reader that waits on the FIFO can be let go by a writer of ours.
        auto load = std::async(std::launch::async, [&] { return load_error(path); });
        if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the reader waits on the file";
            // Opening for writing without blocking succeeds only while a reader has the FIFO open.
            // Opening and closing it lets that reader go on to an end of file, so the get() below
            // can return.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        EXPECT_EQ(load.get(), "cannot identify image file '" + path + "' (not a regular file)");
        EXPECT_EQ(peek(path).format, "");
        // The header and thumbnail paths must refuse the file as well; they report nothing instead
        // of throwing.
        EXPECT_FALSE(thumbnail(path, 64));
    }
}

TEST(ReadErrors, TheExportEndsAtOnceOnAFifoOrADevice) {
    test::TempDir dir;
    const fs::path fifo = dir / "pipe.png", video = dir / "pipe.mp4";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(video.c_str(), 0600), 0);
    // Runs the real export program in a process of its own, so a hang can be killed without taking
    // the tests down.
    const fs::path bench = test::build_dir() / "brisora_bench";
    if (!fs::exists(bench)) GTEST_SKIP() << "no brisora_bench";
    std::string out;
    // timeout(1) ends a reader that would wait or read for ever; 124 would be its mark.
    const int rc = test::run("LOCALAPPDATA=" + test::shell_quote(dir.path().string()) + " timeout -s KILL 50 " +
                                 test::shell_quote(bench.string()) + " export " +
                                 test::shell_quote((dir / "out").string()) + " --models " +
                                 test::shell_quote((test::build_dir() / "test_models").string()) + " " +
                                 test::shell_quote(fifo.string()) +
                                 " /dev/zero " + test::shell_quote(video.string()) + " 2>/dev/null",
                             &out);
    // The exit code is 0 although all three inputs fail: failures are reported per file in the
    // output, not through the code.
    EXPECT_EQ(rc, 0) << out;
    // A photo that is no regular file is no photo; FFmpeg is never given such a video.
    const std::pair<std::string, std::string> cases[] = {{fifo.string(), "this is not a photo Brisora can read"},
                                                         {"/dev/zero", "this is not a photo Brisora can read"},
                                                         {video.string(), "the file could not be opened"}};
    for (const auto& [path, detail] : cases) {
        const std::string item = "\"file\":\"" + path + "\"";
        const auto at = out.find(item);
        ASSERT_NE(at, std::string::npos) << out;
        // Cuts out the one line that names this file, so a state or detail from another file
        // cannot satisfy the checks. On the first line rfind gives npos, and npos + 1 wraps to 0,
        // the start of the text.
        const std::string line = out.substr(out.rfind('\n', at) + 1, out.find('\n', at) - out.rfind('\n', at) - 1);
        EXPECT_NE(line.find("\"state\":\"error\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"detail\":\"" + detail + "\""), std::string::npos) << line;
    }
    // Nothing may be written for refused files. The call throws if the folder is missing, so the
    // export must also have created it.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST(ReadErrors, PixelLimitRefusesBeforeAllocating) {
    for (const char* file : {"huge.jpg", "huge.png", "huge16.tif"}) {
        SCOPED_TRACE(file);
        NEED(file);
        // ru_maxrss is the highest memory use of the process so far and does not fall again. The
        // difference is what this refusal adds to that peak, and it must stay below 64 MB.
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        EXPECT_EQ(load_error(fx(file)), LIMIT_MESSAGE);
        EXPECT_EQ(peek(fx(file)).format, "");
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        // 182 million pixels would take 2 GB; a refusal takes next to nothing.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes of peak memory";
    }
}

TEST(ReadErrors, TenThousandSquareLoads) {
    NEED("big10k.png");
    const Photo p = load_photo(fx("big10k.png"));
    // 100 million pixels lie under the limit of 178956970, so this must load. Three float channels
    // alone take 1.2 GB.
    EXPECT_EQ(p.size(), (std::pair{10000, 10000}));
    // The very last pixel shows that offsets into so large an array reach the end correctly.
    EXPECT_EQ(p.rgb.at<float>(9999, 9999, 2), 0.0f);
    EXPECT_TRUE(p.grayscale);
}

TEST(ReadPaths, AccentedFolderReadsLikeAnyOther) {
    NEED("quad.jpg");
    test::TempDir dir;
    fs::create_directories(dir / "Été");
    const fs::path copy = dir / "Été" / "phôto.jpg";
    fs::copy_file(fixtures() / "quad.jpg", copy);
    const Photo p = load_photo(copy.string());
    // The photo keeps the path exactly as it was given, accents included.
    EXPECT_EQ(p.path, copy.string());
    EXPECT_EQ(p.size(), (std::pair{64, 48}));
}

// ---- header facts ---------------------------------------------------------------------------

TEST(Peek, FormatAndTransparencyFromTheHeader) {
    struct Case {
        const char* file;
        const char* format;
        bool transparent;
    };
    // Transparency here means what the header declares, not what the pixels hold: rgba_opaque.png
    // counts as transparent although loading it gives no alpha. A file cut short still has a
    // format, since its header is whole, while one over the pixel limit has none.
    const Case cases[] = {
        {"palette_trns.png", "PNG", true}, {"rgba_opaque.png", "PNG", true}, {"rgb_trns.png", "PNG", false},
        {"greyalpha8.png", "PNG", true},   {"alpha.webp", "WEBP", true},     {"solid.webp", "WEBP", false},
        {"quad.jpg", "JPEG", false},       {"two.mpo", "MPO", false},        {"rgb16_le.TIF", "TIFF", false},
        {"huge.png", "", false},           {"truncated.jpg", "JPEG", false}, {"quad.ppm", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        NEED(c.file);
        const HeaderFacts f = peek(fx(c.file));
        EXPECT_EQ(f.format, c.format);
        EXPECT_EQ(f.has_transparency, c.transparent);
    }
    // A missing file gives empty facts and no exception, unlike load_photo.
    EXPECT_EQ(peek("/nonexistent/x.jpg").format, "");
}
