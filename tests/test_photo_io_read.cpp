// The photo reader: extensions, orientation, every format by content, metadata and hostile files.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "photo_io.h"
#include "support/test_util.h"

using namespace brisora;
using namespace brisora::photo_io;
namespace fs = std::filesystem;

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
    const bool real = HEIF_OK();
    EXPECT_EQ(is_supported("x.HEIC"), real);
    _force_heif_ok_for_tests(false);
    EXPECT_FALSE(is_supported("x.heic"));
    EXPECT_FALSE(is_supported("x.heif"));
    EXPECT_EQ(READ_EXTENSIONS().back(), ".tiff");
    EXPECT_EQ(READ_EXTENSIONS().size(), 7u);
    _force_heif_ok_for_tests(real);
    EXPECT_EQ(is_supported("x.heif"), real);
}

TEST(Orientation, EveryTransformMovesPixelsAsTheTableSays) {
    // 3 rows × 4 columns, value = 10 × row + column.
    Array in(3, 4, 1, DType::U16);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) in.at<std::uint16_t>(r, c) = std::uint16_t(10 * r + c);
    const int H = 3, W = 4;
    struct Case {
        int value;
        bool swap;
        std::function<std::pair<int, int>(int, int)> source;  // out(r, c) = in(source)
    };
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
        ASSERT_EQ(out.height(), k.swap ? W : H) << k.value;
        ASSERT_EQ(out.width(), k.swap ? H : W) << k.value;
        for (int r = 0; r < out.height(); ++r)
            for (int c = 0; c < out.width(); ++c) {
                const auto [sr, sc] = k.source(r, c);
                EXPECT_EQ(out.at<std::uint16_t>(r, c), in.at<std::uint16_t>(sr, sc)) << k.value;
            }
    }
    for (const int none : {0, 1, 9, -3}) EXPECT_TRUE(apply_orientation(in, none).same_buffer(in));
}
