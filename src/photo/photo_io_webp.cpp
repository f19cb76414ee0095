// WebP through libwebp and its demuxer: EXIF, ICCP and XMP chunks, alpha, the first frame of an animation.
#include "photo/photo_io_private.h"

// standard library
#include <memory>
#include <vector>

// third-party
#include <webp/decode.h>
#include <webp/demux.h>

namespace brisora::photo_io::detail {

namespace {

struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDeleter {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// Copies the first chunk with this four-character code (numbers count from 1; short names are
// padded, as in "XMP "), because the iterator only points into the file's bytes. Without such a
// chunk the result is nullopt.
std::optional<Bytes> chunk(WebPDemuxer* demux, const char* fourcc) {
    WebPChunkIterator it;
    if (!WebPDemuxGetChunk(demux, fourcc, 1, &it)) return std::nullopt;
    Bytes bytes(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
    return bytes;
}

}  // namespace

// Fills meta and facts in either case, and decodes pixels only if out is given.
void read_webp(const Source& src, Meta& meta, HeaderFacts& facts, Decoded* out) {
    // Borrows the source's bytes without a copy, so src must outlive the demuxer and the animation
    // decoder.
    const WebPData data{src.data, src.size};
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux(WebPDemux(&data));
    if (!demux) throw IoError("could not parse the WebP file: damaged or truncated");
    const std::uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
    const std::uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    const bool animated = flags & ANIMATION_FLAG;

    if (flags & ICCP_FLAG) meta.icc = chunk(demux.get(), "ICCP");
    if (flags & XMP_FLAG) meta.xmp = chunk(demux.get(), "XMP ");
    if (flags & EXIF_FLAG) {
        if (auto exif = chunk(demux.get(), "EXIF")) {
            const std::uint8_t* d = exif->data();
            std::size_t n = exif->size();
            // The block may carry the 6-byte prefix known from JPEG; parse_exif_block is handed
            // what follows it, 94 bytes of a 100-byte chunk.
            if (starts_with(d, n, std::string_view("Exif\0\0", 6))) d += 6, n -= 6;
            try {
                meta.exif = parse_exif_block(d, n);
            } catch (const ValueError& e) {
                // A ValueError from the parser costs only the EXIF data; the picture is still
                // read.
                LOG.debug("WebP EXIF ignored: %s", e.what());
            }
        }
    }

    // A simple (not extended) file has no flags: its bitstream says whether it has alpha.
    bool has_alpha = flags & ALPHA_FLAG;
    if (!animated && !has_alpha) {
        WebPIterator frame;
        if (WebPDemuxGetFrame(demux.get(), 1, &frame)) {
            has_alpha = frame.has_alpha;
            WebPDemuxReleaseIterator(&frame);
        }
    }
    facts.format = "WEBP";
    facts.has_transparency = has_alpha;
    // Comes before the narrowing to int and before pixel memory is requested.
    check_pixel_limit(width, height);
    facts.width = int(width);
    facts.height = int(height);
    if (!out) return;

    // Works from meta, so it must come after the metadata chunks above have been read.
    const int orientation = resolve_orientation(meta);
    const int channels = has_alpha ? 4 : 3;
    RowSink sink(int(width), int(height), orientation, has_alpha);
    const std::size_t stride = std::size_t(width) * std::size_t(channels);
    if (animated) {
        // The first frame composed on the canvas, as the animation shows it.
        WebPAnimDecoderOptions options;
        WebPAnimDecoderOptionsInit(&options);
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        std::unique_ptr<WebPAnimDecoder, AnimDeleter> anim(WebPAnimDecoderNew(&data, &options));
        std::uint8_t* canvas = nullptr;
        int timestamp = 0;
        // The canvas belongs to the decoder, so its rows must go into the sink while anim is
        // alive.
        if (!anim || !WebPAnimDecoderGetNext(anim.get(), &canvas, &timestamp))
            throw IoError("could not decode the first frame of the animated WebP file");
        // The canvas is always RGBA; a sink without alpha keeps only the colours.
        sink.put_u8_rows(0, int(height), canvas, std::size_t(width) * 4, 4);
    } else {
        WebPIterator frame;
        if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) throw IoError("the WebP file holds no picture");
        std::vector<std::uint8_t> pixels(stride * height);
        const std::uint8_t* bits = frame.fragment.bytes;
        const std::size_t size = frame.fragment.size;
        // The buffer is sized by the canvas, so a frame of another size is refused before any
        // decoding. The decoders return null on damaged data, which also makes ok false.
        const bool ok = frame.width == int(width) && frame.height == int(height) &&
                        (has_alpha ? WebPDecodeRGBAInto(bits, size, pixels.data(), pixels.size(), int(stride))
                                   : WebPDecodeRGBInto(bits, size, pixels.data(), pixels.size(), int(stride)));
        // Released before the check below, so that the throw does not leak it.
        WebPDemuxReleaseIterator(&frame);
        if (!ok) throw IoError("could not decode the WebP picture: damaged or truncated");
        sink.put_u8_rows(0, int(height), pixels.data(), stride, channels);
    }
    out->format = "WEBP";
    out->rgb = sink.take_rgb();
    out->alpha = sink.take_alpha(true);
}

}  // namespace brisora::photo_io::detail
