// The result display without a window: display levels, the detail point, block boxes and blocks,
// 8-bit conversion, the area reduction, the 8-bit reader's per-call limit and the cache's trim.
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/results.h"
#include "engine/resample.h"
#include "photo/photo_io.h"
#include "support/test_util.h"

namespace brisora {
namespace {

using ui::BlockKey;

// Array takes the height first, then the width. One memset is enough because each channel is a
// single byte and all have the same value.
Array flat(int w, int h, std::uint8_t v = 128) {
    Array a(h, w, 3, DType::U8);
    std::memset(a.bytes(), v, a.byte_size());
    return a;
}

// A picture with noise inside one cell of the 6 × 6 grid (a margin keeps its edges from the
// neighbours), grey elsewhere.
Array detail_in_cell(int w, int h, int cx, int cy) {
    // The margin is a sixth of a cell on each side. At 600 × 400 with cx = 4 the cell spans x from
    // 400 to 500 and the noise from 416 to 484.
    Array a = flat(w, h, 128);
    const int mx = w / 36, my = h / 36;
    for (int y = cy * h / 6 + my; y < (cy + 1) * h / 6 - my; ++y)
        for (int x = cx * w / 6 + mx; x < (cx + 1) * w / 6 - mx; ++x) {
            // A hash of the position instead of a random generator, so every run gets the same
            // picture. Unsigned arithmetic wraps by definition, and the result lies between 100
            // and 249, equal in all three channels.
            const unsigned n = unsigned(x) * 2654435761u ^ unsigned(y) * 40503u;
            for (int c = 0; c < 3; ++c) a.at<std::uint8_t>(y, x, c) = std::uint8_t(100 + (n >> 13) % 150);
        }
    return a;
}

std::vector<QSize> level_sizes(const ui::DisplayLevels& levels) {
    std::vector<QSize> out;
    for (const auto& l : levels) out.push_back(l.image.size());
    return out;
}

// ---- display levels ---------------------------------------------------------------------

TEST(Halvings, StopWhenTheShortSideHalvedFallsBelowTheSmallest) {
    // Sizes round up when halved: 1707 gives 854, then 427, then 214. The stop is decided on the
    // unrounded half: 256 still gives 128, while 255 would give 127.5 and stays a single level.
    struct Case {
        int w, h;
        std::vector<QSize> sizes;
    };
    const Case cases[] = {
        {2560, 1707, {{2560, 1707}, {1280, 854}, {640, 427}, {320, 214}}},
        {1920, 1080, {{1920, 1080}, {960, 540}, {480, 270}, {240, 135}}},
        {256, 256, {{256, 256}, {128, 128}}},
        {255, 400, {{255, 400}}},
    };
    for (const Case& c : cases) {
        const ui::DisplayLevels levels = _source_levels(flat(c.w, c.h));
        EXPECT_EQ(level_sizes(levels), c.sizes) << c.w << " x " << c.h;
        double res = 1.0;
        for (const auto& l : levels) {
            // Exact comparison is fine, since halving a power of two loses nothing in a double.
            EXPECT_EQ(l.res, res);
            EXPECT_EQ(l.image.format(), QImage::Format_RGB32);
            res /= 2.0;
        }
    }
}

TEST(Halvings, OddEdgesAverageThePixelsTheyHave) {
    // 3 × 3: the last column and row have one pixel across or down.
    Array a(3, 3, 3, DType::U8);
    // The values run from 0 to 80 in steps of ten, row by row, so each average below can be worked
    // out by hand.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 3; ++c) a.at<std::uint8_t>(y, x, c) = std::uint8_t(y * 3 + x) * 10;
    // The first level is given resolution 2.0, and a smallest side of 1 lets the series run down
    // to a single pixel.
    const ui::DisplayLevels levels = _halvings(a, 2.0, 1);
    ASSERT_EQ(levels.size(), 3u);  // 3, 2, 1 pixels across
    EXPECT_EQ(levels[1].res, 1.0);
    const QImage& half = levels[1].image;
    ASSERT_EQ(half.size(), QSize(2, 2));
    EXPECT_EQ(qRed(half.pixel(0, 0)), 20);   // (0 + 10 + 30 + 40) / 4
    EXPECT_EQ(qRed(half.pixel(1, 0)), 35);   // (20 + 50) / 2
    EXPECT_EQ(qRed(half.pixel(0, 1)), 65);   // (60 + 70) / 2
    // The corner has only the pixel (2, 2), so its value of 80 passes through unchanged.
    EXPECT_EQ(qRed(half.pixel(1, 1)), 80);
}

// ---- the detail point ------------------------------------------------------------------------

TEST(DetailFocus, AFlatOrDarkPictureGivesTheTopLeftCell) {
    // The centre of the first of six cells, as a fraction of the picture: 0.5 / 6 = 1 / 12.
    const std::pair<double, double> corner{1.0 / 12, 1.0 / 12};
    EXPECT_EQ(_detail_focus(flat(600, 400)), corner);
    // The noise is still there after the division, from 7 to 19 on a ground of 9, but it is too
    // dark to draw the focus to its cell.
    Array dark = detail_in_cell(600, 400, 4, 4);
    for (std::size_t i = 0; i < dark.byte_size(); ++i) dark.bytes()[i] = std::uint8_t(dark.bytes()[i] / 13);  // ≤ 19
    EXPECT_EQ(_detail_focus(dark), corner);
    EXPECT_EQ(_detail_focus(flat(1, 1)), corner);
}

TEST(DetailFocus, FindsTheCellWithDetail) {
    // The column and row differ in every pair, so exchanging the two axes would fail the test.
    for (auto [cx, cy] : {std::pair{4, 1}, std::pair{0, 5}, std::pair{2, 3}}) {
        const auto focus = _detail_focus(detail_in_cell(1200, 900, cx, cy));
        EXPECT_DOUBLE_EQ(focus.first, (cx + 0.5) / 6) << cx << "," << cy;
        EXPECT_DOUBLE_EQ(focus.second, (cy + 0.5) / 6) << cx << "," << cy;
    }
}

TEST(DetailFocus, EqualScoresGoToTheEarlierCell) {
    // The same detail in two cells at the same distance from the centre: (1, 1) and, shifted by
    // an even 300 pixels so the small copy samples it alike, (4, 4).
    Array a = detail_in_cell(600, 600, 1, 1);
    for (int y = 100; y < 200; ++y)
        for (int x = 100; x < 200; ++x)
            for (int c = 0; c < 3; ++c) a.at<std::uint8_t>(y + 300, x + 300, c) = a.at<std::uint8_t>(y, x, c);
    // Cell (1, 1) comes first in row order, so a later cell needs a strictly better score to win.
    EXPECT_EQ(_detail_focus(a), (std::pair{1.5 / 6, 1.5 / 6}));
}

TEST(DetailFocus, OneRowOrColumnStillGivesAPoint) {
    Array row(1, 700, 3, DType::U8);
    // Right of x = 500 the columns alternate between 40 and 240; the rest is flat grey.
    for (int x = 0; x < 700; ++x)
        for (int c = 0; c < 3; ++c) row.at<std::uint8_t>(0, x, c) = x > 500 ? std::uint8_t((x % 2) * 200 + 40) : 128;
    // With one row most cells cover no pixels. The horizontal result only has to stay within the
    // picture, while the vertical one must be the first row of cells.
    const auto focus = _detail_focus(row);
    EXPECT_GE(focus.first, 0.0);
    EXPECT_LE(focus.first, 1.0);
    EXPECT_DOUBLE_EQ(focus.second, 1.0 / 12);
    Array column(700, 1, 3, DType::U8);
    std::memset(column.bytes(), 90, column.byte_size());
    EXPECT_EQ(_detail_focus(column), (std::pair{1.0 / 12, 1.0 / 12}));
}

TEST(DetailFocus, FloatPicturesAreUsedAsTheyAre) {
    const Array u8 = detail_in_cell(600, 600, 3, 2);
    // Both calls must pick the same cell; the points are cell centres, so they can be compared
    // exactly.
    EXPECT_EQ(_detail_focus(resample::unit_from_u8(u8)), _detail_focus(u8));
}

// ---- 8-bit conversion --------------------------------------------------------------------------

TEST(U8, SixteenBitKeepsTheHighByteAndFloatsRoundAndClip) {
    Array deep(1, 2, 3, DType::U16);
    // 255 is the telling value: keeping the high byte gives 0, whereas scaling by 1/257 with
    // rounding would give 1.
    const std::uint16_t values[] = {257, 65535, 255, 256, 0, 1};
    std::memcpy(deep.bytes(), values, sizeof values);
    const Array a = _u8(deep);
    const std::uint8_t want[] = {1, 255, 0, 1, 0, 0};
    EXPECT_EQ(0, std::memcmp(a.bytes(), want, 6));

    Array f(1, 1, 3, DType::F32);
    // 0.5 × 255 = 127.5 rounds to 128; the other two lie outside 0 to 1 and must clip rather than
    // wrap around.
    f.at<float>(0, 0, 0) = 0.5f, f.at<float>(0, 0, 1) = -0.2f, f.at<float>(0, 0, 2) = 1.3f;
    const Array b = _u8(f);
    EXPECT_EQ(b.at<std::uint8_t>(0, 0, 0), 128);
    EXPECT_EQ(b.at<std::uint8_t>(0, 0, 1), 0);
    EXPECT_EQ(b.at<std::uint8_t>(0, 0, 2), 255);
}

TEST(U8, TakesTheFirstThreeChannelsOrSpreadsGrey) {
    Array rgba(1, 1, 4, DType::U8);
    const std::uint8_t px[] = {1, 2, 3, 4};
    std::memcpy(rgba.bytes(), px, 4);
    const Array a = _u8(rgba);
    ASSERT_EQ(a.channels(), 3);
    EXPECT_EQ(a.at<std::uint8_t>(0, 0, 2), 3);
    Array grey(1, 1, 1, DType::U16);
    grey.at<std::uint16_t>(0, 0) = 0xAB00;
    const Array g = _u8(grey);
    EXPECT_EQ(g.at<std::uint8_t>(0, 0, 0), 0xAB);
    // The last channel is checked as well, since grey has to be spread over all three.
    EXPECT_EQ(g.at<std::uint8_t>(0, 0, 2), 0xAB);
    Array rgb(2, 2, 3, DType::U8);
    // Three 8-bit channels come back without a copy, so writing into the result would change the
    // source too.
    EXPECT_TRUE(_u8(rgb).same_buffer(rgb));
}

// ---- block boxes and blocks ------------------------------------------------------------------

TEST(BlockBox, FileEdgesRoundHalfEvenAndNeighboursMeet) {
    const QSize size(1300, 700);
    const auto [src, file] = _block_box({1, 0}, size, {1.5, 1.5});
    // Blocks are 576 source pixels on a side and the key is column, then row. The first box is in
    // source pixels, the second in pixels of the file: 576 × 1.5 = 864.
    EXPECT_EQ(src, (Box{576, 0, 1152, 576}));
    EXPECT_EQ(file, (Box{864, 0, 1728, 864}));
    const auto [last_src, last_file] = _block_box({2, 1}, size, {1.5, 1.5});
    // The last block is cut at the picture's edge, 1300 × 700, and its file box ends at the file's
    // edge, 1950 × 1050.
    EXPECT_EQ(last_src, (Box{1152, 576, 1300, 700}));
    EXPECT_EQ(last_file, (Box{1728, 864, 1950, 1050}));
    // 0.5 × 0.25 and friends: an edge at an exact half goes to the even neighbour.
    const auto [s2, f2] = _block_box({1, 1}, QSize(1153, 1153), {0.25 + 1.0 / 2304, 1.0});
    EXPECT_EQ(s2.x1, 1152);
    EXPECT_EQ(f2.x0, int(round_half_even(576 * (0.25 + 1.0 / 2304))));
    // The right edge of one block and the left edge of the next come from the same source
    // coordinate, so rounding leaves neither a gap nor an overlap: 576 × 1.37 = 789.12 gives 789
    // for both.
    for (int bx = 0; bx < 2; ++bx)
        EXPECT_EQ(_block_box({bx, 0}, size, {1.37, 1.41}).second.x1, _block_box({bx + 1, 0}, size, {1.37, 1.41}).second.x0);
}

// A full block takes 1152 × 1152 × 4 = 5,308,416 bytes at twice and four times that at four times.
// The block that crosses the budget is still taken, which is why the second count is 13 and not 51
// / 4 rounded down.
TEST(ResultBlocks, TheBudgetTakesFiftyOneBlocksAtTwiceAndThirteenAtFourTimes) {
    struct Case {
        int scale;
        std::size_t full;
    };
    for (const Case c : {Case{2, 51}, Case{4, 13}}) {
        // 8 × 7 or 4 × 4 whole blocks of source, a few more than the budget admits.
        const QSize size(c.scale == 2 ? 8 * 576 : 4 * 576, c.scale == 2 ? 7 * 576 : 4 * 576);
        const Array after = flat(size.width() * c.scale, size.height() * c.scale);
        const ui::Blocks blocks = _result_blocks(after, size, {double(c.scale), double(c.scale)}, {0.5, 0.5});
        std::size_t full = 0;
        for (const auto& [key, levels] : blocks) {
            // count() is 0 or 1 for a map, so the sum is the number of blocks that hold the file's
            // own resolution.
            full += levels->count(double(c.scale));
            // The budget limits only the full resolution; a block beyond it still has its picture
            // at 1.0 and below.
            ASSERT_EQ(levels->count(1.0), 1u);
            // The map is ordered by resolution, so begin() is the smallest level: 576 / 64 = 9
            // pixels across.
            EXPECT_EQ(levels->begin()->first, 1.0 / 64);
        }
        EXPECT_EQ(blocks.size(), c.scale == 2 ? 56u : 16u);
        EXPECT_EQ(full, c.full) << "scale " << c.scale;
    }
}

TEST(ResultBlocks, AResultWithinTheBudgetKeepsEveryBlock) {
    const QSize size(4000, 3000);
    const ui::Blocks blocks = _result_blocks(flat(8000, 6000), size, {2.0, 2.0}, {0.5, 0.5});
    // 4000 / 576 and 3000 / 576 round up to 7 columns and 6 rows.
    EXPECT_EQ(blocks.size(), 42u);
    for (const auto& [key, levels] : blocks) EXPECT_EQ(levels->count(2.0), 1u);
}

TEST(ResultBlocks, NearestFirstByNominalCentresWithRowOrderForTies) {
    // 577 × 576: two blocks, the second one pixel wide; its nominal centre is x = 864.
    const QSize size(577, 576);
    const ui::Blocks two = _result_blocks(flat(1154, 1152), size, {2.0, 2.0}, {1.0, 0.5});
    ASSERT_EQ(two.size(), 2u);
    // Focus at x = 577: the narrow block's nominal centre (864) is nearer than 288.
    EXPECT_EQ(two.begin()->first, (BlockKey{1, 0}));
    // One source pixel across becomes two in the file; the height is 576 × 2.
    EXPECT_EQ(two.find({1, 0})->at(2.0).size(), QSize(2, 1152));
    // A budget of one byte: only the first block taken is at full resolution.
    const ui::Blocks one = _result_blocks(flat(1154, 1152), size, {2.0, 2.0}, {0.0, 0.5}, 1);
    // Even a budget of one byte admits a block, because the limit is checked before a block is
    // added and not after.
    EXPECT_EQ(one.find({0, 0})->count(2.0), 1u);
    EXPECT_EQ(one.find({1, 0})->count(2.0), 0u);
    // Equal distances keep row order.
    const ui::Blocks tie = _result_blocks(flat(2304, 1152), QSize(1152, 576), {2.0, 2.0}, {0.5, 0.5}, 1);
    // The focus is at x = 576, and the centres at 288 and 864 are both 288 away.
    EXPECT_EQ(tie.begin()->first, (BlockKey{0, 0}));
}

TEST(ResultBlocks, NotEnlargedHoldsTheFileAndItsHalvesWithoutBudget) {
    // At scale 1 the file's resolution is the 1.0 level that every block holds anyway, so the
    // budget of one byte must have no effect.
    const ui::Blocks blocks = _result_blocks(flat(1200, 600), QSize(1200, 600), {1.0, 1.0}, {0.5, 0.5}, 1);
    EXPECT_EQ(blocks.size(), 6u);
    for (const auto& [key, levels] : blocks) {
        EXPECT_EQ(levels->rbegin()->first, 1.0);
        EXPECT_EQ(levels->count(1.0), 1u);
    }
}

TEST(ResultBlocks, ReadBackCutsJustTheKeysAtTheFilesResolution) {
    const QSize size(1000, 600);
    Array after = flat(2000, 1200);
    // at() takes the row first. Block (1, 1) begins at source pixel 576, which is pixel 1152 of
    // the file on both axes.
    after.at<std::uint8_t>(1152, 1152, 0) = 7;  // first pixel of block (1, 1)'s file box
    const ui::Blocks blocks =
        _result_blocks(after, size, {2.0, 2.0}, {0.5, 0.5}, _RESULT_FULL_BYTES,
                       std::vector<BlockKey>{{1, 1}, {5, 0}, {0, 0}});
    // Key (5, 0) lies outside the picture, which has only two columns of blocks, and is dropped
    // without an error.
    ASSERT_EQ(blocks.size(), 2u);
    // The order of the given list is kept: by distance from the focus, (0, 0) would have come
    // first.
    EXPECT_EQ(blocks.begin()->first, (BlockKey{1, 1}));
    const QImage& img = blocks.find({1, 1})->at(2.0);
    EXPECT_EQ(img.size(), QSize(2 * (1000 - 576), 2 * (600 - 576)));
    EXPECT_EQ(qRed(img.pixel(0, 0)), 7);
    // A read-back brings the file's resolution alone; the lower levels are already held and
    // _merge_blocks adds to them.
    EXPECT_EQ(blocks.find({1, 1})->size(), 1u);
}

TEST(ResultEntry, TakesItsFieldsFromTheArguments) {
    const Array before = detail_in_cell(1200, 800, 5, 0);
    // The height of 1601 is one pixel more than twice 800, so the vertical ratio differs slightly
    // from the horizontal one and `view` must keep both.
    const ResultEntryPtr e = _result_entry(before, flat(2400, 1601), {2.0, 1601.0 / 800}, "/x/out.png");
    EXPECT_EQ(e->size, QSize(1200, 800));
    EXPECT_EQ(e->scale, 2.0);
    EXPECT_EQ(e->view, (std::pair{2.0, 1601.0 / 800}));
    // The noise is in the sixth column of the first row of `before`; the result itself is flat, so
    // the focus can only come from the source.
    EXPECT_EQ(e->focus, (std::pair{5.5 / 6, 0.5 / 6}));
    EXPECT_EQ(e->target, "/x/out.png");
    EXPECT_EQ(e->before.front().image.size(), QSize(1200, 800));
    EXPECT_EQ(e->blocks.size(), 6u);
    long long bytes = 0;
    for (const auto& l : e->before) bytes += l.image.sizeInBytes();
    for (const auto& [k, levels] : e->blocks)
        for (const auto& [r, img] : *levels) bytes += img.sizeInBytes();
    // The size of an entry counts every picture it holds, the levels of `before` included, and
    // _trim_cache works with these sums.
    EXPECT_EQ(_entry_bytes(*e), bytes);
}

// ---- the area reduction ---------------------------------------------------------------------

TEST(AreaReduction, WeighsEachSourcePixelByTheAreaItCovers) {
    // 3 → 2 across: output 0 covers pixel 0 and half of 1; output 1 half of 1 and pixel 2.
    Array a(1, 3, 1, DType::U8);
    a.at<std::uint8_t>(0, 0) = 0, a.at<std::uint8_t>(0, 1) = 90, a.at<std::uint8_t>(0, 2) = 180;
    // Each output pixel covers 3 / 2 = 1.5 source pixels, which is the divisor in both results.
    const Array r = resample::area_u8(a, 2, 1);
    EXPECT_EQ(r.at<std::uint8_t>(0, 0), 30);   // (0 + 45) / 1.5
    EXPECT_EQ(r.at<std::uint8_t>(0, 1), 150);  // (45 + 180) / 1.5
    // Whole factors are plain box means; a flat picture stays flat at any size.
    const Array f = resample::area_u8(flat(1000, 700, 77), 333, 229);
    // Neither factor is whole here (1000 / 333 and 700 / 229), so weights that did not add up to
    // one would show as a value other than 77.
    for (std::size_t i = 0; i < f.byte_size(); ++i) ASSERT_EQ(f.bytes()[i], 77);
    // The size is already right, so the same buffer comes back without a copy.
    EXPECT_TRUE(resample::area_u8(f, 333, 229).same_buffer(f));
    // One pixel wider than the source is already an enlargement, which this function refuses even
    // when the other side fits.
    EXPECT_THROW(resample::area_u8(f, 334, 229), ValueError);
}

// ---- the 8-bit reader and the read-back -----------------------------------------------------

TEST(ReadSaved, ReadsPastThePixelLimitOnlyForItsOwnCall) {
    test::TempDir dir;
    // A PNG just above the refusal limit, written by hand: flat rows compress to almost nothing.
    const int w = 13400, h = 13400;  // 179,560,000 > 178,956,970
    // Guards the premise: if the limit were raised above this size, the refusals below would no
    // longer be tested.
    ASSERT_GT(std::uint64_t(w) * h, photo_io::PIXEL_REFUSE_LIMIT);
    const std::string path = (dir / "big.png").string();
    // The script compresses one row at a time, so the roughly 539 MB of pixels are never held at
    // once.
    test::write_file(dir / "make.py", R"(import struct, sys, zlib
w, h = int(sys.argv[2]), int(sys.argv[3])
def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
row = b'\x00' + b'\x40' * (w * 3)
z = zlib.compressobj(6)
data = b''.join(z.compress(row) for _ in range(h)) + z.flush()
open(sys.argv[1], 'wb').write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
                              + chunk(b'IDAT', data) + chunk(b'IEND', b''))
)");
    ASSERT_EQ(0, test::run("python3 " + test::shell_quote((dir / "make.py").string()) + " " + test::shell_quote(path) + " " +
                           std::to_string(w) + " " + std::to_string(h)));
    // The ordinary reader has to refuse the file first, otherwise the success of _read_saved would
    // prove nothing.
    EXPECT_THROW(photo_io::load_rgb8(path), IoError);
    const Array a = _read_saved(QString::fromStdString(path));
    EXPECT_EQ(a.width(), w);
    EXPECT_EQ(a.dtype(), DType::U8);
    // The last byte of the last pixel shows that the picture was decoded to its end.
    EXPECT_EQ(a.at<std::uint8_t>(h - 1, w - 1, 2), 0x40);
    // The limit is back for every other read.
    EXPECT_FALSE(photo_io::thumbnail(path, 64).has_value());
    EXPECT_THROW(photo_io::load_rgb8(path), IoError);
}

TEST(ReadSaved, AGreySixteenBitTiffShowsItsHighBytes) {
    test::TempDir dir;
    const std::string path = (dir / "grey.tif").string();
    if (!test::have_program("python3")) GTEST_SKIP() << "no python3";
    // Little-endian 4 × 2 grey 16-bit, uncompressed, one strip.
    // Little-endian 4 × 2 grey 16-bit, uncompressed, one strip.
    test::write_file(dir / "make.py", R"(import struct, sys
w, h = 4, 2
px = struct.pack('<8H', 0x1234, 0xFF00, 0x0100, 0x00FF, 0x8000, 0x7FFF, 0xABCD, 0)
tags = [(256, 3, 1, w), (257, 3, 1, h), (258, 3, 1, 16), (259, 3, 1, 1), (262, 3, 1, 1), (273, 4, 1, 8),
        (277, 3, 1, 1), (278, 3, 1, h), (279, 4, 1, len(px))]
out = b'II*\x00' + struct.pack('<I', 8 + len(px)) + px + struct.pack('<H', len(tags))
for t, ty, c, v in tags:
    out += struct.pack('<HHI', t, ty, c) + (struct.pack('<HH', v, 0) if ty == 3 else struct.pack('<I', v))
out += struct.pack('<I', 0)
open(sys.argv[1], 'wb').write(out)
)");
    ASSERT_EQ(0, test::run("python3 " + test::shell_quote((dir / "make.py").string()) + " " + test::shell_quote(path)));
    const Array a = _read_saved(QString::fromStdString(path));
    ASSERT_EQ(a.width(), 4);
    ASSERT_EQ(a.channels(), 3);
    // The high byte of each 16-bit value: 0x00FF gives 0x00 and 0x7FFF gives 0x7F, so nothing is
    // rounded up.
    const std::uint8_t want[] = {0x12, 0xFF, 0x01, 0x00, 0x80, 0x7F, 0xAB, 0x00};
    // The index runs along the rows: i / 4 is the row and i % 4 the column. The first and last
    // channels are compared because grey must fill all three.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(a.at<std::uint8_t>(i / 4, i % 4, 0), want[i]) << i;
        EXPECT_EQ(a.at<std::uint8_t>(i / 4, i % 4, 2), want[i]) << i;
    }
}

TEST(ReadSaved, AMissingFileIsAnInputOutputError) {
    EXPECT_THROW(_read_saved("/nonexistent/brisora/result.png"), IoError);
}

// ---- the cache -----------------------------------------------------------------------------

// An entry of 1 MiB full-resolution pictures in `full_blocks` blocks at `scale`, 256 KiB
// lower ones in `lower_blocks` (enlarged only) and a small `before`.
ResultEntryPtr entry_of(double scale, int full_blocks, int lower_blocks = 10) {
    auto e = std::make_shared<ResultEntry>();
    e->scale = scale;
    e->view = {scale, scale};
    e->before.push_back({1.0, QImage(64, 64, QImage::Format_RGB32)});
    // Runs to the larger of the two counts, so a block may hold only one kind of level.
    for (int i = 0; i < std::max(full_blocks, lower_blocks); ++i) {
        auto levels = std::make_shared<ui::LevelMap>();
        if (i < full_blocks) (*levels)[scale] = QImage(512, 512, QImage::Format_RGB32);  // 1 MiB
        // At scale 1 this key would be the full resolution itself and would overwrite the 1 MiB
        // picture, hence the condition.
        if (scale > 1.0 && i < lower_blocks) (*levels)[1.0] = QImage(256, 256, QImage::Format_RGB32);
        e->blocks.set({i, 0}, levels);
    }
    return e;
}

// Measured with _entry_bytes, so the budgets below are exact to the byte.
long long total(const ResultCache& cache) {
    long long t = 0;
    for (const auto& [p, e] : cache) t += _entry_bytes(*e);
    return t;
}

// Counts the blocks that still have the level at the entry's own scale, the one that trimming
// removes first.
int full_levels(const ResultEntry& e) {
    int n = 0;
    for (const auto& [k, levels] : e.blocks) n += int(levels->count(e.scale));
    return n;
}

TEST(TrimCache, AtTheBudgetNothingGoesAndOneByteOverStartsWithFullResolution) {
    ResultCache cache;
    cache.insert("a", entry_of(2.0, 4));
    cache.insert("b", entry_of(2.0, 4));
    const long long t = total(cache);
    // The budget is inclusive: a total exactly equal to it removes nothing.
    _trim_cache(cache, "b", t);
    EXPECT_EQ(total(cache), t);
    _trim_cache(cache, "b", t - 1);
    EXPECT_EQ(cache.size(), 2);
    // One byte too many costs "a" all four of its full levels, not just the one that would have
    // been enough, but the entry itself stays.
    EXPECT_EQ(full_levels(**cache.get("a")), 0);
    EXPECT_EQ(full_levels(**cache.get("b")), 4);
}

TEST(TrimCache, FullResolutionOfTheOldestFirstThenWholeEntriesNeverTheCurrent) {
    const long long mib = 512 * 512 * 4;
    // Builds new entries on every call: a copied cache would share them through their pointers,
    // and one trim could affect the next.
    const auto fresh = [] {
        ResultCache c;
        c.insert("A", entry_of(2.0, 10));
        c.insert("B", entry_of(2.0, 10));
        c.insert("C", entry_of(2.0, 10));
        return c;
    };
    // Every cache from fresh() has the same size, so the total of a throwaway one serves for all
    // three cases.
    const long long all = [&] { ResultCache c = fresh(); return total(c); }();
    // Over by less than A's full resolution: A thinned, B untouched.
    ResultCache c1 = fresh();
    // A holds 10 MiB at full resolution. Removing that covers the 5 MiB excess, so B is not
    // reached.
    _trim_cache(c1, "C", all - 5 * mib);
    EXPECT_EQ(full_levels(**c1.get("A")), 0);
    EXPECT_EQ(full_levels(**c1.get("B")), 10);
    // Over by more than A's and B's full resolution: both thinned, then A as a whole (its
    // 2.5 MiB of lower levels are enough).
    ResultCache c2 = fresh();
    // Thinning A and B frees 20 MiB and leaves 1 MiB to find. What remains of A covers it, so the
    // thinned B may stay.
    _trim_cache(c2, "C", all - 21 * mib);
    EXPECT_FALSE(c2.contains("A"));
    ASSERT_TRUE(c2.contains("B"));
    EXPECT_EQ(full_levels(**c2.get("B")), 0);
    EXPECT_EQ(full_levels(**c2.get("C")), 10);
    // A budget below the current entry alone: everything else goes, the current stays whole.
    ResultCache c3 = fresh();
    // C alone is far above this budget, yet it is neither thinned nor removed, so the total may
    // stay over the budget.
    _trim_cache(c3, "C", 1);
    EXPECT_EQ(c3.size(), 1);
    EXPECT_EQ(full_levels(**c3.get("C")), 10);
}

// At scale 1 the full resolution is the 1.0 picture itself, so no lower level would be left to
// show after thinning.
TEST(TrimCache, AnEntryOfScaleOneCanOnlyGoWhole) {
    ResultCache cache;
    cache.insert("one", entry_of(1.0, 4));
    cache.insert("cur", entry_of(2.0, 1));
    const long long t = total(cache);
    // One byte over is enough to lose the older entry, because the current one may not give up
    // anything.
    _trim_cache(cache, "cur", t - 1);
    EXPECT_FALSE(cache.contains("one"));
    EXPECT_TRUE(cache.contains("cur"));
}

TEST(MergeBlocks, AddsLevelsAndBlocksReplacingTheSameResolution) {
    ui::Blocks into;
    auto held = std::make_shared<ui::LevelMap>();
    (*held)[1.0] = QImage(4, 4, QImage::Format_RGB32);
    (*held)[2.0] = QImage(8, 8, QImage::Format_RGB32);
    into.set({0, 0}, held);
    ui::Blocks more;
    auto back = std::make_shared<ui::LevelMap>();
    (*back)[2.0] = QImage(9, 9, QImage::Format_RGB32);
    more.set({0, 0}, back);
    // The same map goes in under a second key, which gives one block that is already held and one
    // that is new.
    more.set({1, 0}, back);
    _merge_blocks(into, more);
    // Compares pointers, not contents: whoever holds the old map sees the added level without
    // looking it up again.
    EXPECT_EQ(into.find({0, 0}), held);  // the shared map itself, changed in place
    EXPECT_EQ(held->at(2.0).size(), QSize(9, 9));
    // The 1.0 level survives, since only the resolution present on both sides is replaced.
    EXPECT_EQ(held->size(), 2u);
    EXPECT_TRUE(into.contains({1, 0}));
}

}  // namespace
}  // namespace brisora
