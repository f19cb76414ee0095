// libFuzzer target for the photo reader's own parsers: EXIF and TIFF directories, BMP, XMP
// orientation, the MPO index, PNG chunks and text, and the JPEG and WebP metadata around the codecs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// ours
#include "photo/photo_io_private.h"

using namespace brisora;
using namespace brisora::photo_io;
using namespace brisora::photo_io::detail;

namespace {

// Pictures above this are not decoded here: the fuzzer's memory limit is not the reader's.
constexpr std::uint64_t MAX_FUZZ_PIXELS = 1u << 22;

bool small_bmp(const std::uint8_t* d, std::size_t n) {
    if (n < 26) return true;
    const std::uint32_t header = load_u32(d + 14, false);
    std::int64_t w, h;
    if (header == 12) {
        w = load_u16(d + 18, false), h = load_u16(d + 20, false);
    } else {
        w = std::int32_t(load_u32(d + 18, false)), h = std::int32_t(load_u32(d + 22, false));
    }
    if (h < 0) h = -h;
    return w >= 0 && std::uint64_t(w) * std::uint64_t(h) <= MAX_FUZZ_PIXELS;
}

void exercise(const ExifDirectory& exif) {
    (void)exif.entry_count();
    (void)exif.orientation();
    for (const auto& [tag, value] : exif.main) {
        (void)value.count();
        (void)value.integer(0);
        (void)value.rational(0);
        (void)value.text();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t which = data[0];
    const std::uint8_t* d = data + 1;
    const std::size_t n = size - 1;
    static const std::string path = "fuzz-input";
    const Source src{path, d, n};
    Meta meta;
    HeaderFacts facts;
    try {
        switch (which % 9) {
        case 0: exercise(parse_exif_block(d, n)); break;
        case 1:
            if (auto exif = parse_tiff_file_directory(d, n)) exercise(*exif);
            break;
        case 2: {
            ExifDirectory exif;
            merge_xmp_orientation(exif, d, n);
            (void)xmp_orientation(d, n);
            break;
        }
        case 3: (void)mpo_picture_count(d, n); break;
        case 4: (void)decode_raw_profile(std::string_view(reinterpret_cast<const char*>(d), n)); break;
        case 5: {
            read_bmp(src, meta, facts, nullptr);
            if (small_bmp(d, n)) {
                Decoded out;
                read_bmp(src, meta, facts, &out);
            }
            break;
        }
        case 6: read_png(src, meta, facts, nullptr); break;
        case 7: read_jpeg(src, meta, facts, nullptr); break;
        case 8: read_webp(src, meta, facts, nullptr); break;
        }
    } catch (const Error&) {
        // A refusal with a message is the expected answer to a bad file.
    }
    (void)resolve_orientation(meta);
    return 0;
}
