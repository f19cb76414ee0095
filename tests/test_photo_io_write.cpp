// The photo writer: format choice, result names, EXIF correction and serialisation, JPEG, PNG and
// 16-bit TIFF results, and saves that fail without losing anything.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <sys/inotify.h>
#include <unistd.h>

#include <tiffio.h>

#include "photo/photo_io.h"
#include "support/test_util.h"
#include "foundation/version.h"

using namespace brisora;
using namespace brisora::photo_io;
using brisora::test::TempDir;
namespace fs = std::filesystem;

namespace {

// A smooth colour ramp, so the encoders' output is small and its values predictable.
Array ramp(int h, int w) {
    Array a(h, w, 3, DType::F32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The divisor is held at 1 so that a picture one column wide does not divide by zero.
            // With w = 11, column 5 gives 0.5 and column 10 gives 1.0.
            a.at<float>(y, x, 0) = float(x) / float(std::max(1, w - 1));
            a.at<float>(y, x, 1) = float(y) / float(std::max(1, h - 1));
            a.at<float>(y, x, 2) = 0.25f;
        }
    return a;
}

// The default path gives results the stem IMG_0042, which the naming tests rely on.
Photo make_photo(int h, int w, const std::string& path = "/photos/IMG_0042.HEIC") {
    Photo p;
    p.path = path;
    p.rgb = ramp(h, w);
    p.source_format = "JPEG";
    return p;
}

// A profile of `size` bytes with the colour space signature at bytes 16..19.
Bytes profile(const char* space, std::size_t size = 200) {
    Bytes icc(size, 0x11);
    // A profile under 20 bytes has no room for the signature and stays plain filler. Four bytes
    // are copied, so a shorter name needs its padding, as in "RGB ".
    if (size >= 20) std::memcpy(icc.data() + 16, space, 4);
    return icc;
}

// A camera's record with entries in all four directories. Some are there to be corrected or
// dropped: the empty text at 272, the accented artist, orientation 6 and the 72 dpi resolution.
ExifDirectory camera_exif() {
    ExifDirectory e;
    e.byte_order = ByteOrder::Little;
    e.main[271] = ExifValue::ascii("Canon");
    e.main[272] = ExifValue::ascii("");
    e.main[315] = ExifValue::ascii("Zo\xc3\xab");  // Artist with an accented letter
    e.main[TAG_ORIENTATION] = ExifValue::shorts({6});
    e.main[TAG_X_RESOLUTION] = ExifValue::rationals({{72, 1}});
    e.exif = ExifIfd{{33434, ExifValue::rationals({{1, 250}})}, {36867, ExifValue::ascii("2024:05:01 10:00:00")}};
    e.interop = ExifIfd{{1, ExifValue::ascii("R98")}};
    e.gps = ExifIfd{{1, ExifValue::ascii("N")}, {2, ExifValue::rationals({{45, 1}, {30, 1}, {0, 1}})}};
    return e;
}

std::string slurp(const fs::path& p) { return test::read_file(p); }

struct PngChunk {
    std::string type;
    std::string data;
};

// Splits a PNG into its chunks without checking their checksums, so tests can look at order and
// content.
std::vector<PngChunk> png_chunks(const std::string& file) {
    std::vector<PngChunk> chunks;
    // The first chunk follows the 8-byte signature.
    std::size_t at = 8;
    while (at + 12 <= file.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(file.data() + at);
        const std::size_t n = std::size_t(p[0]) << 24 | std::size_t(p[1]) << 16 | std::size_t(p[2]) << 8 | p[3];
        chunks.push_back({file.substr(at + 4, 4), file.substr(at + 8, n)});
        // Length, type and checksum take 4 bytes each around the n data bytes. An IEND chunk with
        // no data takes exactly 12, which the loop condition still lets through.
        at += 12 + n;
    }
    return chunks;
}

// The APP segments of a JPEG, in file order: marker and payload.
std::vector<std::pair<int, std::string>> jpeg_segments(const std::string& file) {
    std::vector<std::pair<int, std::string>> out;
    // The first two bytes are the start-of-image marker, which has no length.
    std::size_t at = 2;
    while (at + 4 <= file.size() && std::uint8_t(file[at]) == 0xFF) {
        const int marker = std::uint8_t(file[at + 1]);
        // After the start-of-scan marker come coded samples, not segments with lengths, so the
        // walk must stop here. Tables and the frame header before it are returned as well, and
        // callers pick by marker.
        if (marker == 0xDA) break;
        // The length counts its own two bytes but not the marker: 16 means 14 bytes of payload and
        // a step of 18 to the next segment.
        const std::size_t n = std::size_t(std::uint8_t(file[at + 2])) << 8 | std::uint8_t(file[at + 3]);
        out.push_back({marker, file.substr(at + 4, n - 2)});
        at += 2 + n;
    }
    return out;
}

ExifDirectory exif_of_jpeg(const std::string& file) {
    // The identifier holds zero bytes, so its length is given outright. Parsing starts after these
    // 6 bytes because EXIF offsets count from the byte order mark.
    for (const auto& [marker, data] : jpeg_segments(file))
        if (marker == 0xE1 && data.compare(0, 6, std::string("Exif\0\0", 6)) == 0)
            return parse_exif_block(reinterpret_cast<const std::uint8_t*>(data.data()) + 6, data.size() - 6);
    // Without an EXIF segment the caller gets an empty directory, not an error.
    return {};
}

std::string tool(const std::string& command) {
    std::string out;
    // The exit status is dropped and error output discarded; a tool that fails shows up as output
    // that does not match.
    test::run(command + " 2>/dev/null", &out);
    return out;
}

std::vector<std::string> dir_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted by bytes. A space sorts
    // before a dot, which is why the expected lists put "x (2).png" ahead of "x.png".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// ---- naming and format choice ------------------------------------------------------

TEST(ResolveFormat, SameFollowsTheSourceAndOtherChoicesStay) {
    // Sources that are photographs in lossy formats become JPEG and the rest PNG, even with no
    // source format known. "HEIF" and "heif" show that case does not matter.
    const std::pair<const char*, const char*> cases[] = {
        {"JPEG", "jpeg"}, {"MPO", "jpeg"}, {"HEIF", "jpeg"}, {"heif", "jpeg"}, {"PNG", "png"},
        {"WEBP", "png"},  {"BMP", "png"},  {"TIFF", "png"},  {"GIF", "png"},  {"", "png"}};
    for (const auto& [source, want] : cases) EXPECT_EQ(resolve_format_for("same", source), want) << source;
    // A format chosen outright wins over the source's.
    EXPECT_EQ(resolve_format_for("jpeg", "PNG"), "jpeg");
    EXPECT_EQ(resolve_format_for("tiff16", "JPEG"), "tiff16");
    Photo p = make_photo(2, 2);
    p.source_format = "WEBP";
    EXPECT_EQ(resolve_format("same", p), "png");
}

TEST(OutputPath, NamesAreFreeEntriesWithTheFormatsExtension) {
    TempDir dir;
    const std::string folder = dir.path().string();
    const Photo heic = make_photo(2, 2, "/photos/IMG_0042.HEIC");
    EXPECT_EQ(output_path(heic, folder, "jpeg"), folder + "/IMG_0042_brisora.jpg");
    test::write_file(dir / "IMG_0042_brisora.jpg", "x");
    // An unfinished save's .part file does not reserve its name: number 2 is still offered below.
    test::write_file(dir / "IMG_0042_brisora (2).jpg.part", "left over");
    EXPECT_EQ(output_path(heic, folder, "jpeg"), folder + "/IMG_0042_brisora (2).jpg");
    fs::create_directory(dir / "IMG_0042_brisora (2).jpg");  // a folder counts as taken
    EXPECT_EQ(output_path(heic, folder, "jpeg"), folder + "/IMG_0042_brisora (3).jpg");
    // The link's target does not exist, so a check that follows links would call the name free.
    fs::create_symlink(dir / "nowhere", dir / "IMG_0042_brisora (3).jpg");  // so does a dangling link
    EXPECT_EQ(output_path(heic, folder, "jpeg"), folder + "/IMG_0042_brisora (4).jpg");

    // Only the last extension goes. A leading dot starts a name, not an extension, and a backslash
    // is an ordinary character here, not a folder separator.
    const std::pair<const char*, const char*> stems[] = {
        {"/a/archive.tar.png", "archive.tar_brisora.png"}, {"/a/.hidden", ".hidden_brisora.png"},
        {"/a/no_ext", "no_ext_brisora.png"}, {"/a/..x.jpg", "..x_brisora.png"}, {"rel\\name.jpg", "rel\\name_brisora.png"}};
    for (const auto& [source, want] : stems)
        EXPECT_EQ(output_path(make_photo(2, 2, source), folder, "png"), folder + "/" + want) << source;
    // The last argument takes the place of the usual "_brisora" suffix.
    EXPECT_EQ(output_path(heic, folder, "tiff16", "_big"), folder + "/IMG_0042_big.tif");
    // The four entries are the ones made above: a file, a .part file, a folder and a link.
    EXPECT_EQ(dir_names(dir.path()).size(), 4u);  // nothing was created
}

// ---- conversions --------------------------------------------------------------------

TEST(ToUint, ClipsScalesAndRoundsAsTheWritersNeed) {
    Array f(1, 5, 1, DType::F32);
    // 0.5 × 255 = 127.5 must round up to 128; 1.2 and -0.1 must be clipped before conversion, or
    // they would fall outside the integer range.
    const float in[] = {0.5f, 1.2f, -0.1f, 1.0f, 0.0f};
    std::copy(in, in + 5, f.data<float>());
    const Array u8 = _to_uint(f, 8);
    const std::uint8_t want8[] = {128, 255, 0, 255, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(u8.data<std::uint8_t>()[i], want8[i]) << i;
    EXPECT_EQ(_to_uint(f, 16).data<std::uint16_t>()[3], 65535);

    Array b(1, 2, 1, DType::U8);
    b.data<std::uint8_t>()[0] = 255;
    b.data<std::uint8_t>()[1] = 1;
    const Array b16 = _to_uint(b, 16);
    EXPECT_EQ(b16.data<std::uint16_t>()[0], 65535);
    // 8 bits widen by 257, not 256, so that 255 reaches exactly 65535 and 1 becomes 257.
    EXPECT_EQ(b16.data<std::uint16_t>()[1], 257);
    // At the right depth already, the array is handed back without a copy.
    EXPECT_TRUE(_to_uint(b, 8).same_buffer(b));
    EXPECT_TRUE(_to_uint(b16, 16).same_buffer(b16));
    // Going back down undoes the factor of 257, so widening loses nothing.
    const Array back = _to_uint(b16, 8);
    EXPECT_EQ(back.data<std::uint8_t>()[0], 255);
    EXPECT_EQ(back.data<std::uint8_t>()[1], 1);
}

TEST(DpiRational, RoundsHundredthsAndReduces) {
    using R = std::pair<std::uint32_t, std::uint32_t>;
    EXPECT_EQ(_dpi_rational(300), R(300, 1));
    // 72.5 is 7250 hundredths, and 7250/100 reduces to 145/2.
    EXPECT_EQ(_dpi_rational(72.5), R(145, 2));
    // 29999 and 100 share no factor, so the fraction stays in hundredths.
    EXPECT_EQ(_dpi_rational(299.99), R(29999, 100));
    EXPECT_EQ(_dpi_rational(0.125), R(3, 25));  // 12.5 hundredths: halves to even
    // In hundredths this is 100,000,000,000, too large for 32 bits. The call throws even though
    // the reduced 1000000000/1 would fit.
    EXPECT_THROW(_dpi_rational(1e9), ValueError);
}

TEST(IccFor, OnlyAProfileOfThePixelsKind) {
    Photo p = make_photo(2, 2);
    EXPECT_FALSE(_icc_for(p, false));
    p.icc = profile("RGB ");
    // The second argument says whether the pixels are grey; the profile's signature must agree
    // with it.
    EXPECT_TRUE(_icc_for(p, false));
    EXPECT_FALSE(_icc_for(p, true));
    p.icc = profile("GRAY");
    EXPECT_TRUE(_icc_for(p, true));
    EXPECT_FALSE(_icc_for(p, false));
    // One byte short: the signature would end at byte 19, and 19 bytes reach only to byte 18.
    p.icc = profile("RGB ", 19);
    EXPECT_FALSE(_icc_for(p, false));
}

// ---- EXIF ---------------------------------------------------------------------------------

TEST(ExifForOutput, CorrectsWhatTheResultMadeUntrue) {
    Photo p = make_photo(4, 6);
    p.exif = camera_exif();
    // Width comes first, then height, then dots per inch.
    const ExifDirectory out = _exif_for_output(p, 600, 70000, 300.0);
    EXPECT_EQ(out.byte_order, ByteOrder::Little);
    EXPECT_EQ(out.orientation(), 1);
    EXPECT_EQ(out.find(TAG_SOFTWARE)->text(), std::string("Brisora ") + APP_VERSION);
    EXPECT_EQ(out.find(TAG_X_RESOLUTION)->rational(), std::make_pair(std::int64_t(300), std::int64_t(1)));
    // Unit 2 means inches. The source record has no unit, so it is added along with the new
    // resolution.
    EXPECT_EQ(out.find(TAG_RESOLUTION_UNIT)->integer(), 2);
    EXPECT_EQ(out.find(271)->text(), "Canon");
    // 600 fits a SHORT, while 70000 is above 65535 and has to be a LONG.
    EXPECT_EQ(out.exif->at(TAG_PIXEL_X), ExifValue::shorts({600}));
    EXPECT_EQ(out.exif->at(TAG_PIXEL_Y), ExifValue::longs({70000}));
    EXPECT_EQ(out.gps, camera_exif().gps);
    EXPECT_EQ(p.exif->orientation(), 6);  // the source's record is untouched

    // Without dots per inch the source's resolution stays; without a sub-directory none is made.
    p.exif->exif.reset();
    p.exif->interop.reset();
    const ExifDirectory plain = _exif_for_output(p, 10, 10);
    EXPECT_EQ(plain.find(TAG_X_RESOLUTION)->rational(), std::make_pair(std::int64_t(72), std::int64_t(1)));
    EXPECT_FALSE(plain.find(TAG_RESOLUTION_UNIT));
    EXPECT_FALSE(plain.exif);

    // No EXIF at all: big-endian, orientation and software only.
    const ExifDirectory bare = _exif_for_output(make_photo(2, 2), 2, 2);
    EXPECT_EQ(bare.byte_order, ByteOrder::Big);
    // The resolution is missing here too, as neither a source nor a dpi value supplies one.
    EXPECT_EQ(bare.main.size(), 2u);
}

TEST(ExifForOutput, ATiffsImageStructureAndBulkyBlocksAreLeftOut) {
    Photo p = make_photo(4, 6);
    ExifDirectory tiff;
    tiff.byte_order = ByteOrder::Big;
    // These tags describe how the source's own samples are stored, such as size, strips and
    // compression. Copied into a result they would contradict its real layout.
    for (std::uint16_t tag : {256, 257, 258, 259, 262, 273, 277, 278, 279, 284, 317, 338, 339})
        tiff.main[tag] = ExifValue::longs({1234});
    // This value alone is longer than a JPEG segment, whose 16-bit length ends at 65535.
    tiff.main[700] = ExifValue::bytes(ExifType::Byte, Bytes(70000, 'x'));    // XMP
    tiff.main[34675] = ExifValue::bytes(ExifType::Undefined, profile("RGB "));  // the profile again
    tiff.main[34377] = ExifValue::bytes(ExifType::Byte, Bytes(500, 1));       // Photoshop
    tiff.main[33723] = ExifValue::bytes(ExifType::Undefined, Bytes(500, 2));  // IPTC
    tiff.main[271] = ExifValue::ascii("Nikon");
    tiff.main[306] = ExifValue::ascii("2024:05:01 10:00:00");
    tiff.exif = ExifIfd{{33434, ExifValue::rationals({{1, 60}})}};
    p.exif = tiff;
    p.source_format = "TIFF";
    const ExifDirectory out = _exif_for_output(p, 6, 4);
    std::vector<std::uint16_t> tags;
    for (const auto& [tag, value] : out.main) tags.push_back(tag);
    // The directory is ordered by tag number. Of the entries set above, 271 and 306 are kept;
    // orientation and software are the writer's own.
    EXPECT_EQ(tags, (std::vector<std::uint16_t>{271, TAG_ORIENTATION, TAG_SOFTWARE, 306}));
    EXPECT_EQ(out.exif->count(33434), 1u);

    // So the JPEG result fits its APP1 segment instead of failing.
    TempDir dir;
    EXPECT_NO_THROW(save_photo(p.rgb, p, (dir / "r.jpg").string(), "jpeg"));
    EXPECT_EQ(exif_of_jpeg(slurp(dir / "r.jpg")).find(271)->text(), "Nikon");
}

TEST(SerializeExif, LayoutFollowsTheDirectoryRulesAndReadsBack) {
    ExifDirectory e = camera_exif();
    // Both byte orders run through the same checks, so a value written in the wrong order shows up
    // in one of the passes.
    for (const ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
        e.byte_order = order;
        const Bytes block = serialize_exif(e);
        ASSERT_GE(block.size(), 8u);
        EXPECT_EQ(block[0], order == ByteOrder::Little ? 'I' : 'M');
        const ExifDirectory back = parse_exif_block(block.data(), block.size());
        // The file holds two entries more, the pointers counted below. The reader follows them
        // into sub-directories and does not leave them in the main directory.
        EXPECT_EQ(back.main.size(), e.main.size());
        EXPECT_EQ(back.find(315)->text(), "Zo?");  // one '?' for the two-byte letter
        EXPECT_EQ(back.find(271)->text(), "Canon");
        EXPECT_EQ(back.exif, e.exif);
        EXPECT_EQ(back.interop, e.interop);
        EXPECT_EQ(back.gps, e.gps);
        // Entries ascend, the next-directory offset is 0 and every value starts at an even offset.
        const bool big = order == ByteOrder::Big;
        // These read the block by hand instead of through our parser, so an error shared by writer
        // and parser cannot pass unseen.
        auto u16 = [&](std::size_t at) { return big ? block[at] << 8 | block[at + 1] : block[at + 1] << 8 | block[at]; };
        auto u32 = [&](std::size_t at) {
            return big ? std::uint32_t(u16(at)) << 16 | u16(at + 2) : std::uint32_t(u16(at + 2)) << 16 | u16(at);
        };
        // The first directory starts right after the 8-byte header, with its number of entries.
        const int m = u16(8);
        EXPECT_EQ(m, int(e.main.size()) + 2);  // plus the EXIF and GPS pointers
        int last = -1;
        for (int i = 0; i < m; ++i) {
            // An entry is 12 bytes: tag at +0, type at +2, count at +4, value or offset at +8.
            const std::size_t entry = 10 + 12 * std::size_t(i);
            // Strictly greater, so a tag written twice fails as well as one out of order.
            EXPECT_GT(int(u16(entry)), last);
            last = u16(entry);
            const std::uint32_t count = u32(entry + 4);
            const int type = u16(entry + 2);
            // Bytes per value by type: 8 for a rational (5), 2 for a SHORT (3), 4 for a LONG (4)
            // and 1 for the text and byte types.
            const std::size_t size = count * (type == 5 ? 8 : type == 3 ? 2 : type == 4 ? 4 : 1);
            // Up to four bytes sit in the entry itself, so the field is an offset only for longer
            // values: orientation takes 2 bytes and stays inline, "Canon" with its end byte takes
            // 6 and does not. The pointers are 4 bytes long, yet their value is an offset too.
            if (size > 4 || last == IFD_EXIF || last == IFD_GPS) {
                EXPECT_EQ(u32(entry + 8) % 2, 0u) << last;
            }
        }
        // The link to the next directory follows the last entry, at 10 + 12 × m.
        EXPECT_EQ(u32(10 + 12 * std::size_t(m)), 0u);
    }
}

// ---- JPEG and PNG results ---------------------------------------------------------------------

TEST(SaveJpeg, KeepsCameraDataAndCorrectsTheRest) {
    if (!test::have_program("exiftool") || !test::have_program("cjpeg")) GTEST_SKIP() << "exiftool or cjpeg missing";
    TempDir dir;
    // A camera JPEG: Make, GPS, orientation 6, 300 dpi, an EXIF sub-directory.
    const fs::path ppm = dir / "src.ppm";
    std::string pnm = "P6\n48 32\n255\n";
    // Three bytes per pixel, 48 × 32 of them, to match the header's width and height.
    for (int i = 0; i < 48 * 32; ++i) pnm += std::string{char(i % 200), char(100), char(i % 50)};
    test::write_file(ppm, pnm);
    const fs::path src = dir / "camera.jpg";
    ASSERT_EQ(test::run("cjpeg -quality 90 " + test::shell_quote(ppm.string()) + " > " + test::shell_quote(src.string())), 0);
    // The # after Orientation makes exiftool store the number 6 as it is. Without it a description
    // would be expected.
    ASSERT_EQ(test::run("exiftool -q -overwrite_original -Make=Canon -Orientation#=6 -XResolution=300 -YResolution=300 "
                        "-ResolutionUnit=inches -GPSLatitude=45.5 -GPSLatitudeRef=N -ExposureTime=1/250 " +
                        test::shell_quote(src.string())), 0);
    const Photo photo = load_photo(src.string());
    // The source is a JPEG, so "same" chooses jpeg and the name ends in .jpg.
    const std::string out = output_path(photo, dir.path().string(), resolve_format("same", photo));
    EXPECT_EQ(fs::path(out).filename(), "camera_brisora.jpg");
    save_photo(photo.rgb, photo, out, "jpeg", 300.0);

    const std::string q = test::shell_quote(out);
    EXPECT_EQ(tool("exiftool -s3 -Make " + q), "Canon\n");
    EXPECT_EQ(tool("exiftool -s3 -n -GPSLatitude " + q), "45.5\n");
    // Loading turned the pixels upright, so an orientation of 6 left in the result would make
    // viewers turn them a second time.
    EXPECT_EQ(tool("exiftool -s3 -n -IFD0:Orientation " + q), "1\n");
    EXPECT_EQ(tool("exiftool -s3 -Software " + q), std::string("Brisora ") + APP_VERSION + "\n");
    EXPECT_EQ(tool("exiftool -s3 -IFD0:XResolution -IFD0:YResolution -IFD0:ResolutionUnit " + q), "300\n300\ninches\n");
    // The JFIF header has a density of its own, which must agree with the EXIF one.
    EXPECT_EQ(tool("exiftool -s3 -JFIF:XResolution -JFIF:ResolutionUnit " + q), "300\ninches\n");
    // The 48 × 32 picture was turned by a quarter, so the result is 32 wide and 48 high.
    EXPECT_EQ(tool("exiftool -s3 -n -ExifImageWidth -ExifImageHeight " + q), "32\n48\n");
    // 4:4:4 keeps colour at full resolution.
    EXPECT_EQ(tool("exiftool -s3 -YCbCrSubSampling -EncodingProcess " + q), "YCbCr4:4:4 (1 1)\nBaseline DCT, Huffman coding\n");
    // The folder holds the two inputs and the result; no temporary file remains.
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"camera.jpg", "camera_brisora.jpg", "src.ppm"}));
}

TEST(SaveJpeg, GreyIsOneComponentWithItsGreyProfileAndSegmentsInOrder) {
    TempDir dir;
    Photo p = make_photo(16, 24);
    p.grayscale = true;
    // A segment has room for 65519 profile bytes: 65535 less 2 for the length, 12 for the
    // identifier and 2 for the part numbers. So 70000 splits into two parts.
    p.icc = profile("GRAY", 70000);  // two APP2 segments
    const std::string path = (dir / "g.jpg").string();
    save_photo(p.rgb, p, path, "jpeg");
    const std::string file = slurp(path);
    const auto segs = jpeg_segments(file);
    ASSERT_GE(segs.size(), 4u);
    EXPECT_EQ(segs[0].first, 0xE0);  // JFIF first, density unit 0 with 1:1
    EXPECT_EQ(segs[0].second.substr(0, 5), std::string("JFIF\0", 5));
    // Byte 7 is the density unit, after the 5-byte identifier and 2 version bytes. With unit 0 the
    // density is only an aspect ratio.
    EXPECT_EQ(segs[0].second[7], 0);
    // The photo has no EXIF of its own; the segment is there for the orientation and software
    // entries.
    EXPECT_EQ(segs[1].first, 0xE1);
    Bytes joined;
    int parts = 0;
    for (const auto& [marker, data] : segs)
        if (marker == 0xE2 && data.compare(0, 12, std::string("ICC_PROFILE\0", 12)) == 0) {
            ++parts;
            // Parts are numbered from 1 in byte 12, and byte 13 repeats the total. Readers put the
            // profile together by these numbers.
            EXPECT_EQ(data[12], parts);
            EXPECT_EQ(data[13], 2);
            EXPECT_LE(data.size() - 14, 65519u);
            // Dropping the 14 bytes of identifier and numbering leaves the bare profile piece, so
            // the joined pieces must equal the original.
            joined.insert(joined.end(), data.begin() + 14, data.end());
        }
    EXPECT_EQ(parts, 2);
    EXPECT_EQ(joined, *p.icc);
    const Photo back = load_photo(path);
    EXPECT_TRUE(back.grayscale);
    EXPECT_EQ(back.icc, p.icc);

    // A colour profile on a grey photo describes other pixels: not embedded.
    p.icc = profile("RGB ");
    save_photo(p.rgb, p, path, "jpeg");
    EXPECT_FALSE(load_photo(path).icc);
}

TEST(SaveJpeg, ExifTooLongFailsCleanlyWhilePngTakesIt) {
    TempDir dir;
    Photo p = make_photo(8, 8);
    p.exif = ExifDirectory{};
    p.exif->byte_order = ByteOrder::Little;
    // The value alone would fit: a segment leaves 65527 bytes after its length and the EXIF
    // identifier. The header, the directories and the software text take it over the limit.
    p.exif->exif = ExifIfd{{37510, ExifValue::bytes(ExifType::Undefined, Bytes(65500, 'c'))}};  // UserComment
    const std::string path = (dir / "r.jpg").string();
    try {
        save_photo(p.rgb, p, path, "jpeg");
        FAIL() << "saved";
    } catch (const IoError& e) {
        EXPECT_STREQ(e.what(), "EXIF data is too long");
    }
    // Neither a result nor a temporary file may stay behind after the refusal.
    EXPECT_TRUE(dir_names(dir.path()).empty());
    // PNG chunks have 32-bit lengths, so the same record fits there.
    save_photo(p.rgb, p, (dir / "r.png").string(), "png");
    EXPECT_TRUE(fs::exists(dir / "r.png"));
}

TEST(SavePng, ChunksInOrderWithDensityProfileAndAlpha) {
    TempDir dir;
    Photo p = make_photo(20, 30);
    p.icc = profile("RGB ");
    p.exif = camera_exif();
    Array alpha(10, 15, 1, DType::F32);  // at the source's size: resized to the result's
    for (std::size_t i = 0; i < alpha.value_count(); ++i) alpha.data<float>()[i] = 0.5f;
    p.alpha = alpha;
    const std::string path = (dir / "r.png").string();
    save_photo(p.rgb, p, path, "png", 300.0);
    const auto chunks = png_chunks(slurp(path));
    std::vector<std::string> types;
    // Runs of one type are folded into one entry, since the number of IDAT chunks depends on how
    // the data was split.
    for (const auto& c : chunks)
        if (types.empty() || types.back() != c.type) types.push_back(c.type);
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "iCCP", "pHYs", "eXIf", "IDAT", "IEND"}));
    // Byte 9 of IHDR is the colour type, after 4 bytes each of width and height and one of bit
    // depth.
    EXPECT_EQ(chunks[0].data[9], 6);  // RGBA
    // The profile's name ends with a zero byte, and the second zero is the compression method.
    EXPECT_EQ(chunks[1].data.substr(0, 13), std::string("ICC Profile\0\0", 13));
    // 300 / 0.0254 = 11811, which is 2E23 in hex, once for each axis; the final 1 says the unit is
    // the metre.
    EXPECT_EQ(chunks[2].data, std::string("\0\0\x2e\x23\0\0\x2e\x23\x01", 9));  // 11811 per metre
    // An eXIf chunk starts directly with the byte order mark, so no identifier is skipped as in a
    // JPEG.
    const auto& exif = chunks[3].data;
    EXPECT_EQ(parse_exif_block(reinterpret_cast<const std::uint8_t*>(exif.data()), exif.size()).find(271)->text(), "Canon");
    if (test::have_program("pngcheck")) {
        EXPECT_EQ(test::run("pngcheck -q " + test::shell_quote(path)), 0);
    }

    // Grey with alpha, and no pHYs without dots per inch.
    p.grayscale = true;
    save_photo(p.rgb, p, path, "png");
    const auto grey = png_chunks(slurp(path));
    // Colour type 4 is grey with alpha: two samples per pixel.
    EXPECT_EQ(grey[0].data[9], 4);
    for (const auto& c : grey) EXPECT_NE(c.type, "pHYs");
    for (const auto& c : grey) EXPECT_NE(c.type, "iCCP");  // a colour profile on grey pixels
}

TEST(SavePng, PixelsSurviveTheRoundTrip) {
    // Decoded by another PNG decoder (Pillow), so a fault of ours cannot cancel itself out.
    const std::string decode =
        "/usr/bin/python3 -c 'import sys; from PIL import Image; sys.stdout.buffer.write(Image.open(sys.argv[1]).tobytes())' ";
    if (test::run("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) GTEST_SKIP() << "python3-pil missing";
    TempDir dir;
    const Photo p = make_photo(33, 47);
    const std::string path = (dir / "r.png").string();
    save_photo(p.rgb, p, path, "png");
    std::string pixels;
    test::run(decode + test::shell_quote(path), &pixels);
    // PNG is lossless, so the decoded bytes must equal the 8-bit conversion exactly, with no
    // tolerance.
    const Array want = _to_uint(p.rgb, 8);
    // The sizes must match before memcmp may read that many bytes from both.
    ASSERT_EQ(pixels.size(), want.byte_size());
    EXPECT_EQ(0, std::memcmp(pixels.data(), want.bytes(), want.byte_size()));
}

// ---- saves that fail ---------------------------------------------------------------------------

TEST(SaveFailure, AFullDiskLeavesNoPartAndTheEarlierResultIntact) {
    // Each format runs in a helper process and is judged by what it prints and what it leaves in
    // the folder.
    TempDir dir;
    const fs::path helper = test::build_dir() / "helper_save_limited";
    for (const char* fmt : {"jpeg", "png", "tiff16"}) {
        const fs::path result = dir / (std::string("r.") + fmt);
        // An earlier result under the same name shows whether a save touches its target before the
        // new file is complete.
        test::write_file(result, "earlier result");
        std::string out;
        test::run(test::shell_quote(helper.string()) + " 65536 " + test::shell_quote(result.string()) + " " + fmt, &out);
        // The output must begin with the error number, so a save that succeeded or failed for
        // another reason does not pass.
        EXPECT_EQ(out.rfind("error 27 ", 0), 0u) << fmt << ": " << out;  // EFBIG
        EXPECT_NE(out.find("File too large"), std::string::npos) << out;
        EXPECT_EQ(slurp(result), "earlier result");
        for (const std::string& name : dir_names(dir.path())) EXPECT_FALSE(name.ends_with(".part")) << name;
    }
}

TEST(SaveFailure, FileSystemErrorsCarryErrnoAndLeaveNothing) {
    TempDir dir;
    const Photo p = make_photo(8, 8);
    struct Case {
        std::string path;
        int err;
    };
    // A folder under the result's name cannot be replaced by a file, which gives EISDIR; the
    // folder "gone" is not created, which gives ENOENT.
    fs::create_directory(dir / "taken.jpg");
    const Case cases[] = {{(dir / "gone" / "r.jpg").string(), ENOENT}, {(dir / "taken.jpg").string(), EISDIR}};
    for (const auto& c : cases) {
        try {
            save_photo(p.rgb, p, c.path, "jpeg");
            FAIL() << c.path;
        } catch (const IoError& e) {
            EXPECT_EQ(e.errno_value, c.err) << e.what();
            // The message has to name the path the caller asked for.
            EXPECT_NE(std::string(e.what()).find(c.path), std::string::npos) << e.what();
        }
        for (const std::string& name : dir_names(dir.path())) EXPECT_FALSE(name.ends_with(".part")) << name;
    }
    // An unknown format is the caller's error, hence ValueError and not IoError. The listing below
    // shows that no file was made for it.
    EXPECT_THROW(save_photo(p.rgb, p, (dir / "r.gif").string(), "gif"), ValueError);
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"taken.jpg"});
}

TEST(SaveFailure, ALeftOverPartOrAPlantedLinkIsNeverWrittenThrough) {
    TempDir dir;
    const Photo p = make_photo(8, 8);
    test::write_file(dir / "victim.txt", "keep me");
    // The link sits on the obvious temporary name. A save that opened that name for writing would
    // overwrite victim.txt.
    fs::create_symlink(dir / "victim.txt", dir / "a.jpg.part");
    // From a save that crashed, or another program's save under way: not this save's to remove.
    test::write_file(dir / "b.png.part", std::string(100000, 'x'));
    // Both saves must succeed although the plain .part name is occupied, so they have to use
    // another temporary name.
    save_photo(p.rgb, p, (dir / "a.jpg").string(), "jpeg");
    save_photo(p.rgb, p, (dir / "b.png").string(), "png");
    EXPECT_EQ(slurp(dir / "victim.txt"), "keep me");
    EXPECT_EQ(slurp(dir / "a.jpg").substr(0, 2), "\xFF\xD8");
    // Byte 0 of a PNG is not a letter, so the comparison starts at byte 1.
    EXPECT_EQ(slurp(dir / "b.png").substr(1, 3), "PNG");
    // The link is still a link to the same target, neither removed nor replaced.
    EXPECT_EQ(fs::read_symlink(dir / "a.jpg.part"), dir / "victim.txt");
    EXPECT_EQ(slurp(dir / "b.png.part"), std::string(100000, 'x'));
    EXPECT_EQ(dir_names(dir.path()),
              (std::vector<std::string>{"a.jpg", "a.jpg.part", "b.png", "b.png.part", "victim.txt"}));
}

TEST(SaveNames, AFreshNameTakenMeanwhileGoesToTheNextOne) {
    TempDir dir;
    const Photo p = make_photo(8, 8);
    // output_path only picks a name and creates nothing, so the name can be taken before the save
    // gets to it.
    const std::string chosen = output_path(p, dir.path().string(), "png");
    // Another program writes that name between the choice and the save.
    test::write_file(chosen, "another program's result");
    // Fresh naming must not replace an existing file. The caller has to use the returned path, as
    // it can differ from the one passed in.
    EXPECT_EQ(save_photo(p.rgb, p, chosen, "png", std::nullopt, brisora::platform::Naming::Fresh),
              (dir / "IMG_0042_brisora (2).png").string());
    EXPECT_EQ(slurp(chosen), "another program's result");
    // The other two writers go through the same naming. Starting from "(2)" they move on to "(3)"
    // and "(4)" and do not append a second number.
    for (const char* fmt : {"jpeg", "tiff16"}) {
        const std::string taken = (dir / "IMG_0042_brisora (2).png").string();
        const std::string written = save_photo(p.rgb, p, taken, fmt, std::nullopt, brisora::platform::Naming::Fresh);
        // The name ends in .png whatever the format, so reading it back shows that the contents
        // decide how it is decoded.
        EXPECT_EQ(load_photo(written).size(), (std::pair{8, 8})) << fmt;
    }
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"IMG_0042_brisora (2).png", "IMG_0042_brisora (3).png",
                                                               "IMG_0042_brisora (4).png", "IMG_0042_brisora.png"}));
}

TEST(SaveNames, TwoProgramsSavingOneNameAtOnceKeepBothResults) {
    const fs::path bench = test::build_dir() / "brisora_bench";
    if (!fs::exists(bench)) GTEST_SKIP() << "no brisora_bench";
    TempDir dir;
    // Two photos of one name and different sizes, noisy so that each save takes a while.
    const std::pair<int, int> sizes[2] = {{600, 800}, {750, 1000}};
    std::string sources[2];
    for (int i = 0; i < 2; ++i) {
        fs::create_directory(dir / std::to_string(i));
        sources[i] = (dir / std::to_string(i) / "x.png").string();
        Array noise(sizes[i].first, sizes[i].second, 3, DType::U8);
        // Each picture has its own seed, and a fixed one, so every run of the test saves the same
        // pixels.
        std::uint32_t state = 12345u + std::uint32_t(i);
        for (std::size_t k = 0; k < noise.value_count(); ++k) {
            state = state * 1664525u + 1013904223u;
            // The top byte is used because the low bits of such a generator repeat after short
            // periods. Noise like this hardly compresses, which makes for large files.
            noise.data<std::uint8_t>()[k] = std::uint8_t(state >> 24);
        }
        Photo source;
        source.path = sources[i];
        source.rgb = noise;
        save_photo(noise, source, sources[i], "png");
    }
    // Whether two saves collide depends on timing, so the race is run five times, each in an empty
    // folder.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const fs::path out = dir / ("out" + std::to_string(round));
        fs::create_directory(out);
        // Builds the shell command for one save; its output goes to a file of its own so that the
        // two reports do not mix.
        const auto save = [&](int i) {
            return "LOCALAPPDATA=" + test::shell_quote(dir.path().string()) + " " + test::shell_quote(bench.string()) +
                   " save " + test::shell_quote(sources[i]) + " png " + test::shell_quote(out.string()) + " > " +
                   test::shell_quote((dir / ("said" + std::to_string(i))).string()) + " 2>/dev/null";
        };
        // The first save runs in the background beside the second. The status is that of wait, so
        // a save that failed shows below, where its report has no path.
        ASSERT_EQ(test::run("(" + save(0) + ") & (" + save(1) + "); wait"), 0);
        std::set<std::string> names;
        for (int i = 0; i < 2; ++i) {
            const std::string said = slurp(dir / ("said" + std::to_string(i)));
            const auto at = said.find("\"path\":\"");
            ASSERT_NE(at, std::string::npos) << said;
            // The 8 skipped characters are the key, its quotes, the colon and the opening quote;
            // the path runs to the next quote.
            const std::string path = said.substr(at + 8, said.find('"', at + 8) - at - 8);
            // A set, because either process may win the plain name.
            names.insert(fs::path(path).filename().string());
            // The file under the name a run reports is that run's picture, whole.
            EXPECT_EQ(load_photo(path).size(), (std::pair{sizes[i].second, sizes[i].first})) << path;
        }
        // Two names in the set mean that the runs reported different files; the folder listing
        // then shows that nothing else was left there.
        EXPECT_EQ(names, (std::set<std::string>{"x_brisora (2).png", "x_brisora.png"}));
        EXPECT_EQ(dir_names(out), (std::vector<std::string>{"x_brisora (2).png", "x_brisora.png"}));
    }
}

TEST(SaveFailure, ARedoReplacesTheEarlierResult) {
    TempDir dir;
    const std::string path = (dir / "r.jpg").string();
    test::write_file(path, "earlier");
    const Photo p = make_photo(8, 8);
    // Without Fresh naming the save replaces what is under the name, where the tests above expect
    // a new number.
    save_photo(p.rgb, p, path, "jpeg");
    EXPECT_EQ(slurp(path).substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"r.jpg"});
}

// ---- 16-bit TIFF results ---------------------------------------------------------------------

namespace {

// The TIFF's first directory and its EXIF/GPS sub-directories, read with our own EXIF parser
// (a TIFF file is an EXIF block whose offsets count from the file's first byte).
ExifDirectory tiff_directories(const std::string& file) {
    return parse_exif_block(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}

// The bytes are made unsigned first: a plain char above 127 may be negative and would fill the
// upper bits with ones.
std::uint16_t le16(const std::string& s, std::size_t at) {
    return std::uint16_t(std::uint8_t(s[at]) | std::uint8_t(s[at + 1]) << 8);
}
std::uint32_t le32(const std::string& s, std::size_t at) { return le16(s, at) | std::uint32_t(le16(s, at + 2)) << 16; }

}  // namespace

TEST(SaveTiff16, StructureMetadataAndAppendedBlocks) {
    TempDir dir;
    Photo p = make_photo(12, 10);
    p.exif = camera_exif();
    p.icc = profile("RGB ");
    Array alpha(12, 10, 1, DType::F32);
    // Alpha cycles through 0, 0.5 and 1, so both ends and a value that needs rounding are written.
    for (std::size_t i = 0; i < alpha.value_count(); ++i) alpha.data<float>()[i] = float(i % 3) / 2.0f;
    p.alpha = alpha;
    const std::string path = (dir / "r.tif").string();
    save_photo(_to_uint(p.rgb, 16), p, path, "tiff16", 300.0);

    const std::string file = slurp(path);
    const ExifDirectory d = tiff_directories(file);
    EXPECT_EQ(d.byte_order, ByteOrder::Little);
    // One depth for each sample, three colours and alpha; the last is checked below.
    EXPECT_EQ(d.find(258)->count(), 4u);
    EXPECT_EQ(d.find(258)->integer(3), 16);
    EXPECT_EQ(d.find(259)->integer(), 8);  // Deflate
    EXPECT_EQ(d.find(262)->integer(), 2);
    EXPECT_EQ(d.find(277)->integer(), 4);
    // 1 means that the samples of a pixel lie together, which the scanline check further down
    // depends on.
    EXPECT_EQ(d.find(284)->integer(), 1);
    EXPECT_EQ(d.find(338)->integer(), 2);  // unassociated alpha
    // The predictor may be absent or 1, which both mean that no differencing was applied.
    EXPECT_FALSE(d.find(317) && d.find(317)->integer() != 1);
    EXPECT_EQ(d.find(282)->rational(), std::make_pair(std::int64_t(300), std::int64_t(1)));
    EXPECT_EQ(d.find(296)->integer(), 2);
    EXPECT_EQ(d.find(305)->text(), std::string("Brisora ") + APP_VERSION);
    EXPECT_EQ(d.find(34675)->data, *p.icc);
    EXPECT_EQ(d.find(271)->text(), "Canon");
    EXPECT_EQ(d.find(315)->text(), "Zo?");
    EXPECT_FALSE(d.find(272));  // an empty Model is not copied
    // 34852 is the GPS placeholder, one below the real pointer 34853, and 34664 stands just as
    // close to the EXIF pointer 34665. Neither may remain once the blocks are attached.
    EXPECT_FALSE(d.find(34664));
    EXPECT_FALSE(d.find(34852));
    ASSERT_TRUE(d.exif && d.gps && d.interop);
    // The photo is 12 high and 10 wide, so swapped sides would show here.
    EXPECT_EQ(d.exif->at(TAG_PIXEL_X), ExifValue::shorts({10}));
    EXPECT_EQ(d.exif->at(TAG_PIXEL_Y), ExifValue::shorts({12}));
    EXPECT_EQ(d.exif->at(33434), camera_exif().exif->at(33434));
    EXPECT_EQ(*d.interop, *camera_exif().interop);
    EXPECT_EQ(*d.gps, *camera_exif().gps);

    // The pointers are LONG, count 1, into the blocks appended after libtiff's own data.
    const std::uint32_t ifd = le32(file, 4);
    std::uint32_t exif_at = 0, gps_at = 0;
    for (std::uint16_t i = 0; i < le16(file, ifd); ++i) {
        // Entries of 12 bytes follow the 2-byte entry count.
        const std::size_t e = ifd + 2 + 12 * std::size_t(i);
        if (le16(file, e) != IFD_EXIF && le16(file, e) != IFD_GPS) continue;
        EXPECT_EQ(le16(file, e + 2), 4);
        EXPECT_EQ(le32(file, e + 4), 1u);
        (le16(file, e) == IFD_EXIF ? exif_at : gps_at) = le32(file, e + 8);
    }
    // Both blocks lie behind the directory, EXIF ahead of GPS, in the order they are appended.
    EXPECT_GT(exif_at, ifd);
    EXPECT_GT(gps_at, exif_at);

    // The samples, read back by libtiff: RGB as converted, alpha × 65535 + 0.5 as the fourth.
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_TRUE(tif);
    const Array rgb16 = _to_uint(p.rgb, 16);
    std::vector<std::uint16_t> row(10 * 4);
    for (int y = 0; y < 12; ++y) {
        ASSERT_EQ(TIFFReadScanline(tif, row.data(), std::uint32_t(y)), 1);
        for (int x = 0; x < 10; ++x) {
            // The input was already 16-bit, so the colours must come back without any change.
            for (int c = 0; c < 3; ++c) ASSERT_EQ(row[std::size_t(x) * 4 + c], rgb16.at<std::uint16_t>(y, x, c));
            // The cast cuts off the fraction, so adding a half rounds: 0.5 gives 32767.5 + 0.5 =
            // 32768.
            ASSERT_EQ(row[std::size_t(x) * 4 + 3], std::uint16_t(alpha.at<float>(y, x) * 65535.0f + 0.5f));
        }
    }
    TIFFClose(tif);

    // What libtiff's and exiftool's own readers see, when they are here.
    if (test::have_program("tiffdump")) {
        const std::string dump = tool("tiffdump " + test::shell_quote(path));
        EXPECT_NE(dump.find("34665 (0x8769) LONG (4) 1<"), std::string::npos) << dump;
        EXPECT_NE(dump.find("34853 (0x8825) LONG (4) 1<"), std::string::npos) << dump;
        EXPECT_NE(dump.find("BitsPerSample (258) SHORT (3) 4<16 16 16 16>"), std::string::npos) << dump;
    }
    if (test::have_program("exiftool")) {
        EXPECT_EQ(tool("exiftool -s3 -GPSLatitudeRef -InteropIndex -n -ExifImageWidth " + test::shell_quote(path)),
                  "N\nR98\n10\n");
    }
}

TEST(SaveTiff16, WithoutDotsPerInchOrExifNothingIsAppended) {
    TempDir dir;
    Photo p = make_photo(5, 7);
    p.grayscale = true;
    p.icc = profile("GRAY");  // the TIFF is RGB: a grey profile is not written
    const std::string path = (dir / "r.tif").string();
    save_photo(p.rgb, p, path, "tiff16");
    const std::string file = slurp(path);
    const ExifDirectory d = tiff_directories(file);
    // The photo is marked grey, yet three samples are written, as this format is stored as RGB.
    EXPECT_EQ(d.find(277)->integer(), 3);
    EXPECT_FALSE(d.find(338));
    EXPECT_FALSE(d.find(34675));
    // With no dots per inch the resolution is 1/1 with unit 1, which means no absolute unit.
    EXPECT_EQ(d.find(282)->rational(), std::make_pair(std::int64_t(1), std::int64_t(1)));
    EXPECT_EQ(d.find(296)->integer(), 1);
    EXPECT_FALSE(d.exif);
    EXPECT_FALSE(d.gps);
    // An EXIF directory with neither sub-directory gives no blocks either.
    p.exif = camera_exif();
    p.exif->exif.reset();
    p.exif->interop.reset();
    p.exif->gps.reset();
    // An empty list rather than blocks holding just the pixel size: a missing sub-directory is not
    // made up here either.
    EXPECT_TRUE(_exif_blocks(p, 7, 5, std::nullopt).empty());
}

TEST(AttachExif, OddFileIsPaddedAndPlaceholdersBecomePointers) {
    TempDir dir;
    // A minimal little-endian TIFF: one directory holding only the GPS placeholder, odd length.
    std::string tiff = std::string("II*\0", 4) + std::string("\x08\0\0\0", 4);
    // One entry: tag 34852 (24 88 in little-endian), type LONG, count 1, value 0. The four zeros
    // after it say that no directory follows.
    tiff += std::string("\x01\0", 2) + std::string("\x24\x88\x04\0\x01\0\0\0\0\0\0\0", 12) + std::string(4, '\0');
    tiff += "x";
    ASSERT_EQ(tiff.size() % 2, 1u);
    const std::string path = (dir / "t.tif").string();
    test::write_file(path, tiff);
    // The file has 8 + 2 + 12 + 4 + 1 = 27 bytes; one byte of padding puts the appended data at
    // the even offset 28.
    const std::size_t s = tiff.size() + 1;
    const std::vector<ExifBlock> blocks = {{IFD_EXIF, ExifIfd{{33434, ExifValue::rationals({{1, 8}})}}, std::nullopt},
                                           {IFD_GPS, ExifIfd{{1, ExifValue::ascii("S")}}, std::nullopt}};
    _attach_exif(path, blocks);
    const std::string file = slurp(path);
    EXPECT_EQ(file[s - 1], '\0');
    EXPECT_EQ(le16(file, s), 2);                    // the holder: two entries, EXIF first
    EXPECT_EQ(le16(file, s + 2), IFD_EXIF);
    // The holder takes 2 bytes of count, two entries of 12 and a 4-byte link, 30 in all, so the
    // EXIF block starts at 28 + 30 = 58.
    EXPECT_EQ(le32(file, s + 2 + 8), s + 6 + 12 * 2);  // the first block right after the holder
    EXPECT_EQ(le16(file, s + 14), IFD_GPS);
    // Only the GPS block had a placeholder: it now points at the GPS block; the EXIF block has no pointer.
    EXPECT_EQ(le16(file, 10), IFD_GPS);
    EXPECT_EQ(le32(file, 10 + 4), 1u);
    // The holder's second entry has its value at s + 14 + 8. Both places must lead to the same GPS
    // block.
    EXPECT_EQ(le32(file, 10 + 8), le32(file, s + 14 + 8));
    const ExifDirectory d = tiff_directories(file);
    ASSERT_TRUE(d.gps);
    EXPECT_EQ(d.gps->at(1).text(), "S");
    // The EXIF block is in the file, but the first directory had no placeholder for it, so a
    // reader does not find it.
    EXPECT_FALSE(d.exif);
}

TEST(SaveTiff16, BigTiffAboveTheLimitExactly) {
    EXPECT_FALSE(_is_bigtiff(16384, 32512, 4));  // 4,261,412,864 bytes: still classic
    // One row more adds 16384 × 4 × 2 = 131,072 bytes. The total is still below 4 GiB, so the
    // limit leaves some room for whatever else the file holds.
    EXPECT_TRUE(_is_bigtiff(16384, 32513, 4));
    EXPECT_FALSE(_is_bigtiff(6000, 4000, 3));
}

TEST(SaveTiff16, LoadPhotoReadsBackWhatWasWritten) {
    TempDir dir;
    Photo p = make_photo(9, 11, (dir / "src.png").string());
    const std::string path = (dir / "r.tif").string();
    save_photo(p.rgb, p, path, "tiff16");
    const Photo back = load_photo(path);
    EXPECT_EQ(back.bits, 16);
    ASSERT_TRUE(back.rgb.same_shape(p.rgb));
    // Rounding to 16 bits moves a value by at most half a step; the tolerance is one whole step.
    for (std::size_t i = 0; i < p.rgb.value_count(); ++i)
        ASSERT_NEAR(back.rgb.data<float>()[i], p.rgb.data<float>()[i], 1.0f / 65535.0f) << i;
}

// Opened twice, a file changed or cut short by another program between the two openings would
// give header and pixels of two versions, or kill the process while libtiff maps it.
TEST(SaveTiff16, LoadPhotoOpensTheFileOnceAndDecodesTheBytesItRead) {
    TempDir dir;
    const Photo p = make_photo(9, 11, (dir / "src.png").string());
    const std::string path = (dir / "r.tif").string();
    save_photo(p.rgb, p, path, "tiff16");
    // Non-blocking, so that reading an empty queue returns an error and ends the loop below
    // instead of waiting forever.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the save and before the load, so the writer's own openings are not
    // counted.
    ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
    const Photo back = load_photo(path);
    int opens = 0;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char events[4096];
    // One read can return several events, each a fixed header followed by len bytes of name, so
    // the inner loop steps by both.
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
        for (char* e = events; e < events + n; e += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(e)->len)
            opens += (reinterpret_cast<inotify_event*>(e)->mask & IN_OPEN) != 0;
    ::close(watch);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(back.bits, 16);
    ASSERT_TRUE(back.rgb.same_shape(p.rgb));
}
