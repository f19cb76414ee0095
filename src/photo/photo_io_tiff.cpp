// TIFF through libtiff: the general reader of every layout and the 16-bit RGB/RGBA reader.
#include "photo/photo_io_private.h"

// standard library
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <vector>

// third-party
#include <tiffio.h>

namespace brisora::photo_io {

using namespace detail;

namespace {

// One strip or tile bigger than this is not a photo but an attack on memory.
constexpr tmsize_t MAX_SINGLE_ALLOC = tmsize_t(1) << 31;
// The direct paths hold every sample of the page: a pixel of hundreds of extra samples would
// multiply that, so such pages go through libtiff's own RGBA conversion.
constexpr int MAX_DIRECT_SAMPLES = 8;

/// libtiff's messages for one open file: the last error is what the caller reports.
struct TiffMessages {
    // Keeps the first message libtiff raises and drops later ones, because on_tiff_error writes
    // only while this string is empty.
    std::string error;
};

// libtiff calls this with the TiffMessages pointer given at open time as `user`. Text longer than
// 511 characters is cut by vsnprintf, and the module name goes in front when libtiff gives one.
int on_tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    auto* messages = static_cast<TiffMessages*>(user);
    if (messages && messages->error.empty()) messages->error = module ? std::string(module) + ": " + text : text;
    return 1;  // handled: nothing reaches libtiff's global handler
}

// Returning 1 marks the warning as handled, so it is dropped here and does not go on to libtiff's
// global handler.
int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A read cursor over bytes that someone else owns. Both the bytes and this struct must outlive the
// TIFF handle opened on them, as libtiff keeps the pointer and calls back through it.
struct MemFile {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t pos = 0;
};

// Reads like a file: near the end it gives a short count, and at or past the end 0. With size 100
// and pos 90, a request for 20 copies 10 bytes and leaves pos at 100.
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    if (n <= 0 || f->pos >= f->size) return 0;
    const std::uint64_t count = std::min<std::uint64_t>(std::uint64_t(n), f->size - f->pos);
    std::memcpy(buf, f->data + f->pos, count);
    f->pos += count;
    return tmsize_t(count);
}
tmsize_t mem_write(thandle_t, void*, tmsize_t) { return 0; }
// Positions past the end are accepted, as mem_read then returns 0. The offset is unsigned, so a
// negative one arrives wrapped round, and the 64-bit addition wraps it back to the right place.
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemFile*>(h);
    std::uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
    f->pos = base + off;
    return f->pos;
}
// Nothing is released: the bytes belong to the caller.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->size; }
// Hands out the caller's buffer itself without a copy. The cast drops const only because libtiff's
// callback signature asks for a mutable pointer.
int mem_map(thandle_t h, void** base, toff_t* size) {
    auto* f = static_cast<MemFile*>(h);
    *base = const_cast<std::uint8_t*>(f->data);
    *size = f->size;
    return 1;
}
void mem_unmap(thandle_t, void*, toff_t) {}

/// An open TIFF with its own error messages; closed on every exit.
class TiffFile {
public:
    /// From the file's bytes in memory, never from the path: the file may change meanwhile.
    TiffFile(const std::string& path, MemFile& mem) {
        // The options are needed only during the open call, and the unique_ptr frees them even
        // when fail() throws below.
        std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> opts(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
        TIFFOpenOptionsSetMaxSingleMemAlloc(opts.get(), MAX_SINGLE_ALLOC);
        // libtiff keeps the address of `messages` for the life of the handle, so this object must
        // stay where it was built.
        TIFFOpenOptionsSetErrorHandlerExtR(opts.get(), on_tiff_error, &messages);
        TIFFOpenOptionsSetWarningHandlerExtR(opts.get(), on_tiff_warning, nullptr);
        // The "m" in the mode turns memory mapping off, so libtiff fetches data through mem_read
        // and mem_seek.
        tif = TIFFClientOpenExt(path.c_str(), "rm", &mem, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                                mem_unmap, opts.get());
        // Throwing here skips the destructor, which is harmless: with a null handle there is
        // nothing to close.
        if (!tif) fail("cannot open TIFF file");
    }
    // The body runs before the members are destroyed, so an error raised while closing still finds
    // `messages` alive.
    ~TiffFile() {
        if (tif) TIFFClose(tif);
    }
    // A copy would close the same handle twice, and its errors would still go to the first
    // object's `messages`.
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    // libtiff's own message wins over the fallback. It is not cleared between calls, so an error
    // recorded by an earlier call is the one reported.
    [[noreturn]] void fail(const std::string& fallback) const {
        throw IoError(messages.error.empty() ? fallback : messages.error);
    }
    // T must be exactly the type libtiff stores for the tag, since the pointer passes through
    // variable arguments unchecked: uint16_t for bits per sample, uint32_t for rows per strip. A
    // missing tag yields libtiff's default, and the fallback serves when there is none.
    template <typename T> T field(ttag_t tag, T fallback) const {
        T value{};
        return TIFFGetFieldDefaulted(tif, tag, &value) ? value : fallback;
    }

    TIFF* tif = nullptr;
    TiffMessages messages;
};

// The header values that choose the decoding path. A photometric of -1 means the tag is absent; it
// equals none of libtiff's constants, the lowest of which is 0, so such a page ends up in the RGBA
// conversion.
struct Page {
    std::uint32_t width = 0, height = 0;
    int spp = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = -1, planar = PLANARCONFIG_CONTIG;
    int extra = EXTRASAMPLE_UNSPECIFIED;  // kind of the first extra sample, when there is one
    int extra_count = 0;
};

// Reads tags only and decodes no pixels, so callers can check the size and layout before paying
// for the samples.
Page describe(const TiffFile& f) {
    Page p;
    if (!TIFFGetField(f.tif, TIFFTAG_IMAGEWIDTH, &p.width) || !TIFFGetField(f.tif, TIFFTAG_IMAGELENGTH, &p.height))
        f.fail("TIFF file has no picture size");
    p.spp = f.field<std::uint16_t>(TIFFTAG_SAMPLESPERPIXEL, 1);
    p.bits = f.field<std::uint16_t>(TIFFTAG_BITSPERSAMPLE, 1);
    p.format = f.field<std::uint16_t>(TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    p.planar = f.field<std::uint16_t>(TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    std::uint16_t photometric = 0;
    // Read without libtiff's defaults, so that a missing tag stays distinguishable as -1.
    p.photometric = TIFFGetField(f.tif, TIFFTAG_PHOTOMETRIC, &photometric) ? photometric : -1;
    std::uint16_t count = 0;
    std::uint16_t* kinds = nullptr;
    // `kinds` points into memory owned by libtiff, so the one value needed is copied out. Only the
    // first extra sample is ever considered as alpha.
    if (TIFFGetField(f.tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) && count > 0 && kinds) {
        p.extra_count = count;
        p.extra = kinds[0];
    }
    return p;
}

/// Every sample of the page, rows top to bottom as stored, `spp` samples a pixel, each of
/// `bits / 8` bytes in the machine's order (1, 2 and 4 bits are unpacked to a byte each).
std::vector<std::uint8_t> read_samples(const TiffFile& f, const Page& p) {
    // Depths such as 3 or 12 bits fit neither the unpacking nor whole-byte copying and are refused
    // before anything is allocated.
    const bool packed = p.bits == 1 || p.bits == 2 || p.bits == 4;
    if (!packed && p.bits != 8 && p.bits != 16 && p.bits != 32 && p.bits != 64)
        throw Refused("unsupported TIFF bits per sample " + std::to_string(p.bits), Refused::Why::NotAPhoto);
    const std::size_t sample = packed ? 1 : std::size_t(p.bits / 8);
    const std::size_t spp = std::size_t(p.spp), w = p.width, h = p.height;
    // With a single sample per pixel, separate planes and interleaved storage are the same layout,
    // so the simpler path takes it.
    const bool separate = p.planar == PLANARCONFIG_SEPARATE && spp > 1;
    // Sized from the header's claims alone, which is why both callers run check_pixel_limit before
    // calling.
    std::vector<std::uint8_t> out(w * h * spp * sample);

    // One source row of `n` samples goes to out from sample `first`, every `step` samples.
    auto put_row = [&](const std::uint8_t* src, std::size_t n, std::size_t first, std::size_t step) {
        std::uint8_t* dst = out.data() + first * sample;
        if (packed) {
            const int per_byte = 8 / p.bits, mask = (1 << p.bits) - 1;
            for (std::size_t i = 0; i < n; ++i) {
                // The leftmost pixel sits in the highest bits. At 2 bits the byte 0xB4 (10 11 01
                // 00) is shifted by 6, 4, 2 and 0 and gives 2, 3, 1, 0.
                const int shift = 8 - p.bits * (1 + int(i % std::size_t(per_byte)));
                dst[i * step] = std::uint8_t((src[i / std::size_t(per_byte)] >> shift) & mask);
            }
        } else if (step == 1) {
            std::memcpy(dst, src, n * sample);
        } else {
            // Interleaves one plane into the pixels: for plane 1 of 3 samples, `first` is 1 more
            // than the pixel's start and `step` is 3, so the row fills samples 1, 4, 7 and so on.
            for (std::size_t i = 0; i < n; ++i) std::memcpy(dst + i * step * sample, src + i * sample, sample);
        }
    };
    const std::size_t planes = separate ? spp : 1;
    const std::size_t row_samples_of = separate ? 1 : spp;  // samples a pixel within one plane
    // Packed rows start on a byte boundary, hence the rounding up: 10 one-bit samples take (10 +
    // 7) / 8 = 2 bytes.
    auto row_bytes = [&](std::size_t pixels) {
        return packed ? (pixels * row_samples_of * std::size_t(p.bits) + 7) / 8 : pixels * row_samples_of * sample;
    };

    if (TIFFIsTiled(f.tif)) {
        std::uint32_t tw = 0, th = 0;
        TIFFGetField(f.tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(f.tif, TIFFTAG_TILELENGTH, &th);
        // A zero width or height would keep the loops below from advancing.
        if (!tw || !th) f.fail("TIFF tile size is missing");
        const tmsize_t tile_size = TIFFTileSize(f.tif);
        if (tile_size <= 0) f.fail("TIFF tile size is invalid");
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(tile_size));
        const std::size_t tile_row = row_bytes(tw);
        for (std::size_t plane = 0; plane < planes; ++plane)
            for (std::uint32_t ty = 0; ty < h; ty += th)
                for (std::uint32_t tx = 0; tx < w; tx += tw) {
                    // libtiff numbers tiles across all planes, so the plane has to go into the
                    // index.
                    const std::uint32_t index = TIFFComputeTile(f.tif, tx, ty, 0, std::uint16_t(plane));
                    if (TIFFReadEncodedTile(f.tif, index, tile.data(), tile_size) < 0) f.fail("TIFF tile is damaged");
                    // Tiles at the right and bottom edges are stored full size with padding. For a
                    // width of 1000 and tiles of 256, the tile at 768 gives only 232 columns; the
                    // row loop stops at `h` in the same way.
                    const std::size_t cols = std::min<std::size_t>(tw, w - tx);
                    for (std::size_t r = 0; r < th && ty + r < h; ++r) {
                        // tile_row is worked out from our reading of the layout and the buffer
                        // from libtiff's; if they disagree, this stops put_row from reading past
                        // the buffer.
                        if ((r + 1) * tile_row > tile.size()) f.fail("TIFF tile is too small");
                        // Counted in samples, not bytes; put_row multiplies by the sample size.
                        // Row 2, column 256, plane 1 of a 1000-wide picture with 3 samples is (2 ×
                        // 1000 + 256) × 3 + 1 = 6769.
                        const std::size_t first = ((ty + r) * w + tx) * spp + plane;
                        put_row(tile.data() + r * tile_row, cols * row_samples_of, first, separate ? spp : 1);
                    }
                }
        return out;
    }
    // For a missing tag libtiff's default is the largest 32-bit number, meaning one strip for the
    // whole picture; the clamp brings it down to the height. The lower bound keeps a stored 0 from
    // being divided by below.
    std::uint32_t rows_per_strip = f.field<std::uint32_t>(TIFFTAG_ROWSPERSTRIP, std::uint32_t(h));
    rows_per_strip = std::clamp<std::uint32_t>(rows_per_strip, 1, std::uint32_t(h));
    // Rounds up, so the last strip may be short: 100 rows in strips of 32 make 4 strips, the last
    // with 4 rows.
    const std::size_t strips_per_plane = (h + rows_per_strip - 1) / rows_per_strip;
    const std::size_t line = row_bytes(w);
    std::vector<std::uint8_t> strip;
    for (std::size_t plane = 0; plane < planes; ++plane)
        for (std::size_t s = 0; s < strips_per_plane; ++s) {
            const std::size_t y0 = s * rows_per_strip;
            const std::size_t rows = std::min<std::size_t>(rows_per_strip, h - y0);
            strip.resize(rows * line);
            // Strips are numbered plane after plane: with 4 strips per plane, strip 2 of plane 1
            // is number 6.
            const tmsize_t got = TIFFReadEncodedStrip(f.tif, std::uint32_t(plane * strips_per_plane + s), strip.data(),
                                                      tmsize_t(strip.size()));
            // This catches both libtiff's -1 and a short read. Without it, bytes left in the
            // reused buffer by the previous strip could pass for pixels.
            if (got < tmsize_t(strip.size())) f.fail("TIFF strip is damaged or truncated");
            for (std::size_t r = 0; r < rows; ++r)
                put_row(strip.data() + r * line, w * row_samples_of, ((y0 + r) * w) * spp + plane, separate ? spp : 1);
        }
    return out;
}

// An extra sample of unspecified kind is not taken for transparency.
bool is_alpha(int kind) { return kind == EXTRASAMPLE_ASSOCALPHA || kind == EXTRASAMPLE_UNASSALPHA; }

// a × b / 255 rounded to nearest without a division, for inputs from 0 to 255. For 200 and 100, t
// is 20128, t >> 8 is 78, and (78 + 20128) >> 8 gives 78; the exact value is 78.43.
std::uint8_t muldiv255(int a, int b) {
    const int t = a * b + 128;
    return std::uint8_t(((t >> 8) + t) >> 8);
}

/// Any layout the direct paths do not take: libtiff's own conversion to RGB, no alpha.
void read_through_rgba(const TiffFile& f, const Page& p, RowSink& sink) {
    char message[1024] = "";
    // A layout libtiff cannot convert is a refusal, told apart from the plain IoError used below
    // for damage.
    if (!TIFFRGBAImageOK(f.tif, message)) throw Refused(message, Refused::Why::NotAPhoto);
    TIFFRGBAImage img;
    if (!TIFFRGBAImageBegin(&img, f.tif, 0, message)) throw IoError(message);
    img.req_orientation = img.orientation;  // stored order: the sink applies the orientation
    std::vector<std::uint32_t> raster(std::size_t(p.width) * p.height);
    const int ok = TIFFRGBAImageGet(&img, raster.data(), p.width, p.height);
    // Released before the result is tested, because fail() throws and would leave the image's
    // buffers behind.
    TIFFRGBAImageEnd(&img);
    if (!ok) f.fail("TIFF picture is damaged");
    std::vector<std::uint8_t> row(std::size_t(p.width) * 3);
    for (std::uint32_t y = 0; y < p.height; ++y) {
        const std::uint32_t* src = raster.data() + std::size_t(y) * p.width;
        for (std::uint32_t x = 0; x < p.width; ++x) {
            row[x * 3] = std::uint8_t(TIFFGetR(src[x]));
            row[x * 3 + 1] = std::uint8_t(TIFFGetG(src[x]));
            row[x * 3 + 2] = std::uint8_t(TIFFGetB(src[x]));
        }
        sink.put_u8(int(y), row.data(), 3);
    }
}

}  // namespace

namespace detail {

// Fills `meta` and `facts` in every case and decodes pixels only when `out` is not null. The tags
// are parsed first, since the orientation is later resolved from `meta`.
void read_tiff(const Source& src, Meta& meta, HeaderFacts& facts, Decoded* out) {
    auto exif = parse_tiff_file_directory(src.data, src.size);
    if (!exif) throw_unidentified(src.path);
    meta.exif = std::move(*exif);
    if (const ExifValue* icc = meta.exif.find(TAG_ICC_PROFILE); icc && !icc->data.empty()) meta.icc = icc->data;
    if (const ExifValue* xmp = meta.exif.find(TAG_XMP); xmp && !xmp->data.empty()) meta.xmp = xmp->data;

    // Declared before the TiffFile so that it is destroyed after it: closing the handle may still
    // call back into `mem`.
    MemFile mem{src.data, src.size};
    TiffFile f(src.path, mem);
    const Page p = describe(f);
    const bool alpha_extra = p.extra_count > 0 && is_alpha(p.extra);
    facts.format = "TIFF";
    // The range runs from 0 to 3: both greys, RGB and palette. CMYK with an alpha sample, or a
    // page without the photometric tag, is not reported as transparent.
    facts.has_transparency = alpha_extra && p.photometric >= PHOTOMETRIC_MINISWHITE && p.photometric <= PHOTOMETRIC_PALETTE;
    // Must come before the conversions to int and before any buffer is sized from these numbers.
    check_pixel_limit(p.width, p.height);
    facts.width = int(p.width);
    facts.height = int(p.height);
    if (!out) return;

    const int orientation = resolve_orientation(meta);
    const int w = int(p.width), h = int(p.height);
    const bool grey = p.photometric == PHOTOMETRIC_MINISBLACK || p.photometric == PHOTOMETRIC_MINISWHITE;
    const bool inverted = p.photometric == PHOTOMETRIC_MINISWHITE;
    const std::uint16_t compression = f.field<std::uint16_t>(TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    const bool jpeg_ycbcr = p.photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG;
    // Makes libtiff's JPEG codec deliver RGB, so the page can take the direct Rgb path. It must be
    // set before read_samples asks for strip or tile sizes, which depend on it.
    if (jpeg_ycbcr) TIFFSetField(f.tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const bool rgb = p.photometric == PHOTOMETRIC_RGB || jpeg_ycbcr;
    const bool uint = p.format == SAMPLEFORMAT_UINT;

    out->format = "TIFF";
    // Which direct path takes the page; everything else goes through libtiff's RGBA conversion.
    enum class Kind { GreyLow, Grey8, GreyDeep, GreyFloat, Palette, Rgb, Cmyk, Other } kind = Kind::Other;
    // Odd depths such as 3 bits also land in GreyLow or Palette; read_samples then refuses them,
    // so the pixel loop sees only 1, 2, 4 or 8 bits there.
    if (grey && uint && p.bits <= 8 && p.spp <= 2) kind = p.bits == 8 ? Kind::Grey8 : Kind::GreyLow;
    else if (grey && p.spp == 1 && ((uint && p.bits == 16) || (p.format == SAMPLEFORMAT_INT && (p.bits == 16 || p.bits == 32)) ||
                                    (uint && p.bits == 32)))
        kind = Kind::GreyDeep;
    else if (grey && p.spp == 1 && p.format == SAMPLEFORMAT_IEEEFP && (p.bits == 32 || p.bits == 64)) kind = Kind::GreyFloat;
    else if (p.photometric == PHOTOMETRIC_PALETTE && uint && p.bits <= 8 && p.spp <= 2) kind = Kind::Palette;
    else if (rgb && uint && p.spp >= 3 && p.spp <= MAX_DIRECT_SAMPLES && (p.bits == 8 || p.bits == 16)) kind = Kind::Rgb;
    else if (p.photometric == PHOTOMETRIC_SEPARATED && uint && p.spp >= 4 && p.spp <= MAX_DIRECT_SAMPLES &&
             (p.bits == 8 || p.bits == 16) &&
             f.field<std::uint16_t>(TIFFTAG_INKSET, INKSET_CMYK) == INKSET_CMYK)
        kind = Kind::Cmyk;

    // Alpha is kept only where the pixel loop copies it: the second sample of low-depth grey or
    // palette, the fourth of RGB. The sink has to know this before the first row.
    const bool has_alpha = alpha_extra && (((kind == Kind::Grey8 || kind == Kind::GreyLow || kind == Kind::Palette) && p.spp == 2) ||
                                           (kind == Kind::Rgb && p.spp >= 4));
    RowSink sink(w, h, orientation, has_alpha);
    if (kind == Kind::Other) {
        read_through_rgba(f, p, sink);
    } else {
        const std::vector<std::uint8_t> samples = read_samples(f, p);
        // `bytes` must match the sample size used by read_samples: for 1, 2 and 4 bits the
        // division gives 0, and max makes it the one unpacked byte.
        const std::size_t spp = std::size_t(p.spp), bytes = std::size_t(std::max(p.bits / 8, 1));
        std::vector<std::uint8_t> row(std::size_t(w) * 4);
        std::vector<std::uint16_t> deep(kind == Kind::GreyDeep ? std::size_t(w) : 0);
        std::vector<float> floats(kind == Kind::GreyFloat ? std::size_t(w) : 0);
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        bool map16 = false;
        if (kind == Kind::Palette) {
            // The three arrays belong to libtiff and stay valid while `f` is open.
            if (!TIFFGetField(f.tif, TIFFTAG_COLORMAP, &red, &green, &blue)) f.fail("TIFF palette is missing");
            // Some writers store 8-bit entries in the 16-bit colour map.
            const std::size_t n = std::size_t(1) << p.bits;
            for (std::size_t i = 0; i < n; ++i) map16 = map16 || red[i] > 255 || green[i] > 255 || blue[i] > 255;
        }
        // Stretches the largest value to 255: 1 × 255, 3 × 85 and 15 × 17 all reach it.
        const int scale = p.bits == 1 ? 255 : p.bits == 2 ? 85 : p.bits == 4 ? 17 : 1;
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* s = samples.data() + std::size_t(y) * std::size_t(w) * spp * bytes;
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* px = s + std::size_t(x) * spp * bytes;
                std::uint8_t* o = row.data() + std::size_t(x) * 4;
                switch (kind) {
                case Kind::GreyLow:
                case Kind::Grey8: {
                    const int v = px[0] * scale;
                    o[0] = std::uint8_t(inverted ? 255 - v : v);
                    o[1] = has_alpha ? px[1] : 255;
                    // Undoes premultiplied alpha: a grey of 100 at alpha 128 becomes 100 × 255 /
                    // 128 = 199. Alpha 0 is left out to avoid dividing by zero, 255 would change
                    // nothing, and the cap covers a grey larger than its alpha.
                    if (has_alpha && p.extra == EXTRASAMPLE_ASSOCALPHA && o[1] && o[1] != 255)
                        o[0] = std::uint8_t(std::min(255, o[0] * 255 / o[1]));
                    break;
                }
                case Kind::GreyDeep: {
                    std::int64_t v;
                    if (p.bits == 16) {
                        std::uint16_t u;
                        // Copied rather than cast, as `px` is a plain byte pointer with no promise
                        // of alignment.
                        std::memcpy(&u, px, 2);
                        v = p.format == SAMPLEFORMAT_INT ? std::int64_t(std::int16_t(u)) : std::int64_t(u);
                    } else {
                        std::uint32_t u;
                        std::memcpy(&u, px, 4);
                        v = p.format == SAMPLEFORMAT_INT ? std::int64_t(std::int32_t(u)) : std::int64_t(u);
                    }
                    if (inverted && uint && p.bits == 16) v = 65535 - v;
                    // Values outside 16 bits are clipped, not scaled: -5 becomes 0 and 70000
                    // becomes 65535.
                    deep[std::size_t(x)] = std::uint16_t(std::clamp<std::int64_t>(v, 0, 65535));
                    break;
                }
                case Kind::GreyFloat: {
                    double v;
                    if (p.bits == 32) {
                        float fv;
                        std::memcpy(&fv, px, 4);
                        v = fv;
                    } else {
                        std::memcpy(&v, px, 8);
                    }
                    // Inversion takes 1.0 as the far end of the range; nothing is clipped here,
                    // and 64-bit values are narrowed to float.
                    floats[std::size_t(x)] = float(inverted ? 1.0 - v : v);
                    break;
                }
                case Kind::Palette: {
                    // Within the colour map, which has 2^bits entries, because a sample of that
                    // depth cannot exceed 2^bits - 1.
                    const std::size_t i = px[0];
                    // A true 16-bit map gives its high byte, 65280 becoming 255; a map with no
                    // entry above 255 is used as it is, 200 staying 200.
                    const int shift = map16 ? 8 : 0;
                    o[0] = std::uint8_t(red[i] >> shift), o[1] = std::uint8_t(green[i] >> shift),
                    o[2] = std::uint8_t(blue[i] >> shift);
                    o[3] = has_alpha ? px[1] : 255;
                    break;
                }
                case Kind::Rgb: {
                    // Of a 16-bit sample the high byte (the samples are in the machine's order).
                    auto at = [&](std::size_t c) {
                        if (bytes == 1) return px[c];
                        std::uint16_t u;
                        std::memcpy(&u, px + c * 2, 2);
                        return std::uint8_t(u >> 8);
                    };
                    o[0] = at(0), o[1] = at(1), o[2] = at(2);
                    o[3] = has_alpha ? at(3) : 255;
                    if (has_alpha && p.extra == EXTRASAMPLE_ASSOCALPHA && o[3] != 255) {
                        // At alpha 0 the colour cannot be recovered and is set to black, which
                        // also avoids the division. Otherwise 64 at alpha 128 becomes 64 × 255 /
                        // 128 = 127.
                        for (int c = 0; c < 3; ++c) o[c] = o[3] ? std::uint8_t(std::min(255, o[c] * 255 / o[3])) : 0;
                    }
                    break;
                }
                case Kind::Cmyk: {
                    auto at = [&](std::size_t c) {
                        if (bytes == 1) return int(px[c]);
                        std::uint16_t u;
                        std::memcpy(&u, px + c * 2, 2);
                        return int(u >> 8);
                    };
                    // Black scales what the other inks leave: with K = 55, nk is 200, and C = 100
                    // removes muldiv255(100, 200) = 78, giving a red of 122. The product never
                    // exceeds nk, so the result cannot go below 0.
                    const int nk = 255 - at(3);
                    for (int c = 0; c < 3; ++c) o[c] = std::uint8_t(nk - muldiv255(at(std::size_t(c)), nk));
                    break;
                }
                // Handled before the loop by read_through_rgba; the case is here to complete the
                // switch.
                case Kind::Other: break;
                }
            }
            if (kind == Kind::GreyDeep) {
                sink.put_u16(y, deep.data(), 1);
            } else if (kind == Kind::GreyFloat) {
                sink.put_f32_grey(y, floats.data());
            } else if (kind == Kind::Grey8 || kind == Kind::GreyLow) {
                // Grey (and alpha) sit in the first bytes of each 4-byte slot: pack them.
                const std::size_t n = has_alpha ? 2 : 1;
                // Packing in place works because it goes left to right and the target never lies
                // ahead of its source: with n = 2, pixel 3 moves from bytes 12 and 13 to 6 and 7.
                for (std::size_t x = 0; x < std::size_t(w); ++x)
                    for (std::size_t k = 0; k < n; ++k) row[x * n + k] = row[x * 4 + k];
                sink.put_u8(y, row.data(), int(n));
            } else {
                sink.put_u8_rows(y, 1, row.data(), 0, 4);
            }
        }
    }
    out->grayscale = kind == Kind::GreyLow || kind == Kind::Grey8 || kind == Kind::GreyDeep || kind == Kind::GreyFloat;
    // The depth handed over, not the one stored: 16-bit RGB and CMYK count as 8 because only their
    // high bytes were kept.
    out->bits = kind == Kind::GreyDeep ? 16 : 8;
    out->cmyk = kind == Kind::Cmyk;
    out->rgb = sink.take_rgb();
    out->alpha = sink.take_alpha(true);
}

}  // namespace detail

// ---- the 16-bit reader ------------------------------------------------------------

std::optional<Tiff16> _read_tiff16(const std::string& path, const std::uint8_t* data, std::size_t size) {
    // An empty result means either that the file is not of the one layout taken here or that
    // reading failed; only a failure is logged.
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 marks a hidden file such as ".tif", which has no extension.
    if (dot == std::string::npos || dot == 0 || !TIFF16_OK()) return std::nullopt;
    std::string ext = name.substr(dot);
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // outside ASCII may have as plain char.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (ext != ".tif" && ext != ".tiff") return std::nullopt;

    try {
        MemFile mem{data, size};
        TiffFile f(path, mem);
        const Page p = describe(f);
        if (p.bits != 16 || p.format != SAMPLEFORMAT_UINT || (p.spp != 3 && p.spp != 4) ||
            p.planar != PLANARCONFIG_CONTIG || p.photometric != PHOTOMETRIC_RGB)
            return std::nullopt;
        // The limit before the samples are read: a header may claim any size.
        check_pixel_limit(p.width, p.height);
        const std::vector<std::uint8_t> samples = read_samples(f, p);
        const int w = int(p.width), h = int(p.height), spp = p.spp;
        Tiff16 result;
        result.rgb = Array::uninit(h, w, 3, DType::F32);
        // The fourth sample is taken as alpha whatever kind the file declares for it, and its
        // values are stored as they are.
        if (spp == 4) result.alpha = Array::uninit(h, w, 1, DType::F32);
        const auto* src = reinterpret_cast<const std::uint16_t*>(samples.data());
        float* rgb = result.rgb.data<float>();
        float* alpha = result.alpha ? result.alpha->data<float>() : nullptr;
        const std::size_t pixels = std::size_t(w) * std::size_t(h);
        for (std::size_t i = 0; i < pixels; ++i, src += spp) {
            // Keeps the full 16 bits, where read_tiff keeps the high byte: 65535 becomes 1.0 and
            // 32768 about 0.50001. Rows stay in stored order.
            rgb[i * 3] = float(src[0]) / 65535.0f;
            rgb[i * 3 + 1] = float(src[1]) / 65535.0f;
            rgb[i * 3 + 2] = float(src[2]) / 65535.0f;
            if (alpha) alpha[i] = float(src[3]) / 65535.0f;
        }
        std::uint32_t icc_size = 0;
        void* icc = nullptr;
        if (TIFFGetField(f.tif, TIFFTAG_ICCPROFILE, &icc_size, &icc) && icc_size && icc) {
            const auto* b = static_cast<const std::uint8_t*>(icc);
            // Copied because the profile's memory belongs to libtiff and goes when `f` closes on
            // return.
            result.icc = Bytes(b, b + icc_size);
        }
        return result;
    } catch (const std::exception& e) {
        // This also takes in the errors thrown by check_pixel_limit and read_samples, so they do
        // not reach the caller as exceptions.
        LOG.exception(logging::Level::Error, "libtiff could not read " + path, e);
        return std::nullopt;
    }
}

}  // namespace brisora::photo_io
