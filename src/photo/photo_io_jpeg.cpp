// JPEG and MPO through libjpeg-turbo: markers for EXIF, XMP, ICC and the multi-picture index.
#include "photo/photo_io_private.h"

// standard library
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

// third-party
#include <jpeglib.h>
#include <jerror.h>

namespace brisora::photo_io::detail {

namespace {

// A progressive file of thousands of tiny scans costs minutes and carries no picture.
constexpr int MAX_SCANS = 1000;

// mgr must remain the first member: the handlers receive a pointer to it and cast that back to the
// whole JpegError.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// cinfo holds pointers to err and progress in this same struct, so a JpegCtx must not be copied or
// moved once it is open.
struct JpegCtx {
    jpeg_decompress_struct cinfo;
    JpegError err;
    jpeg_progress_mgr progress;
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, which
// lands in whichever wrapper below called setjmp last.
void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    cinfo->err->format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// Negative levels are warnings. Other warnings and trace messages are dropped without output, and
// decoding goes on.
void on_message(j_common_ptr cinfo, int level) {
    // A file cut short is an error, not grey rows: the picture would be silently incomplete.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_error(cinfo);
}

// libjpeg calls this repeatedly while it works, so the limit also takes effect in the middle of a
// long call.
void on_progress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (cinfo->is_decompressor && d->input_scan_number > MAX_SCANS) {
        auto* err = reinterpret_cast<JpegError*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "too many scans in JPEG file (over %d)", MAX_SCANS);
        std::longjmp(err->jump, 1);
    }
}

// libjpeg reports errors by longjmp: each call into it is wrapped in one small function that
// holds nothing with a destructor and returns false with the message in ctx.err.message.

bool jpeg_open(JpegCtx& ctx, const std::uint8_t* data, std::size_t size) {
    // The error manager must be in place before jpeg_create_decompress, which can already report
    // an error. jpeg_std_error fills in the default handlers, so our own are set after it.
    ctx.cinfo.err = jpeg_std_error(&ctx.err.mgr);
    ctx.err.mgr.error_exit = on_error;
    ctx.err.mgr.emit_message = on_message;
    ctx.err.message[0] = 0;
    // A jump target is valid only while the function that called setjmp is still running. That is
    // why every wrapper sets its own instead of relying on this one.
    if (setjmp(ctx.err.jump)) return false;
    jpeg_create_decompress(&ctx.cinfo);
    // Set after jpeg_create_decompress because that call clears the struct apart from a few fields
    // such as err.
    ctx.progress.progress_monitor = on_progress;
    ctx.cinfo.progress = &ctx.progress;
    jpeg_mem_src(&ctx.cinfo, data, static_cast<unsigned long>(size));
    // Saving has to be requested before the header is read, or the markers are skipped. The limit
    // of 0xFFFF keeps a segment whole, since its length field has 16 bits.
    jpeg_save_markers(&ctx.cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&ctx.cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&ctx.cinfo, TRUE);
    return true;
}

// The colour space is chosen between reading the header, which sets a default, and starting, which
// fixes the output format.
bool jpeg_start(JpegCtx& ctx, J_COLOR_SPACE out_space) {
    if (setjmp(ctx.err.jump)) return false;
    ctx.cinfo.out_color_space = out_space;
    jpeg_start_decompress(&ctx.cinfo);
    return true;
}

// libjpeg may deliver fewer rows than asked for; got tells how many are valid.
bool jpeg_rows(JpegCtx& ctx, JSAMPARRAY rows, int max_rows, int* got) {
    if (setjmp(ctx.err.jump)) return false;
    *got = int(jpeg_read_scanlines(&ctx.cinfo, rows, JDIMENSION(max_rows)));
    return true;
}

bool jpeg_finish(JpegCtx& ctx) {
    if (setjmp(ctx.err.jump)) return false;
    jpeg_finish_decompress(&ctx.cinfo);
    return true;
}

/// Owns the libjpeg state so every exit destroys it.
class Decompressor {
public:
    Decompressor() = default;
    ~Decompressor() { jpeg_destroy_decompress(&ctx.cinfo); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    // The zero initialisation matters to the destructor: jpeg_destroy_decompress does nothing when
    // the memory manager pointer is null.
    JpegCtx ctx{};
    // Called once a wrapper has returned false, so the exception starts in C++ code and does not
    // pass through libjpeg's frames.
    [[noreturn]] void fail() const { throw IoError(ctx.err.message); }
};

void read_markers(const jpeg_decompress_struct& cinfo, Meta& meta, bool& mpo) {
    // The lengths are given explicitly because these signatures contain a zero byte, at which a
    // plain conversion from a literal would stop.
    static constexpr std::string_view EXIF("Exif\0", 5), XMP("http://ns.adobe.com/xap/1.0/\0", 29),
        ICC("ICC_PROFILE\0", 12);
    bool have_exif = false;
    // (sequence number, count, data) of every ICC segment, joined when complete.
    std::vector<std::tuple<int, int, const std::uint8_t*, std::size_t>> icc;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        const std::uint8_t* d = m->data;
        const std::size_t n = m->data_length;
        if (m->marker == JPEG_APP0 + 1 && !have_exif && starts_with(d, n, EXIF) && n >= 6) {
            // Set before parsing, so the first EXIF segment counts even if it turns out to be
            // damaged, and later ones are not tried.
            have_exif = true;
            try {
                meta.exif = parse_exif_block(d + 6, n - 6);
            } catch (const ValueError& e) {
                LOG.debug("EXIF segment ignored: %s", e.what());
            }
        } else if (m->marker == JPEG_APP0 + 1 && !meta.xmp && starts_with(d, n, XMP)) {
            meta.xmp = Bytes(d + XMP.size(), d + n);
        } else if (m->marker == JPEG_APP0 + 2 && starts_with(d, n, ICC) && n >= 14) {
            // After the 12-byte signature come the segment's number and the total, one byte each,
            // then the data. The stored pointers refer to libjpeg's marker memory, so joining must
            // happen before the decompressor is destroyed.
            icc.emplace_back(d[12], d[13], d + 14, n - 14);
        } else if (m->marker == JPEG_APP0 + 2 && !mpo && starts_with(d, n, std::string_view("MPF\0", 4))) {
            mpo = mpo_picture_count(d, n) > 1;
        }
    }
    if (!icc.empty()) {
        // Segments may appear in the file in another order than their numbers. Segments 2 and 1,
        // each announcing 2, are joined as 1 and then 2.
        std::stable_sort(icc.begin(), icc.end(),
                         [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
        // The first segment announces how many there are; a missing or extra one spoils the whole.
        if (std::size_t(std::get<1>(icc.front())) == icc.size()) {
            Bytes joined;
            for (const auto& [seq, count, data, size] : icc) joined.insert(joined.end(), data, data + size);
            meta.icc = std::move(joined);
        } else {
            LOG.debug("ICC profile ignored: %zu segments of %d announced", icc.size(), std::get<1>(icc.front()));
        }
    }
}

// Computes a * b / 255 rounded to the nearest integer, without a division. For 255 and 200, t is
// 51128; adding t >> 8 = 199 gives 51327, and shifting that by 8 gives 200.
std::uint8_t muldiv255(int a, int b) {
    const int t = a * b + 128;
    return std::uint8_t(((t >> 8) + t) >> 8);
}

/// Adobe's inverted CMYK to RGB by the plain formula: R = (1 − C)(1 − K) on 8-bit values.
void cmyk_inverted_to_rgb(const std::uint8_t* in, std::uint8_t* out, int width) {
    for (int x = 0; x < width; ++x, in += 4, out += 3) {
        const int nk = in[3];  // 255 − K, since K = 255 − stored
        for (int c = 0; c < 3; ++c) {
            // v is the amount of ink, as the file stores it inverted. With nk = 200, a stored 255
            // means no ink and gives 200, while a stored 0 gives 200 - 200 = 0. The product never
            // exceeds nk, so the result cannot become negative.
            const int v = 255 - in[c];
            out[c] = std::uint8_t(nk - muldiv255(v, nk));
        }
    }
}

}  // namespace

void read_jpeg(const Source& src, Meta& meta, HeaderFacts& facts, Decoded* out) {
    Decompressor dec;
    JpegCtx& ctx = dec.ctx;
    if (!jpeg_open(ctx, src.data, src.size)) dec.fail();
    bool mpo = false;
    read_markers(ctx.cinfo, meta, mpo);
    facts.format = mpo ? "MPO" : "JPEG";
    facts.has_transparency = false;
    facts.width = int(ctx.cinfo.image_width);
    facts.height = int(ctx.cinfo.image_height);
    // Checked before the row buffers and the sink are allocated.
    check_pixel_limit(ctx.cinfo.image_width, ctx.cinfo.image_height);
    if (!out) return;

    out->format = facts.format;
    const int components = ctx.cinfo.num_components;
    // libjpeg converts to grey or RGB itself, but it has no conversion from CMYK to RGB, so
    // four-component rows are converted in the loop below.
    J_COLOR_SPACE space;
    if (components == 1) space = JCS_GRAYSCALE;
    else if (components == 3) space = JCS_RGB;
    else if (components == 4) space = JCS_CMYK;
    else throw Refused("unsupported JPEG with " + std::to_string(components) + " components", Refused::Why::NotAPhoto);
    const int orientation = resolve_orientation(meta);
    if (!jpeg_start(ctx, space)) dec.fail();

    // The output fields of cinfo are valid only after jpeg_start.
    const int width = int(ctx.cinfo.output_width), height = int(ctx.cinfo.output_height);
    RowSink sink(width, height, orientation, false);
    const int channels = ctx.cinfo.output_components;
    const int strip = std::max(1, ctx.cinfo.rec_outbuf_height);
    std::vector<std::uint8_t> buffer(std::size_t(width) * std::size_t(channels) * std::size_t(strip));
    std::vector<std::uint8_t> converted(space == JCS_CMYK ? std::size_t(width) * 3 * std::size_t(strip) : 0);
    std::vector<JSAMPROW> rows(std::size_t(strip), nullptr);
    // The row pointers lead into buffer, which therefore must not be resized while rows are being
    // read.
    for (int i = 0; i < strip; ++i) rows[std::size_t(i)] = buffer.data() + std::size_t(i) * width * channels;

    while (int(ctx.cinfo.output_scanline) < height) {
        // Taken before the call, because jpeg_rows moves output_scanline forward and the sink
        // needs the index of the first row of this strip.
        const int y = int(ctx.cinfo.output_scanline);
        int got = 0;
        if (!jpeg_rows(ctx, rows.data(), strip, &got)) dec.fail();
        // Without progress output_scanline would stand still and the loop would never end.
        if (got <= 0) throw IoError("JPEG decoder returned no rows");
        if (space == JCS_CMYK) {
            for (int k = 0; k < got; ++k)
                cmyk_inverted_to_rgb(rows[std::size_t(k)], converted.data() + std::size_t(k) * width * 3, width);
            sink.put_u8_rows(y, got, converted.data(), std::size_t(width) * 3, 3);
        } else {
            sink.put_u8_rows(y, got, buffer.data(), std::size_t(width) * std::size_t(channels), channels);
        }
    }
    // Allowed only after all rows have been read. It runs on to the end of the image data, so an
    // error reported there still rejects the picture.
    if (!jpeg_finish(ctx)) dec.fail();
    out->grayscale = components == 1;
    out->cmyk = components == 4;
    out->bits = 8;
    out->rgb = sink.take_rgb();
}

}  // namespace brisora::photo_io::detail
