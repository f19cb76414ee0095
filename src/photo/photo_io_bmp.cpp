// BMP, our own reader: palette, 16/24/32-bit with bit masks, RLE4 and RLE8; every offset checked.
#include "photo/photo_io_private.h"

// standard library
#include <algorithm>
#include <array>
#include <vector>

namespace brisora::photo_io::detail {

namespace {

// Reads a BMP held in memory and delivers it row by row to a sink as grey, RGB or RGBA samples.
// Header parsing comes first: it settles size, bit depth, channel masks and palette, and throws
// IoError on a combination it does not accept, so the pixel code can rely on those fields. The
// entry point then reports the facts and stops there if no picture is wanted. Otherwise it locates
// the pixel data, expands run-length data to palette indices where needed, and converts each
// stored row into one reused buffer. Rows stay in stored order until that last loop, which maps
// them to picture order.
enum : std::uint32_t { BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2, BI_BITFIELDS = 3, BI_ALPHABITFIELDS = 6 };

// Extracts one channel from a packed pixel and scales it to 0..255. A default mask of zero means
// the channel is absent; it yields 0 for every pixel.
struct Mask {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;

    // The early return matters: with no bit set, the search for the lowest set bit would never
    // end. For 0x7C00 the shift becomes 10 and max becomes 31.
    explicit Mask(std::uint32_t m = 0) : mask(m) {
        if (!m) return;
        while (!((m >> shift) & 1)) ++shift;
        max = m >> shift;
    }
    std::uint8_t operator()(std::uint32_t pixel) const {
        if (!max) return 0;
        // 64 bits are needed because a mask may cover all 32 bits, and such a value times 255
        // overflows 32 bits.
        const std::uint64_t v = (pixel & mask) >> shift;
        // Adding max / 2 rounds to nearest instead of down. A 5-bit value of 16 gives (4080 + 15)
        // / 31 = 132, and a full 31 gives exactly 255.
        return std::uint8_t((v * 255 + max / 2) / max);
    }
};

// The parsed header. The masks matter for 16 and 32 bits, the palette for 8 bits and below.
struct BmpHeader {
    std::int64_t width = 0, height = 0;  // height as stored: negative is top-down
    int bits = 0;
    std::uint32_t compression = BI_RGB;
    std::uint32_t pixel_offset = 0;
    std::array<Mask, 4> masks;  // red, green, blue, alpha
    std::vector<std::array<std::uint8_t, 3>> palette;
    bool grey_palette = false;
};

[[noreturn]] void bad(const std::string& what) { throw IoError("BMP: " + what); }

BmpHeader parse_header(const std::uint8_t* d, std::size_t n) {
    // 26 bytes are the 14-byte file header plus the smallest info header of 12, so the reads up to
    // the size check of the longer header stay inside the data.
    if (n < 26) bad("file is truncated");
    BmpHeader h;
    h.pixel_offset = load_u32(d + 10, false);
    const std::uint32_t info = load_u32(d + 14, false);
    std::size_t palette_at = 14 + std::size_t(info);
    int entry = 4;
    std::uint32_t colours_used = 0;
    // The 12-byte header has unsigned 16-bit sizes, so it cannot describe a top-down picture, and
    // its palette entries take 3 bytes instead of 4.
    if (info == 12) {
        h.width = load_u16(d + 18, false);
        h.height = load_u16(d + 20, false);
        h.bits = load_u16(d + 24, false);
        entry = 3;
    } else if (info >= 40 && info <= 124) {
        if (n < 14 + std::size_t(info)) bad("file is truncated");
        h.width = std::int32_t(load_u32(d + 18, false));
        h.height = std::int32_t(load_u32(d + 22, false));
        h.bits = load_u16(d + 28, false);
        h.compression = load_u32(d + 30, false);
        colours_used = load_u32(d + 46, false);
        const bool fields = h.compression == BI_BITFIELDS || h.compression == BI_ALPHABITFIELDS;
        if (fields) {
            // Masks follow a 40-byte header, or stand inside a longer one.
            const std::size_t at = 54;
            const int count = info >= 56 || h.compression == BI_ALPHABITFIELDS ? 4 : 3;
            // With a 40-byte header the masks sit between header and palette, so the palette moves
            // back by 12 or 16 bytes. In a longer header they are already counted in its size.
            if (info == 40) palette_at += std::size_t(count) * 4;
            if (n < at + std::size_t(count) * 4) bad("file is truncated");
            for (int i = 0; i < count; ++i) h.masks[std::size_t(i)] = Mask(load_u32(d + at + 4 * std::size_t(i), false));
        }
    } else {
        bad("unsupported header size " + std::to_string(info));
    }
    if (h.width <= 0 || h.height == 0) bad("invalid size " + std::to_string(h.width) + "x" + std::to_string(h.height));
    const bool top_down = h.height < 0;
    // The height is negated as a 64-bit value, so even the lowest 32-bit height has a valid
    // positive counterpart. The check comes before any allocation that depends on the size.
    check_pixel_limit(std::uint64_t(h.width), std::uint64_t(top_down ? -h.height : h.height));

    switch (h.bits) {
    case 1: case 4: case 8: case 24: break;
    case 16: case 32:
        if (h.compression == BI_RGB) {
            // Without masks in the file, 16-bit pixels are read as 5-5-5 and 32-bit pixels as
            // 8-8-8. The empty fourth mask is what later makes the picture opaque.
            h.masks = h.bits == 16 ? std::array<Mask, 4>{Mask(0x7C00), Mask(0x3E0), Mask(0x1F), Mask()}
                                   : std::array<Mask, 4>{Mask(0xFF0000), Mask(0xFF00), Mask(0xFF), Mask()};
        }
        break;
    default: bad("unsupported bit count " + std::to_string(h.bits));
    }
    const bool ok_compression =
        h.compression == BI_RGB || (h.compression == BI_RLE8 && h.bits == 8) ||
        (h.compression == BI_RLE4 && h.bits == 4) ||
        ((h.compression == BI_BITFIELDS || h.compression == BI_ALPHABITFIELDS) && (h.bits == 16 || h.bits == 32));
    if (!ok_compression) bad("unsupported compression " + std::to_string(h.compression));
    // After the check above, only the two RLE modes can still fail here.
    if (top_down && h.compression != BI_RGB && h.compression != BI_BITFIELDS && h.compression != BI_ALPHABITFIELDS)
        bad("top-down picture cannot be compressed");

    if (h.bits <= 8) {
        // Zero colours used stands for the full range of the bit depth, for example 256 at 8 bits.
        // An explicit count is taken literally and must fit in the file.
        std::uint32_t colours = colours_used ? colours_used : 1u << h.bits;
        if (colours > 256) bad("palette of " + std::to_string(colours) + " colours");
        // A palette of the implied size often stops short where the pixels begin.
        if (!colours_used && h.pixel_offset >= palette_at)
            colours = std::min<std::uint32_t>(colours, std::uint32_t((h.pixel_offset - palette_at) / std::size_t(entry)));
        // Comparing by division after the palette_at test keeps the subtraction from wrapping
        // below zero.
        if (palette_at > n || (n - palette_at) / std::size_t(entry) < colours) bad("palette is truncated");
        for (std::uint32_t i = 0; i < colours; ++i) {
            const std::uint8_t* p = d + palette_at + std::size_t(i) * std::size_t(entry);
            // Entries are stored blue, green, red and are turned to red, green, blue here.
            h.palette.push_back({p[2], p[1], p[0]});
        }
        // Grey levels 0, 1, 2 … in index order (two entries: black, then white) make a grey picture.
        h.grey_palette = true;
        for (std::size_t i = 0; i < h.palette.size(); ++i) {
            // The step for two entries is 255, so the levels are 0 and 255. Sixteen evenly spread
            // greys such as 0, 17, 34 do not match and stay an RGB picture.
            const std::uint8_t level = h.palette.size() == 2 ? std::uint8_t(i * 255) : std::uint8_t(i);
            if (h.palette[i] != std::array<std::uint8_t, 3>{level, level, level}) h.grey_palette = false;
        }
    }
    return h;
}

/// RLE4 and RLE8 to one palette index per pixel; rows bottom-up as stored.
std::vector<std::uint8_t> expand_rle(const std::uint8_t* d, std::size_t n, int width, int height, bool four) {
    // Filled with index 0, which is what pixels skipped by a jump or an early line end keep.
    std::vector<std::uint8_t> index(std::size_t(width) * std::size_t(height), 0);
    std::size_t at = 0;
    std::int64_t x = 0, y = 0;
    // Pixels outside the picture are dropped but still advance x, so an overlong run does not wrap
    // into the next row.
    auto put = [&](std::uint8_t v) {
        if (x < width && y < height) index[std::size_t(y) * std::size_t(width) + std::size_t(x)] = v;
        ++x;
    };
    // Each step needs a pair of bytes: a count with its value, or a zero followed by an escape
    // code.
    while (at + 1 < n && y < height) {
        const std::uint8_t count = d[at], value = d[at + 1];
        at += 2;
        if (count) {
            for (int i = 0; i < count && x < width; ++i)
                put(four ? std::uint8_t(i & 1 ? value & 15 : value >> 4) : value);
        } else if (value == 0) {
            x = 0, ++y;
        } else if (value == 1) {
            return index;
        } else if (value == 2) {
            // Leaving the loop here ends in the truncation error below, as y is still inside the
            // picture.
            if (at + 1 >= n) break;
            // The jump is relative and goes right and onward in stored rows; it cannot go back.
            x += d[at], y += d[at + 1];
            at += 2;
        } else {
            // Codes 3 to 255 announce that many literal pixels. Five 4-bit pixels take (5 + 1) / 2
            // = 3 bytes, plus one of padding because literal blocks are padded to an even length.
            const std::size_t bytes = four ? (value + 1u) / 2 : value;
            if (n - at < bytes) bad("RLE data is truncated");
            for (int i = 0; i < value; ++i)
                put(four ? std::uint8_t(i & 1 ? d[at + std::size_t(i / 2)] & 15 : d[at + std::size_t(i / 2)] >> 4)
                         : d[at + std::size_t(i)]);
            at += bytes + (bytes & 1);
        }
    }
    // Data that fills all rows without an end marker is accepted; data that stops earlier without
    // one is not.
    if (y < height) bad("RLE data is truncated");
    return index;
}

}  // namespace

void read_bmp(const Source& src, Meta&, HeaderFacts& facts, Decoded* out) {
    const BmpHeader h = parse_header(src.data, src.size);
    // Alpha needs both 32-bit pixels and a non-zero alpha mask, so a plain 32-bit picture counts
    // as opaque whatever its fourth byte holds.
    const bool alpha = h.bits == 32 && h.masks[3].mask;
    facts.format = "BMP";
    facts.has_transparency = alpha;
    facts.width = int(h.width);
    facts.height = int(h.height < 0 ? -h.height : h.height);
    if (!out) return;

    const int width = int(h.width);
    const int height = int(h.height < 0 ? -h.height : h.height);
    const bool top_down = h.height < 0;
    // Must precede the subtraction below, which would wrap for an offset past the end.
    if (h.pixel_offset > src.size) bad("pixel data is missing");
    const std::uint8_t* pixels = src.data + h.pixel_offset;
    const std::size_t available = src.size - h.pixel_offset;
    // Rows are padded to whole 32-bit words. Five 24-bit pixels need 120 bits, so (120 + 31) / 32
    // * 4 gives 16 bytes, one of them padding.
    const std::uint64_t stride = (std::uint64_t(h.bits) * std::uint64_t(width) + 31) / 32 * 4;
    const bool rle = h.compression == BI_RLE8 || h.compression == BI_RLE4;
    // The size of RLE data does not follow from the dimensions, so expand_rle does its own
    // checking.
    if (!rle && stride * std::uint64_t(height) > available) bad("file is truncated");

    std::vector<std::uint8_t> indices;
    if (rle) indices = expand_rle(pixels, available, width, height, h.compression == BI_RLE4);

    const int channels = h.bits <= 8 && h.grey_palette ? 1 : (alpha ? 4 : 3);
    RowSink sink(width, height, 1, alpha);
    std::vector<std::uint8_t> row(std::size_t(width) * std::size_t(channels));
    for (int stored = 0; stored < height; ++stored) {
        // A positive height means the first stored row is the bottom one: with 10 rows, stored row
        // 0 goes to y 9.
        const int y = top_down ? stored : height - 1 - stored;
        const std::uint8_t* line = rle ? nullptr : pixels + stride * std::uint64_t(stored);
        for (int x = 0; x < width; ++x) {
            std::uint8_t* o = row.data() + std::size_t(x) * std::size_t(channels);
            if (h.bits <= 8) {
                std::uint32_t i;
                if (rle) i = indices[std::size_t(stored) * std::size_t(width) + std::size_t(x)];
                else if (h.bits == 8) i = line[x];
                else if (h.bits == 4) i = x & 1 ? line[x / 2] & 15 : line[x / 2] >> 4;
                else i = (line[x / 8] >> (7 - x % 8)) & 1;
                // An index past the palette shows as black.
                const std::array<std::uint8_t, 3> c = i < h.palette.size() ? h.palette[i] : std::array<std::uint8_t, 3>{};
                if (channels == 1) o[0] = c[0];
                else o[0] = c[0], o[1] = c[1], o[2] = c[2];
            } else if (h.bits == 24) {
                const std::uint8_t* p = line + std::size_t(x) * 3;
                o[0] = p[2], o[1] = p[1], o[2] = p[0];
            } else {
                const std::uint32_t v = h.bits == 16 ? load_u16(line + std::size_t(x) * 2, false)
                                                     : load_u32(line + std::size_t(x) * 4, false);
                o[0] = h.masks[0](v), o[1] = h.masks[1](v), o[2] = h.masks[2](v);
                if (alpha) o[3] = h.masks[3](v);
            }
        }
        sink.put_u8(y, row.data(), channels);
    }
    out->format = "BMP";
    out->grayscale = channels == 1;
    out->rgb = sink.take_rgb();
    out->alpha = sink.take_alpha(true);
}

}  // namespace brisora::photo_io::detail
