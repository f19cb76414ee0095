// Thumbnails (reduced-scale JPEG decoding, block pre-reduction, Lanczos) and resizing of results.
#include "photo/photo_io_write_private.h"

// standard library
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// third-party
#include <jpeglib.h>
#include <jerror.h>

// ours
#include "engine/resample.h"
#include "photo/photo_io_private.h"

namespace brisora::photo_io {

using namespace detail;

namespace {

// ---- small pure helpers ------------------------------------------------------------

// The size that fits inside edge × edge with the aspect ratio best kept.
std::pair<int, int> fit_size(int w, int h, int edge) {
    if (w <= edge && h <= edge) return {w, h};
    const double aspect = double(w) / h;
    if (aspect <= 1.0) {
        const double x = edge * aspect;
        const double lo = std::floor(x), hi = std::ceil(x);
        const double pick = std::abs(lo / edge - aspect) <= std::abs(hi / edge - aspect) ? lo : hi;
        return {std::max(1, int(pick)), edge};
    }
    const double x = edge / aspect;
    const double lo = std::floor(x), hi = std::ceil(x);
    auto miss = [&](double n) { return n == 0.0 ? 0.0 : std::abs(edge / n - aspect); };
    const double pick = miss(lo) <= miss(hi) ? lo : hi;
    return {edge, std::max(1, int(pick))};
}

// A channel of any type as a float plane, values unscaled.
Array channel_plane(const Array& values, int channel) {
    Array plane = Array::uninit(values.height(), values.width(), 1, DType::F32);
    float* dst = plane.data<float>();
    const std::size_t n = values.pixel_count(), c = std::size_t(values.channels());
    switch (values.dtype()) {
    case DType::U8: { const auto* s = values.data<std::uint8_t>() + channel; for (std::size_t i = 0; i < n; ++i) dst[i] = s[i * c]; break; }
    case DType::U16: { const auto* s = values.data<std::uint16_t>() + channel; for (std::size_t i = 0; i < n; ++i) dst[i] = s[i * c]; break; }
    case DType::F32: { const auto* s = values.data<float>() + channel; for (std::size_t i = 0; i < n; ++i) dst[i] = s[i * c]; break; }
    }
    return plane;
}

// ---- decoding -----------------------------------------------------------------------

// libjpeg reading the file in small pieces, as djpeg does: a thumbnail never holds the whole
// compressed file, whose fresh pages can cost more than decoding at 1/8 scale.
struct JpegSource {
    jpeg_source_mgr mgr;
    int fd;
    int read_errno;
    JOCTET buffer[1 << 16];
};

// A progressive file of thousands of tiny scans would make a preview take minutes.
constexpr int MAX_JPEG_SCANS = 1000;

struct JpegFail {
    jpeg_error_mgr mgr;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void source_init(j_decompress_ptr) {}
void source_term(j_decompress_ptr) {}

boolean source_fill(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    ssize_t n;
    do n = ::read(src->fd, src->buffer, sizeof src->buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        src->read_errno = errno;
        ERREXIT(cinfo, JERR_FILE_READ);
    }
    // A file cut short is an error, as when the photo is read: no half-grey preview.
    if (n == 0) ERREXIT(cinfo, JERR_INPUT_EOF);
    src->mgr.next_input_byte = src->buffer;
    src->mgr.bytes_in_buffer = std::size_t(n);
    return TRUE;
}

void source_skip(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
    while (count > long(src->mgr.bytes_in_buffer)) {
        count -= long(src->mgr.bytes_in_buffer);
        source_fill(cinfo);
    }
    src->mgr.next_input_byte += count;
    src->mgr.bytes_in_buffer -= std::size_t(count);
}

void fail_exit(j_common_ptr cinfo) {
    auto* fail = reinterpret_cast<JpegFail*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, fail->message);
    std::longjmp(fail->jump, 1);
}

void fail_quiet(j_common_ptr) {}

void scan_guard(j_common_ptr cinfo) {
    if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MAX_JPEG_SCANS) {
        auto* fail = reinterpret_cast<JpegFail*>(cinfo->err);
        std::snprintf(fail->message, sizeof fail->message, "too many scans in JPEG file (over %d)", MAX_JPEG_SCANS);
        std::longjmp(fail->jump, 1);
    }
}

// The two frames libjpeg's longjmp can reach: they hold nothing with a destructor.
bool jpeg_header(jpeg_decompress_struct& cinfo, JpegFail& fail, JpegSource& src) {
    if (setjmp(fail.jump)) return false;
    jpeg_create_decompress(&cinfo);
    cinfo.src = &src.mgr;
    fail.progress.progress_monitor = scan_guard;
    cinfo.progress = &fail.progress;
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    return true;
}

bool jpeg_scaled_rows(jpeg_decompress_struct& cinfo, JpegFail& fail, int scale, std::uint8_t* out, std::size_t stride) {
    if (setjmp(fail.jump)) return false;
    cinfo.scale_num = 1;
    cinfo.scale_denom = unsigned(scale);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out + std::size_t(cinfo.output_scanline) * stride;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

// EXIF orientation, or XMP's when EXIF has none, from the saved APP1 segments.
int marker_orientation(const jpeg_decompress_struct& cinfo) {
    static constexpr std::string_view EXIF("Exif\0", 5), XMP("http://ns.adobe.com/xap/1.0/\0", 29);
    Meta meta;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (starts_with(m->data, m->data_length, EXIF) && m->data_length >= 6 && meta.exif.empty()) {
            try {
                meta.exif = parse_exif_block(m->data + 6, m->data_length - 6);
            } catch (const ValueError&) {
            }
        } else if (starts_with(m->data, m->data_length, XMP) && !meta.xmp) {
            meta.xmp = Bytes(m->data + XMP.size(), m->data + m->data_length);
        }
    }
    return resolve_orientation(meta);
}

// A JPEG decoded by DCT scaling at 1/1, 1/2, 1/4 or 1/8 for a picture about 2 × edge,
// orientation applied. None for a CMYK JPEG, which takes the reader's own conversion.
std::optional<Array> decode_jpeg_reduced(const std::string& path, int edge) {
    std::uint64_t size = 0;
    const int fd = open_photo_file(path, size);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    auto src = std::make_unique<JpegSource>();
    src->mgr.init_source = source_init;
    src->mgr.fill_input_buffer = source_fill;
    src->mgr.skip_input_data = source_skip;
    src->mgr.resync_to_restart = jpeg_resync_to_restart;
    src->mgr.term_source = source_term;
    src->fd = fd;
    src->read_errno = 0;
    jpeg_decompress_struct cinfo{};
    JpegFail fail{};
    cinfo.err = jpeg_std_error(&fail.mgr);
    fail.mgr.error_exit = fail_exit;
    fail.mgr.output_message = fail_quiet;
    struct Destroyer {
        jpeg_decompress_struct* cinfo;
        ~Destroyer() { jpeg_destroy_decompress(cinfo); }
    } destroyer{&cinfo};
    auto check = [&](bool ok) {
        if (src->read_errno) throw_os_error("cannot read", path, src->read_errno);
        if (!ok) throw IoError("cannot read '" + path + "': " + fail.message);
    };

    check(jpeg_header(cinfo, fail, *src));
    const int w = int(cinfo.image_width), h = int(cinfo.image_height);
    check_pixel_limit(std::uint64_t(w), std::uint64_t(h));
    if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) return std::nullopt;
    const int orientation = marker_orientation(cinfo);

    const int q = std::min(w / (2 * edge), h / (2 * edge));
    const int s = q >= 8 ? 8 : q >= 4 ? 4 : q >= 2 ? 2 : 1;
    const int sw = (w + s - 1) / s, sh = (h + s - 1) / s;
    // Debug only: adding a thousand photos would otherwise write a thousand lines.
    if (s > 1) LOG.debug("thumbnail of %s decoded at 1/%d", path.c_str(), s);
    Array picture = Array::uninit(sh, sw, 3, DType::U8);
    check(jpeg_scaled_rows(cinfo, fail, s, picture.bytes(), std::size_t(sw) * 3));
    return apply_orientation(picture, orientation);
}

bool starts_as_jpeg(const std::string& path) {
    std::uint8_t head[3] = {};
    std::uint64_t size = 0;
    const int fd = open_photo_file(path, size);
    const ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    return n == ssize_t(sizeof head) && is_jpeg(head, sizeof head);
}

Array thumbnail_source(const std::string& path, int edge) {
    if (starts_as_jpeg(path))
        if (auto picture = decode_jpeg_reduced(path, edge)) return *picture;
    const Photo photo = load_photo(path);
    return _to_uint(photo.rgb, 8);
}

}  // namespace

// ---- public entry points ------------------------------------------------------------

std::optional<Array> thumbnail(const std::string& path, int edge) {
    try {
        if (edge < 1) throw ValueError("thumbnail edge below 1");
        Array picture = thumbnail_source(path, edge);
        const int w = picture.width(), h = picture.height();
        const auto [nw, nh] = fit_size(w, h, edge);
        if (nw == w && nh == h) return picture;
        const int fx = std::max(1, int(double(w) / nw / 2.0));
        const int fy = std::max(1, int(double(h) / nh / 2.0));
        if (fx == 1 && fy == 1) return resample::lanczos_u8(picture, nw, nh);
        // The reduced picture stands for the whole source up to w ÷ fx, h ÷ fy (maybe mid-pixel).
        const Array reduced = resample::box_reduce(picture, fx, fy);
        return resample::lanczos_u8(reduced, nw, nh, resample::Area{0.0, 0.0, double(w) / fx, double(h) / fy});
    } catch (const std::exception& e) {
        LOG.exception(logging::Level::Debug, "no thumbnail for " + path, e);
        return std::nullopt;
    }
}

Array resize(const Array& values, int width, int height) { return resample::resize(values, width, height); }

Array _resize_alpha(const Array& alpha, int width, int height) {
    return resample::lanczos_f32(channel_plane(alpha, 0), width, height, std::nullopt, true);
}

}  // namespace brisora::photo_io
