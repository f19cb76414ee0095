// PNG through libpng, with our own chunk scan for the profile, EXIF, XMP and raw-profile text.
#include "photo/photo_io_private.h"

// standard library
#include <csetjmp>
#include <cstdio>
#include <vector>

// third-party
#include <png.h>
#include <zlib.h>

namespace brisora::photo_io::detail {

// Inflates a zlib stream and returns nothing if the stream is damaged, incomplete or would exceed
// limit. The output grows by at most 64 KiB per round, so memory use follows the data actually
// produced.
std::optional<Bytes> inflate_capped(const std::uint8_t* data, std::size_t size, std::size_t limit) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return std::nullopt;
    Bytes out;
    zs.next_in = const_cast<Bytef*>(data);
    // zlib counts its input in a 32-bit field, so the size is clamped before the conversion.
    zs.avail_in = uInt(std::min<std::size_t>(size, 0x7fffffff));
    int status = Z_OK;
    while (status == Z_OK) {
        // Reached with a full buffer only if the stream has not ended. A stream whose end is seen
        // in the same round that fills the last byte is still accepted.
        if (out.size() >= limit) {
            LOG.debug("compressed chunk refused: inflates past %zu bytes", limit);
            inflateEnd(&zs);
            return std::nullopt;
        }
        const std::size_t have = out.size();
        // With a limit of 100000 the buffer grows to 65536 and then to 100000.
        out.resize(std::min(limit, have + 65536));
        zs.next_out = out.data() + have;
        zs.avail_out = uInt(out.size() - have);
        status = inflate(&zs, Z_NO_FLUSH);
        // Removes the part inflate did not fill, so that out.size() is again the number of bytes
        // produced.
        out.resize(out.size() - zs.avail_out);
        if (status == Z_BUF_ERROR && zs.avail_in == 0) break;  // the stream ends early
        // With input left over, this status only means that no progress was possible in this
        // round, so the loop tries again with fresh room.
        if (status == Z_BUF_ERROR) status = Z_OK;
    }
    inflateEnd(&zs);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

namespace {

// What scan_chunks learns besides the metadata it writes to Meta. raw_exif is held back here
// because it is used only if no eXIf chunk turns up.
struct Chunks {
    std::uint32_t width = 0, height = 0;
    int bit_depth = 0, colour_type = -1;
    bool trns = false;
    bool data_seen = false;  // an IDAT chunk was reached
    bool exif_chunk = false;
    std::optional<Bytes> raw_exif;
};

std::string_view as_text(const std::uint8_t* d, std::size_t n) { return {reinterpret_cast<const char*>(d), n}; }

void take_exif(Meta& meta, const std::uint8_t* d, std::size_t n) {
    // Some writers put the "Exif\0\0" of JPEG's segment in front of the block.
    if (starts_with(d, n, std::string_view("Exif\0\0", 6))) d += 6, n -= 6;
    try {
        // If parsing throws, the assignment does not happen and meta.exif keeps its previous
        // value.
        meta.exif = parse_exif_block(d, n);
    } catch (const ValueError& e) {
        LOG.debug("PNG EXIF ignored: %s", e.what());
    }
}

/// A text chunk's keyword and text (inflated when compressed); none for damage.
std::optional<std::pair<std::string, std::string>> text_chunk(std::string_view type, const std::uint8_t* d,
                                                              std::size_t n, bool wanted(std::string_view)) {
    // PNG keywords have at most 79 bytes, so the zero that ends one must be among the first 80.
    const auto* zero = static_cast<const std::uint8_t*>(std::memchr(d, 0, std::min<std::size_t>(n, 80)));
    if (!zero) return std::nullopt;
    const std::string keyword(reinterpret_cast<const char*>(d), std::size_t(zero - d));
    // Tested before inflating, so unwanted text costs no decompression.
    if (!wanted(keyword)) return std::nullopt;
    const std::uint8_t* p = zero + 1;
    const std::uint8_t* end = d + n;
    bool compressed = false;
    if (type == "zTXt") {
        if (p >= end) return std::nullopt;
        compressed = true;
        ++p;  // method
    } else if (type == "iTXt") {
        if (end - p < 2) return std::nullopt;
        // iTXt stores a compression flag and a method byte before its two zero-terminated strings.
        // Only the flag decides whether the text is inflated.
        compressed = p[0] != 0;
        p += 2;
        for (int skip = 0; skip < 2; ++skip) {  // language tag, translated keyword
            // If the first string ends exactly at the chunk's end, the next search covers zero
            // bytes, finds nothing and the chunk is rejected.
            const auto* z = static_cast<const std::uint8_t*>(std::memchr(p, 0, std::size_t(end - p)));
            if (!z) return std::nullopt;
            p = z + 1;
        }
    }
    if (!compressed) return std::pair{keyword, std::string(as_text(p, std::size_t(end - p)))};
    const auto inflated = inflate_capped(p, std::size_t(end - p), MAX_INFLATED_BYTES);
    if (!inflated) return std::nullopt;
    return std::pair{keyword, std::string(inflated->begin(), inflated->end())};
}

bool wanted_keyword(std::string_view k) { return k == "Raw profile type exif" || k == "XML:com.adobe.xmp"; }

// Walks the chunks directly in memory, without libpng and without checking their checksums. Where
// several chunks could supply the same item, the first usable one generally wins.
Chunks scan_chunks(const Source& src, Meta& meta) {
    Chunks c;
    if (!is_png(src.data, src.size)) throw IoError("not a PNG file");
    std::size_t at = 8;
    bool first = true;
    // A chunk takes 12 bytes besides its data: length, type and checksum, 4 each. The subtraction
    // is unsigned, so at must never pass src.size; the length test below guarantees that for each
    // step.
    while (src.size - at >= 12) {
        const std::uint32_t length = load_u32(src.data + at, true);
        const std::string_view type = as_text(src.data + at + 4, 4);
        if (length > src.size - at - 12) break;  // cut short: libpng reports it when it matters
        const std::uint8_t* d = src.data + at + 8;
        if (first) {
            if (type != "IHDR" || length < 13) throw IoError("PNG file does not start with an IHDR chunk");
            c.width = load_u32(d, true);
            c.height = load_u32(d + 4, true);
            c.bit_depth = d[8];
            c.colour_type = d[9];
            first = false;
        } else if (type == "tRNS" && !c.trns) {
            c.trns = true;
        } else if (type == "iCCP" && !meta.icc) {
            const auto* zero = static_cast<const std::uint8_t*>(std::memchr(d, 0, std::min<std::size_t>(length, 80)));
            if (zero && std::size_t(zero - d) + 2 <= length) {
                const std::size_t skip = std::size_t(zero - d) + 2;  // name, zero, method
                // A damaged profile leaves meta.icc empty, so a later iCCP chunk would still be
                // tried. For a 3-character name the zero is at index 3 and the data starts at 5.
                meta.icc = inflate_capped(d + skip, length - skip, MAX_INFLATED_BYTES);
                if (!meta.icc) LOG.debug("PNG iCCP chunk ignored: damaged");
            }
        } else if (type == "eXIf" && !c.exif_chunk) {
            // Set even if the block cannot be parsed, in which case the raw-profile text is not
            // used as a substitute.
            c.exif_chunk = true;
            take_exif(meta, d, length);
        } else if (type == "tEXt" || type == "zTXt" || type == "iTXt") {
            if (const auto text = text_chunk(type, d, length, wanted_keyword)) {
                if (text->first == "XML:com.adobe.xmp" && !meta.xmp) meta.xmp = Bytes(text->second.begin(), text->second.end());
                else if (text->first == "Raw profile type exif" && !c.raw_exif) c.raw_exif = decode_raw_profile(text->second);
            }
        } else if (type == "IDAT") {
            // The scan goes on past the picture data, because text and EXIF chunks may also follow
            // it.
            c.data_seen = true;
        } else if (type == "IEND") {
            break;
        }
        at += 12 + std::size_t(length);
    }
    if (first) throw IoError("PNG file has no IHDR chunk");
    // Decided only after the loop, since an eXIf chunk may come later than the text chunk and
    // takes precedence.
    if (!c.exif_chunk && c.raw_exif) take_exif(meta, c.raw_exif->data(), c.raw_exif->size());
    return c;
}

// ---- libpng, whose errors longjmp: each call stays in one small function -------------

struct PngCtx {
    // The same struct serves libpng as error pointer and as input pointer, so both callbacks find
    // their state here.
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::jmp_buf jump;
    char message[200];
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

// libpng requires that this handler does not return. The message is copied first, cut to the
// buffer if necessary, and the jump lands in the wrapper that called setjmp last.
void png_on_error(png_structp png, png_const_charp text) {
    auto* ctx = static_cast<PngCtx*>(png_get_error_ptr(png));
    std::snprintf(ctx->message, sizeof ctx->message, "%s", text);
    std::longjmp(ctx->jump, 1);
}

void png_on_warning(png_structp, png_const_charp) {}

void png_read_mem(png_structp png, png_bytep out, png_size_t n) {
    auto* ctx = static_cast<PngCtx*>(png_get_io_ptr(png));
    // pos never exceeds size, so the subtraction cannot wrap. png_error does not return, so the
    // copy below runs only when enough bytes are left.
    if (n > ctx->size - ctx->pos) png_error(png, "Read Error: file is truncated");
    std::memcpy(out, ctx->data + ctx->pos, n);
    ctx->pos += n;
}

/// Reads the header and sets the transformations to 8 or 16 bits per sample; channels out.
bool png_start(PngCtx& ctx, bool keep_grey16, int* channels, int* passes) {
    if (setjmp(ctx.jump)) return false;
    png_set_read_fn(ctx.png, &ctx, png_read_mem);
    // Replaces libpng's own limits on width and height; read_png has already applied
    // check_pixel_limit to the size.
    png_set_user_limits(ctx.png, 0x7fffffff, 0x7fffffff);
    png_read_info(ctx.png, ctx.info);
    // These are the file's own type and depth, read before the transformations below change the
    // output format.
    const int type = png_get_color_type(ctx.png, ctx.info);
    const int depth = png_get_bit_depth(ctx.png, ctx.info);
    if (type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(ctx.png);
        // Transparency becomes an alpha channel only for palette files, in line with
        // has_transparency in read_png.
        if (png_get_valid(ctx.png, ctx.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(ctx.png);
    }
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(ctx.png);
    if (depth == 16) {
        // PNG stores 16-bit samples high byte first, and the swap gives little-endian order. Other
        // 16-bit files keep only the high byte, so 0x12FF becomes 0x12.
        if (keep_grey16) png_set_swap(ctx.png);
        else png_set_strip_16(ctx.png);
    }
    // 16-bit grey with alpha thus comes out as four channels, while the 8-bit form stays at two.
    if (type == PNG_COLOR_TYPE_GRAY_ALPHA && depth == 16) png_set_gray_to_rgb(ctx.png);
    *passes = png_set_interlace_handling(ctx.png);
    // Must follow all transformations; only then does png_get_channels report the layout of the
    // rows that will be delivered.
    png_read_update_info(ctx.png, ctx.info);
    *channels = png_get_channels(ctx.png, ctx.info);
    return true;
}

// In an interlaced file each pass updates only some pixels, so row must still hold what the
// earlier passes wrote to it.
bool png_row(PngCtx& ctx, png_bytep row) {
    if (setjmp(ctx.jump)) return false;
    png_read_row(ctx.png, row, nullptr);
    return true;
}

class PngReader {
public:
    PngReader(const Source& src) {
        ctx.data = src.data;
        ctx.size = src.size;
        ctx.pos = 0;
        ctx.message[0] = 0;
        ctx.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx, png_on_error, png_on_warning);
        if (!ctx.png) throw IoError("cannot start the PNG decoder");
        ctx.info = png_create_info_struct(ctx.png);
        if (!ctx.info) {
            // The destructor does not run when a constructor throws, so the read struct is freed
            // here.
            png_destroy_read_struct(&ctx.png, nullptr, nullptr);
            throw IoError("cannot start the PNG decoder");
        }
    }
    ~PngReader() { png_destroy_read_struct(&ctx.png, &ctx.info, nullptr); }
    // libpng keeps the address of ctx, and a copy would also destroy the same structs twice.
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
    [[noreturn]] void fail() const { throw IoError(ctx.message); }
    PngCtx ctx{};
};

}  // namespace

void read_png(const Source& src, Meta& meta, HeaderFacts& facts, Decoded* out) {
    const Chunks c = scan_chunks(src, meta);
    facts.format = "PNG";
    const bool alpha_layout = c.colour_type == 4 || c.colour_type == 6;
    facts.has_transparency = alpha_layout || (c.colour_type == 3 && c.trns);
    // Comes before the conversions to int and before any buffer is sized from these values.
    check_pixel_limit(c.width, c.height);
    facts.width = int(c.width);
    facts.height = int(c.height);
    // Without its picture data the file is cut short, or only its beginning was read.
    if (!c.data_seen) throw IoError("PNG file ends before its picture data");
    if (!out) return;

    const bool grey = c.colour_type == 0;
    // Plain 16-bit grey is the only kind that keeps its full depth; everything else is delivered
    // with 8 bits per sample.
    const bool grey16 = grey && c.bit_depth == 16;
    const int orientation = resolve_orientation(meta);
    PngReader reader(src);
    int channels = 0, passes = 1;
    if (!png_start(reader.ctx, grey16, &channels, &passes)) reader.fail();
    const int width = int(png_get_image_width(reader.ctx.png, reader.ctx.info));
    const int height = int(png_get_image_height(reader.ctx.png, reader.ctx.info));
    // Counts the channels after the transformations: 2 is grey with alpha and 4 is RGB with alpha.
    const bool has_alpha = channels == 2 || channels == 4;
    RowSink sink(width, height, orientation, has_alpha);
    const std::size_t sample = grey16 ? 2 : 1;
    const std::size_t row_bytes = std::size_t(width) * std::size_t(channels) * sample;

    // Interlaced files fill their rows over seven passes: they need the whole picture at once.
    std::vector<std::uint8_t> buffer(passes > 1 ? row_bytes * std::size_t(height) : row_bytes);
    // A file that is not interlaced has one pass and hands each row to the sink at once, reusing a
    // single row buffer. Otherwise the rows are complete only after the last pass and are handed
    // over in the loop below.
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = passes > 1 ? buffer.data() + row_bytes * std::size_t(y) : buffer.data();
            if (!png_row(reader.ctx, row)) reader.fail();
            if (passes == 1) {
                if (grey16) sink.put_u16(y, reinterpret_cast<const std::uint16_t*>(row), 1);
                else sink.put_u8(y, row, channels);
            }
        }
    if (passes > 1)
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* row = buffer.data() + row_bytes * std::size_t(y);
            if (grey16) sink.put_u16(y, reinterpret_cast<const std::uint16_t*>(row), 1);
            else sink.put_u8(y, row, channels);
        }

    out->format = "PNG";
    // Grey with alpha counts as grey only at 8 bits, because png_start expands the 16-bit form to
    // RGB.
    out->grayscale = grey || (c.colour_type == 4 && c.bit_depth == 8);
    out->bits = grey16 ? 16 : 8;
    out->rgb = sink.take_rgb();
    out->alpha = sink.take_alpha(true);
}

}  // namespace brisora::photo_io::detail
