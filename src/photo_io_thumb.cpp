// Thumbnails (reduced-scale JPEG decoding, block pre-reduction, Lanczos) and resizing of results.
#include "photo_io_write_private.h"

// standard library
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// third-party
#include <turbojpeg.h>

// ours
#include "engine/resample.h"
#include "photo_io_private.h"

namespace brisora::photo_io {

using namespace detail;

namespace {

// ---- small pure helpers ------------------------------------------------------------

// The whole file in a buffer that is not cleared first: a thumbnail reads the bytes once.
// (Not mapped: a file cut short while mapped would kill the process with SIGBUS.)
class FileBytes {
public:
    explicit FileBytes(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw_os_error("cannot open", path, errno);
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};
        struct stat st;
        if (::fstat(fd, &st) != 0) throw_os_error("cannot read", path, errno);
        if (S_ISDIR(st.st_mode)) throw_os_error("cannot read", path, EISDIR);
        const std::size_t size = std::size_t(std::max<off_t>(st.st_size, 0));
        _data.reset(new std::uint8_t[size ? size : 1]);
        while (_size < size) {
            const ssize_t n = ::read(fd, _data.get() + _size, size - _size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw_os_error("cannot read", path, errno);
            if (n == 0) break;
            _size += std::size_t(n);
        }
    }
    const std::uint8_t* data() const { return _data.get(); }
    std::size_t size() const { return _size; }

private:
    std::unique_ptr<std::uint8_t[]> _data;
    std::size_t _size = 0;
};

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

struct TjHandle {
    tjhandle h = tjInitDecompress();
    ~TjHandle() { if (h) tjDestroy(h); }
};

// A JPEG decoded by DCT scaling at 1/1, 1/2, 1/4 or 1/8 for a picture about 2 × edge,
// orientation applied. None for a CMYK JPEG, which takes the reader's own conversion.
std::optional<Array> decode_jpeg_reduced(const std::string& path, const FileBytes& data, int edge) {
    TjHandle tj;
    if (!tj.h) throw IoError("cannot start the JPEG decoder");
    int w = 0, h = 0, subsamp = 0, colourspace = 0;
    if (tjDecompressHeader3(tj.h, data.data(), data.size(), &w, &h, &subsamp, &colourspace) != 0)
        throw IoError(std::string("cannot read '") + path + "': " + tjGetErrorStr2(tj.h));
    check_pixel_limit(std::uint64_t(w), std::uint64_t(h));
    if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) return std::nullopt;

    Meta meta;
    HeaderFacts facts;
    read_jpeg(Source{path, data.data(), data.size()}, meta, facts, nullptr);
    const int orientation = resolve_orientation(meta);

    const int q = std::min(w / (2 * edge), h / (2 * edge));
    const int s = q >= 8 ? 8 : q >= 4 ? 4 : q >= 2 ? 2 : 1;
    const int sw = (w + s - 1) / s, sh = (h + s - 1) / s;
    if (s > 1) LOG.info("thumbnail of %s decoded at 1/%d", path.c_str(), s);
    Array picture = Array::uninit(sh, sw, 3, DType::U8);
    // Warnings (extraneous bytes, a short file) still leave a usable preview.
    if (tjDecompress2(tj.h, data.data(), data.size(), picture.bytes(), sw, 0, sh, TJPF_RGB, 0) != 0 &&
        tjGetErrorCode(tj.h) != TJERR_WARNING)
        throw IoError(std::string("cannot read '") + path + "': " + tjGetErrorStr2(tj.h));
    return apply_orientation(picture, orientation);
}

Array thumbnail_source(const std::string& path, int edge) {
    const FileBytes data(path);
    if (is_jpeg(data.data(), data.size()))
        if (auto picture = decode_jpeg_reduced(path, data, edge)) return *picture;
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
