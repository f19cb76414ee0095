// BMP, our own reader: every bit depth and header, bit masks, RLE, and damaged or hostile files.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "photo/photo_io.h"
#include "support/test_util.h"

using namespace brisora;
using namespace brisora::photo_io;
namespace test = brisora::test;

namespace {

// Assembles BMP files byte by byte and checks what load_photo and peek make of them. A test fills
// in a Bmp, whose bytes() lays out the headers, masks, palette and pixels with little-endian
// fields written by put16 and put32. BmpTest saves that to a numbered file in its temporary folder
// and returns the loaded photo, or the message of the IoError. Bmp does not check its fields
// against each other, which lets the damage tests describe files that contradict themselves.
void put16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = char(v & 255);
    s[at + 1] = char(v >> 8 & 255);
}
// Signed values arrive converted to unsigned, so a height of -2 is stored as FE FF FF FF, its
// two's complement form.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + std::size_t(i)] = char(v >> (8 * i) & 255);
}

struct Bmp {
    int width = 2, height = 2;  // negative height: top-down
    int bits = 24;
    std::uint32_t compression = 0;
    // 12 selects the short core layout in bytes(); other values use the 40-byte layout, with any
    // bytes beyond it left zero unless masks fill them.
    std::uint32_t header = 40;
    std::vector<std::array<std::uint8_t, 3>> palette;  // RGB
    std::vector<std::uint32_t> masks;                  // after a 40-byte header, or inside a longer one
    std::string pixels;                                // rows as stored, each padded to 4 bytes

    std::string bytes() const {
        const bool core = header == 12;
        const std::size_t entry = core ? 3 : 4;
        // Masks lie at byte 54 in both cases. After a 40-byte header they take extra room, while a
        // longer header already covers them and they must not be counted twice.
        const std::size_t masks_after = header == 40 ? masks.size() * 4 : 0;
        // With no palette, a 40-byte header puts the pixels at 54, three masks move them to 66,
        // and a 124-byte header puts them at 138.
        const std::size_t offset = 14 + header + masks_after + palette.size() * entry;
        std::string s(offset, '\0');
        s[0] = 'B', s[1] = 'M';
        put32(s, 2, std::uint32_t(offset + pixels.size()));
        put32(s, 10, std::uint32_t(offset));
        put32(s, 14, header);
        if (core) {
            // The core header stores width and height in 16 bits and has no compression or colour
            // count, so those settings are not written for it.
            put16(s, 18, std::uint32_t(width));
            put16(s, 20, std::uint32_t(height));
            put16(s, 22, 1);
            put16(s, 24, std::uint32_t(bits));
        } else {
            put32(s, 18, std::uint32_t(width));
            put32(s, 22, std::uint32_t(height));
            put16(s, 26, 1);
            put16(s, 28, std::uint32_t(bits));
            put32(s, 30, compression);
            put32(s, 46, std::uint32_t(palette.size()));
            for (std::size_t i = 0; i < masks.size(); ++i) put32(s, 54 + 4 * i, masks[i]);
        }
        std::size_t at = 14 + header + masks_after;
        for (const auto& c : palette) {
            // Palette entries are stored blue first; in the four-byte form the last byte stays
            // zero.
            s[at] = char(c[2]), s[at + 1] = char(c[1]), s[at + 2] = char(c[0]);
            at += entry;
        }
        return s + pixels;
    }
};

// Pads to a multiple of four as BMP rows require: two 24-bit pixels take 6 bytes and become 8.
std::string row(std::initializer_list<int> values) {
    std::string r;
    for (int v : values) r += char(v);
    while (r.size() % 4) r += '\0';
    return r;
}

class BmpTest : public ::testing::Test {
protected:
    Photo load(const Bmp& bmp) { return load_photo(write(bmp)); }
    std::string write(const Bmp& bmp) {
        const std::string path = (dir / ("p" + std::to_string(count++) + ".bmp")).string();
        test::write_file(path, bmp.bytes());
        return path;
    }
    // Catches IoError alone, so another kind of exception fails the test. A load that succeeds
    // returns a text that none of the expected messages match.
    std::string error(const Bmp& bmp) {
        try {
            load(bmp);
        } catch (const IoError& e) {
            return e.what();
        }
        return "(no error)";
    }
    static std::array<float, 3> px(const Photo& p, int r, int c) {
        return {p.rgb.at<float>(r, c, 0), p.rgb.at<float>(r, c, 1), p.rgb.at<float>(r, c, 2)};
    }
    // Results are compared exactly, so the loader has to arrive at the same floats as this
    // division by 255.
    static std::array<float, 3> rgb(int r, int g, int b) { return {r / 255.0f, g / 255.0f, b / 255.0f}; }
    test::TempDir dir;
    int count = 0;
};

}  // namespace

TEST_F(BmpTest, TwentyFourBitBottomUpAndTopDown) {
    Bmp b;
    // Stored bottom row first, BGR.
    b.pixels = row({0, 0, 255, 0, 255, 0}) + row({255, 0, 0, 255, 255, 255});
    const Photo up = load(b);
    EXPECT_EQ(up.source_format, "BMP");
    EXPECT_EQ(up.size(), (std::pair{2, 2}));
    EXPECT_EQ(px(up, 0, 0), rgb(0, 0, 255));
    EXPECT_EQ(px(up, 1, 0), rgb(255, 0, 0));
    EXPECT_EQ(px(up, 1, 1), rgb(0, 255, 0));
    EXPECT_FALSE(up.alpha);
    EXPECT_FALSE(up.grayscale);
    EXPECT_FALSE(up.exif && !up.exif->empty());

    // The stored rows are unchanged, but the first one, red then green, is now the top row.
    b.height = -2;
    const Photo down = load(b);
    EXPECT_EQ(px(down, 0, 0), rgb(255, 0, 0));
    EXPECT_EQ(px(down, 1, 1), rgb(255, 255, 255));
}

TEST_F(BmpTest, PalettesGreyOrColour) {
    struct Case {
        int bits;
        std::vector<std::array<std::uint8_t, 3>> palette;
        std::string pixels;
        bool grey;
        std::array<float, 3> first, second;
    };
    const std::array<std::uint8_t, 3> black{0, 0, 0}, white{255, 255, 255}, red{255, 0, 0};
    std::vector<std::array<std::uint8_t, 3>> grey16, grey256;
    // Entry i is grey level i, unscaled, so a pixel's value equals its index: 0xF3 gives 15 and
    // then 3, high half first.
    for (int i = 0; i < 16; ++i) grey16.push_back({std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)});
    for (int i = 0; i < 256; ++i) grey256.push_back({std::uint8_t(i), std::uint8_t(i), std::uint8_t(i)});
    // One-bit pixels start at the highest bit, so 01000000 gives index 0 and then 1. White before
    // black is expected not to count as grey, although both colours are greys.
    const Case cases[] = {
        {1, {black, white}, row({0b01000000}), true, rgb(0, 0, 0), rgb(255, 255, 255)},
        {1, {white, black}, row({0b01000000}), false, rgb(255, 255, 255), rgb(0, 0, 0)},
        {1, {black, red}, row({0b01000000}), false, rgb(0, 0, 0), rgb(255, 0, 0)},
        {4, grey16, row({0xF3}), true, rgb(15, 15, 15), rgb(3, 3, 3)},
        {8, grey256, row({200, 7}), true, rgb(200, 200, 200), rgb(7, 7, 7)},
        {8, {red, white}, row({1, 0}), false, rgb(255, 255, 255), rgb(255, 0, 0)},
        {8, {red}, row({0, 9}), false, rgb(255, 0, 0), rgb(0, 0, 0)},  // index past the palette: black
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << "-bit, " << c.palette.size() << " colours");
        Bmp b;
        b.width = 2, b.height = 1, b.bits = c.bits, b.palette = c.palette, b.pixels = c.pixels;
        const Photo p = load(b);
        EXPECT_EQ(p.grayscale, c.grey);
        EXPECT_EQ(p.bits, 8);
        EXPECT_EQ(px(p, 0, 0), c.first);
        EXPECT_EQ(px(p, 0, 1), c.second);
    }
}

TEST_F(BmpTest, SixteenAndThirtyTwoBitMasks) {
    Bmp b;
    b.width = 1, b.height = 1;
    // 5-5-5 by default: full red.
    b.bits = 16, b.pixels = row({0x00, 0x7C});
    // The bytes 00 7C form 0x7C00, the five red bits all set. 31 of 31 must become 255, not the
    // 248 a plain shift by three would give.
    EXPECT_EQ(px(load(b), 0, 0), rgb(255, 0, 0));
    // 5-6-5 through bit fields: full green.
    b.compression = 3, b.masks = {0xF800, 0x07E0, 0x001F}, b.pixels = row({0xE0, 0x07});
    // 0x07E0 sets the six green bits, so 63 of 63 must also reach 255.
    EXPECT_EQ(px(load(b), 0, 0), rgb(0, 255, 0));

    // 32-bit without fields: the fourth byte is not alpha.
    Bmp c;
    c.width = 1, c.height = 1, c.bits = 32, c.pixels = row({10, 20, 30, 0});
    const Photo plain = load(c);
    EXPECT_EQ(px(plain, 0, 0), rgb(30, 20, 10));
    // The fourth byte is 0, so reading it as alpha would make this pixel fully transparent.
    EXPECT_FALSE(plain.alpha);
    EXPECT_FALSE(peek(write(c)).has_transparency);

    // 32-bit with an alpha mask in a version-5 header.
    c.header = 124, c.compression = 3, c.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    c.pixels = row({10, 20, 30, 64});
    const Photo alpha = load(c);
    ASSERT_TRUE(alpha.alpha);
    EXPECT_EQ(alpha.alpha->at<float>(0, 0), 64 / 255.0f);
    EXPECT_EQ(px(alpha, 0, 0), rgb(30, 20, 10));
    EXPECT_TRUE(peek(write(c)).has_transparency);
    // An alpha mask whose pixels are all opaque gives no alpha plane.
    c.pixels = row({10, 20, 30, 255});
    EXPECT_FALSE(load(c).alpha);
}

TEST_F(BmpTest, RunLengthEncodings) {
    Bmp b;
    b.width = 4, b.height = 2, b.bits = 8, b.compression = 1;
    b.palette = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}};
    // Bottom row: 4 × index 1; end of line; top row: absolute run 2,0,2 then 1 × 1; end of bitmap.
    b.pixels = std::string("\x04\x01\x00\x00\x00\x03\x02\x00\x02\x00\x01\x01\x00\x01", 14);
    // The absolute run has three indexes, so a zero byte follows to keep the next pair on an even
    // offset. The length of 14 is given because the data contains zero bytes, where a plain C
    // string would end.
    const Photo p = load(b);
    EXPECT_EQ(px(p, 1, 3), rgb(255, 0, 0));
    EXPECT_EQ(px(p, 0, 0), rgb(0, 0, 255));
    EXPECT_EQ(px(p, 0, 1), rgb(0, 0, 0));
    EXPECT_EQ(px(p, 0, 3), rgb(255, 0, 0));

    Bmp four;
    four.width = 3, four.height = 1, four.bits = 4, four.compression = 2;
    four.palette = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}};
    // A run of three alternates between the two halves of 0x12, starting with the high one.
    four.pixels = std::string("\x03\x12\x00\x01", 4);  // 1, 2, 1
    const Photo q = load(four);
    EXPECT_EQ(px(q, 0, 0), rgb(255, 0, 0));
    EXPECT_EQ(px(q, 0, 1), rgb(0, 0, 255));
    EXPECT_EQ(px(q, 0, 2), rgb(255, 0, 0));
}

TEST_F(BmpTest, CoreHeader) {
    Bmp b;
    // The palette has a single three-byte entry, so the pixels start at 14 + 12 + 3 = 29, far
    // short of a full 256-colour table.
    b.header = 12, b.width = 1, b.height = 1, b.bits = 8;
    b.palette = {{9, 8, 7}};
    b.pixels = row({0});
    EXPECT_EQ(px(load(b), 0, 0), rgb(9, 8, 7));
}

TEST_F(BmpTest, DamagedAndHostileFilesFailWithAMessage) {
    Bmp truncated;
    // 100 rows of 300 bytes need 30000 bytes, and the file holds 4.
    truncated.width = 100, truncated.height = 100;
    truncated.pixels = row({1, 2, 3});
    EXPECT_EQ(error(truncated), "BMP: file is truncated");

    Bmp huge;
    // The file has no pixels at all, so getting this message, not the truncation one, shows that
    // the size is judged first.
    huge.width = 14000, huge.height = 13000;
    EXPECT_EQ(error(huge),
              "Image size (182000000 pixels) exceeds limit of 178956970 pixels, could be decompression bomb DOS attack.");
    // The limit has to use the height's magnitude; a signed product would be negative and pass.
    huge.height = -13000;
    EXPECT_THAT(error(huge), ::testing::HasSubstr("exceeds limit"));

    Bmp big_palette;
    big_palette.bits = 8;
    // Eight bits can address 256 colours at most.
    big_palette.palette.resize(300);
    EXPECT_THAT(error(big_palette), ::testing::HasSubstr("palette"));

    Bmp odd;
    odd.bits = 2;
    EXPECT_THAT(error(odd), ::testing::HasSubstr("bit count"));

    Bmp zero;
    zero.width = 0;
    EXPECT_THAT(error(zero), ::testing::HasSubstr("invalid size"));

    Bmp rle_cut;
    rle_cut.width = 4, rle_cut.height = 3, rle_cut.bits = 8, rle_cut.compression = 1;
    rle_cut.palette = {{0, 0, 0}};
    rle_cut.pixels = std::string("\x00\x05\x01", 3);  // an absolute run of 5 with one byte
    EXPECT_THAT(error(rle_cut), ::testing::HasSubstr("RLE"));

    Bmp rle_far;  // deltas far outside the picture are ignored, not written
    rle_far.width = 2, rle_far.height = 2, rle_far.bits = 8, rle_far.compression = 1;
    rle_far.palette = {{0, 0, 0}, {1, 1, 1}};
    // The delta moves 255 right and 255 up in a 2 × 2 picture; the run of two pixels after it then
    // falls outside.
    rle_far.pixels = std::string("\x00\x02\xff\xff\x02\x01\x00\x01", 8);
    EXPECT_NO_THROW(load(rle_far));

    std::string header_only = "BM";
    // Twenty bytes hold the 14-byte file header and just 6 bytes of the next one. load_photo
    // throws on this, while peek returns an empty format.
    header_only.resize(20, '\0');
    const std::string path = (dir / "short.bmp").string();
    test::write_file(path, header_only);
    EXPECT_THROW(load_photo(path), IoError);
    EXPECT_EQ(peek(path).format, "");
}
