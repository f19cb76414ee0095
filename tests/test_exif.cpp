// EXIF directories: byte orders, sub-directories, hostile pointers; XMP orientation; MPO index; raw profiles.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "photo/photo_io.h"
#include "photo/photo_io_private.h"

using namespace brisora;
using namespace brisora::photo_io;

namespace {

/// Writes TIFF-structured bytes in either byte order at chosen offsets.
class BlockWriter {
public:
    // Lays down the eight-byte TIFF header: the order letters twice, the number 42, then the
    // offset 8, where each test puts its main directory. The writers below check no bounds, so
    // `size` must cover every offset a test uses.
    explicit BlockWriter(bool big, std::size_t size = 256) : big(big), bytes(size, 0) {
        bytes[0] = bytes[1] = big ? 'M' : 'I';
        u16(2, 42);
        u32(4, 8);
    }
    void u16(std::size_t at, std::uint16_t v) {
        bytes[at] = std::uint8_t(big ? v >> 8 : v);
        bytes[at + 1] = std::uint8_t(big ? v : v >> 8);
    }
    void u32(std::size_t at, std::uint32_t v) {
        // The shift picks which byte goes out first: for i = 0 it is 24 in big-endian order, the
        // highest byte, and 0 in little-endian order, the lowest.
        for (int i = 0; i < 4; ++i) bytes[at + std::size_t(i)] = std::uint8_t(v >> (big ? 24 - 8 * i : 8 * i));
    }
    /// A directory of entries (tag, type, count, value field) at `at`.
    void ifd(std::size_t at, const std::vector<std::array<std::uint32_t, 4>>& entries) {
        u16(at, std::uint16_t(entries.size()));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Entries are 12 bytes each and follow the two-byte count, so with `at` = 8 the second
            // entry starts at 8 + 2 + 12 = 22.
            const std::size_t e = at + 2 + 12 * i;
            u16(e, std::uint16_t(entries[i][0]));
            u16(e + 2, std::uint16_t(entries[i][1]));
            u32(e + 4, entries[i][2]);
            // A single SHORT fills the first two bytes of the four-byte value field. Written as 32
            // bits in big-endian order, a 6 would land in the last two bytes and read back as 0.
            if (entries[i][1] == 3 && entries[i][2] == 1) u16(e + 8, std::uint16_t(entries[i][3]));
            else u32(e + 8, entries[i][3]);
        }
        // The offset of the next directory follows the last entry; 0 ends the chain.
        u32(at + 2 + 12 * entries.size(), 0);
    }
    ExifDirectory parse() const { return parse_exif_block(bytes.data(), bytes.size()); }
    bool big;
    std::vector<std::uint8_t> bytes;
};

}  // namespace

TEST(Exif, ReadsEveryDirectoryInBothByteOrders) {
    for (const bool big : {false, true}) {
        // The directories must not overlap in the 256 bytes. The EXIF one at 80 takes 2 + 2 * 12 +
        // 4 = 30 bytes and ends just where the interop one starts, at 110, so a further entry
        // there would need new offsets.
        BlockWriter w(big);
        // Main: orientation 6, a rational at 200, the EXIF and GPS pointers.
        w.ifd(8, {{274, 3, 1, 6}, {282, 5, 1, 200}, {34665, 4, 1, 80}, {34853, 4, 1, 140}});
        w.u32(200, 300);
        w.u32(204, 1);
        w.ifd(80, {{40962, 4, 1, 4000}, {40965, 4, 1, 110}});
        w.ifd(110, {{1, 2, 4, 0}});  // "R98\0" stands in the value field
        // This must come after `ifd`, which writes 0 into the value field at 120. The fourth byte
        // copied is the terminator, and text has no byte order, so the same copy serves both
        // rounds.
        std::memcpy(&w.bytes[110 + 2 + 8], "R98", 4);
        w.ifd(140, {});
        const ExifDirectory d = w.parse();
        SCOPED_TRACE(big ? "big-endian" : "little-endian");
        EXPECT_EQ(d.byte_order, big ? ByteOrder::Big : ByteOrder::Little);
        EXPECT_EQ(d.orientation(), 6);
        EXPECT_EQ(d.find(282)->rational(), (std::pair<std::int64_t, std::int64_t>{300, 1}));
        EXPECT_EQ(d.main.count(34665), 0u) << "pointer tags are held as sub-directories";
        ASSERT_TRUE(d.exif);
        EXPECT_EQ(d.exif->at(40962).integer(), 4000);
        ASSERT_TRUE(d.interop);
        EXPECT_EQ(d.interop->at(1).text(), "R98");
        EXPECT_EQ(d.interop->at(1).count(), 4u);
        ASSERT_TRUE(d.gps) << "an empty GPS directory is present, not absent";
        EXPECT_TRUE(d.gps->empty());
        // Two entries in main (274 and 282), one in EXIF, one in interop and none in GPS; the
        // three pointer tags are not counted.
        EXPECT_EQ(d.entry_count(), 4u);
    }
}

// Bad pointers and values are dropped one by one: the parse does not throw, and the orientation
// beside them is still read.
TEST(Exif, RefusesCyclesAndPointersOutsideTheBlock) {
    BlockWriter w(false);
    // The EXIF pointer leads back to the main directory; GPS points far outside.
    w.ifd(8, {{274, 3, 1, 3}, {34665, 4, 1, 8}, {34853, 4, 1, 0x7fffffff}, {270, 2, 100000, 40}});
    const ExifDirectory d = w.parse();
    EXPECT_EQ(d.orientation(), 3);
    EXPECT_FALSE(d.exif);
    EXPECT_FALSE(d.gps);
    EXPECT_EQ(d.main.count(270), 0u) << "a value running past the block is skipped";

    BlockWriter loop(true);
    loop.ifd(8, {{34665, 4, 1, 40}});
    loop.ifd(40, {{40965, 4, 1, 40}});  // interop pointing at the EXIF directory itself
    const ExifDirectory e = loop.parse();
    ASSERT_TRUE(e.exif);
    EXPECT_FALSE(e.interop);
}

TEST(Exif, SurvivesDamagedCountsAndTypes) {
    BlockWriter w(false, 64);
    // 5000 entries would need 60000 bytes. The first entry lies whole at 10 to 21, so its
    // orientation must still come through.
    w.u16(8, 5000);  // claims 5000 entries in a 64-byte block
    w.u16(10, 274);
    w.u16(12, 3);
    w.u32(14, 1);
    w.u16(18, 8);
    w.u16(22, 271);
    w.u16(24, 99);  // unknown type
    w.u32(26, 1);
    const ExifDirectory d = w.parse();
    EXPECT_EQ(d.orientation(), 8);
    EXPECT_EQ(d.main.count(271), 0u);

    // The first block fails on its order letters, the second call on its length: three bytes
    // cannot hold the header.
    const std::uint8_t junk[] = {'X', 'X', 0, 42, 0, 0, 0, 8};
    EXPECT_THROW(parse_exif_block(junk, sizeof junk), ValueError);
    EXPECT_THROW(parse_exif_block(junk, 3), ValueError);
}

TEST(Exif, EmptyDirectoryDiffersFromNone) {
    // Sixteen bytes are enough: the empty directory at 8 takes two for its count and four for the
    // next offset, ending at 14.
    BlockWriter w(true, 16);
    w.ifd(8, {});
    const ExifDirectory d = w.parse();
    EXPECT_TRUE(d.empty());
    EXPECT_EQ(d.byte_order, ByteOrder::Big) << "a block with no entries keeps its order";
    EXPECT_EQ(ExifDirectory{}.byte_order, ByteOrder::None);
}

TEST(Exif, ValuesKeepTypeAndCount) {
    const ExifValue s = ExifValue::ascii("Brisora");
    // Seven letters and the terminator make 8; `text` gives the string back without the
    // terminator.
    EXPECT_EQ(s.count(), 8u);
    EXPECT_EQ(s.text(), "Brisora");
    const ExifValue r = ExifValue::rationals({{145, 2}});
    EXPECT_EQ(r.count(), 1u);
    EXPECT_EQ(r.rational(), (std::pair<std::int64_t, std::int64_t>{145, 2}));
    // Asking for the wrong type, or for an index past the last value, gives an empty optional
    // rather than a throw or a zero.
    EXPECT_FALSE(r.integer());
    EXPECT_EQ(ExifValue::shorts({1, 2, 3}).integer(2), 3);
    EXPECT_FALSE(ExifValue::shorts({1}).integer(1));
}

TEST(Xmp, OrientationFromEitherForm) {
    struct Case {
        std::string text;
        std::optional<int> expected;
    };
    // In the third row the double-quoted 5 is taken although a single-quoted 3 stands before it. A
    // value that is no number, or a bare name, gives none.
    const Case cases[] = {
        {R"(<rdf:Description tiff:Orientation="8"/>)", 8},
        {R"(<tiff:Orientation>6</tiff:Orientation>)", 6},
        {R"(tiff:Orientation='3' tiff:Orientation="5")", 5},
        {R"(tiff:Orientation="x")", std::nullopt},
        {"tiff:Orientation", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::xmp_orientation(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()),
                  c.expected)
            << c.text;
}

TEST(Xmp, EntersOrientationOnlyWhenExifHasNone) {
    const std::string xmp = R"(<x tiff:Orientation="8"/>)";
    const auto* p = reinterpret_cast<const std::uint8_t*>(xmp.data());
    ExifDirectory empty;
    detail::merge_xmp_orientation(empty, p, xmp.size());
    EXPECT_EQ(empty.orientation(), 8);
    EXPECT_NE(empty.byte_order, ByteOrder::None);
    ExifDirectory has;
    // Orientation 1 is the plain upright value, yet it counts as present, so the 8 from XMP must
    // not replace it.
    has.main[TAG_ORIENTATION] = ExifValue::shorts({1});
    detail::merge_xmp_orientation(has, p, xmp.size());
    EXPECT_EQ(has.orientation(), 1);
}

TEST(Mpo, CountsPicturesOfTheIndex) {
    BlockWriter w(true, 64);
    w.ifd(8, {{45056, 7, 4, 0x30313030}, {45057, 4, 1, 2}});
    // The index is a TIFF block behind a four-byte mark, so its inner offsets count from after the
    // mark.
    std::vector<std::uint8_t> app2 = {'M', 'P', 'F', 0};
    app2.insert(app2.end(), w.bytes.begin(), w.bytes.end());
    EXPECT_EQ(detail::mpo_picture_count(app2.data(), app2.size()), 2u);
    // Ten bytes leave six after the mark, fewer than the TIFF header needs; the answer is 0, not
    // an exception.
    EXPECT_EQ(detail::mpo_picture_count(app2.data(), 10), 0u);
    app2[0] = 'X';
    EXPECT_EQ(detail::mpo_picture_count(app2.data(), app2.size()), 0u);
}

TEST(RawProfile, DecodesHexLinesAndRefusesDamage) {
    EXPECT_EQ(detail::decode_raw_profile("\nexif\n       4\n45786966\n"), (Bytes{'E', 'x', 'i', 'f'}));
    // The digits may break across lines: 4578 and 69 together give the three bytes the length line
    // promises.
    EXPECT_EQ(detail::decode_raw_profile("\nexif\n3\n4578\n69\n"), (Bytes{'E', 'x', 'i'}));
    EXPECT_FALSE(detail::decode_raw_profile("\nexif\n       9\n4578\n"));
    EXPECT_FALSE(detail::decode_raw_profile("\nexif\n"));
    // The length is far beyond the data that follows and must be refused, like the 9 above that
    // has only two bytes behind it.
    EXPECT_FALSE(detail::decode_raw_profile("\nexif\n99999999999999999\n00"));
}
