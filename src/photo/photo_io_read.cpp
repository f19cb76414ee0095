// The photo reader's entry points: set-up, identification by content, orientation and the row sink.
#include "photo/photo_io_private.h"
#include "photo/photo_io_refusal.h"

// ours
#include "engine/resample.h"
#include "platform/prefault.h"

// standard library
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// third-party
#include <libheif/heif.h>
#include <tiffio.h>

namespace brisora::photo_io {

namespace detail {
// Loads photo files into pixel arrays. load_photo and load_rgb8 both go through read_photo, which
// reads the file into memory, picks a format reader from its leading bytes and lets it decode.
// Rows given to a RowSink are turned upright as they are written, while pictures from the separate
// 16-bit TIFF reader arrive whole and go through apply_orientation; both use the index formulas of
// row_map. Output depth and pixel limit travel in thread-local ReadOptions, so they must be set on
// the reading thread before the read starts. peek runs the same readers without decoding and turns
// failures into default facts.
const logging::Logger LOG("photo_io");
}
using namespace detail;

// ---- module set-up -----------------------------------------------------------

namespace {

// What the libraries can do, asked once. heif_ok is atomic because _force_heif_ok_for_tests can
// change it while other threads read it; tiff16_ok is written only in the constructor and needs no
// such care.
struct Setup {
    std::atomic<bool> heif_ok{false};
    bool tiff16_ok = false;
    Setup() {
        // heif_init comes before the decoder query, and both must succeed: a libheif built without
        // an HEVC decoder starts well but cannot open the usual HEIC photo.
        const heif_error init = heif_init(nullptr);
        heif_ok = init.code == heif_error_Ok && heif_have_decoder_for_format(heif_compression_HEVC);
        tiff16_ok = TIFFGetVersion() != nullptr;
    }
};

Setup& setup() {
    // A function-local static is built on first use, exactly once even when several threads arrive
    // together, so no caller has to run the set-up first.
    static Setup instance;
    return instance;
}

}  // namespace

bool HEIF_OK() { return setup().heif_ok; }
bool TIFF16_OK() { return setup().tiff16_ok; }

const std::vector<std::string>& READ_EXTENSIONS() {
    static const std::vector<std::string> with_heif = {".jpg", ".jpeg", ".png", ".webp", ".bmp",
                                                       ".tif", ".tiff", ".heic", ".heif"};
    // Drops the last two entries, so the HEIF extensions must stay at the end of the list above.
    // Both lists are static, so a returned reference stays valid when the HEIF state changes
    // later.
    static const std::vector<std::string> without_heif(with_heif.begin(), with_heif.end() - 2);
    return HEIF_OK() ? with_heif : without_heif;
}

void _force_heif_ok_for_tests(bool ok) {
    // Passing true asks libheif again instead of setting the flag, so a machine without an HEVC
    // decoder cannot be made to claim one.
    if (!ok) setup().heif_ok = false;
    else setup().heif_ok = heif_have_decoder_for_format(heif_compression_HEVC) != 0;
}

// Judges by the name alone and never touches the file. Both slash kinds separate folders, and
// leading dots belong to the name: ".jpg" has its last dot at 0 but its first other character at
// 1, so it has no extension, while "..a.JPG" gives ".jpg".
bool is_supported(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t first = name.find_first_not_of('.');
    if (first == std::string_view::npos) return false;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < first) return false;
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        // Only ASCII letters are lowered; bytes of multi-byte UTF-8 characters pass unchanged
        // whatever the locale.
        return c < 0x80 ? char(std::tolower(c)) : char(c);
    });
    const auto& known = READ_EXTENSIONS();
    return std::find(known.begin(), known.end(), ext) != known.end();
}

// ---- limits and messages ------------------------------------------------------

namespace detail {

// Each thread has its own copy starting at the defaults, so a helper thread does not see the
// options its parent set. Code that works across threads has to take the values beforehand, as
// RowSink does with _u8.
thread_local ReadOptions t_read_options;

// Keeps the previous options instead of resetting to the defaults, so scopes can nest. They must
// end in reverse order and on the thread that began them.
ScopedReadOptions::ScopedReadOptions(ReadOptions options) : _kept(t_read_options) { t_read_options = options; }
ScopedReadOptions::~ScopedReadOptions() { t_read_options = _kept; }
const ReadOptions& read_options() { return t_read_options; }

// A count equal to the limit passes. With a width and height of 2^32 the plain product would wrap
// to 0 and pass; capped at 2^31 each, it is 2^62, which fits. A zero side counts as 1 here, so
// callers must refuse empty pictures themselves.
void check_pixel_limit(std::uint64_t width, std::uint64_t height) {
    const std::optional<std::uint64_t> limit = t_read_options.pixel_limit;
    if (!limit) return;
    // Each factor is capped first so the product cannot wrap.
    const std::uint64_t w = std::clamp<std::uint64_t>(width, 1, 1ull << 31);
    const std::uint64_t h = std::clamp<std::uint64_t>(height, 1, 1ull << 31);
    const std::uint64_t pixels = w * h;
    if (pixels > *limit)
        throw Refused("Image size (" + std::to_string(pixels) + " pixels) exceeds limit of " +
                          std::to_string(*limit) + " pixels, could be decompression bomb DOS attack.",
                      Refused::Why::TooLarge);
}

static std::string quoted(const std::string& path) {
    // As a repr would: single quotes unless the text holds one and no double quote.
    const bool doubled = path.find('\'') != std::string::npos && path.find('"') == std::string::npos;
    // For example, it's.jpg is shown in double quotes and plain.jpg in single ones.
    const char q = doubled ? '"' : '\'';
    return q + path + q;
}

void throw_unidentified(const std::string& path) {
    throw Refused("cannot identify image file " + quoted(path), Refused::Why::NotAPhoto);
}

// Takes the error number as an argument because a close() before the call may overwrite errno. The
// number also goes into the IoError, so callers can tell causes apart without reading the text.
[[noreturn]] static void throw_system(const std::string& path, int err) {
    throw IoError("[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'", err);
}

// Checks the file type twice: by path, so that a device is not even opened, and again on the open
// descriptor, since the path may point to something else by then. Only the second answer describes
// the file that will be read.
int open_photo_file(const std::string& path, std::uint64_t& size) {
    // /dev/zero and its kind would be read without end, and a device is best not opened at all.
    const auto refuse = [&] {
        throw Refused("cannot identify image file " + quoted(path) + " (not a regular file)", Refused::Why::NotAPhoto);
    };
    struct stat st {};
    // A failing stat is passed over because the open below reports the reason with its errno.
    // Directories are let through too, so that they end in EISDIR and not in the message for
    // unknown content.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) refuse();
    // Without O_NONBLOCK a FIFO put in its place meanwhile would hold the open until a writer came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw_system(path, errno);
    const bool measured = ::fstat(fd, &st) == 0;
    if (!measured || !S_ISREG(st.st_mode)) {
        // Settled before close() can change errno. The value 0 stands for an object that is
        // neither a regular file nor a directory, which has no system error and gets the refusal
        // instead.
        const int err = !measured ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        ::close(fd);
        if (err) throw_system(path, err);
        refuse();
    }
    size = std::uint64_t(st.st_size);
    return fd;
}

}  // namespace detail

// ---- orientation ---------------------------------------------------------------

namespace {

/// Where the stored pixel (y, x) lands: index start(y) + x × step in the output, which has
/// `out_w` columns. One formula per orientation value, from the inverse of each transform.
struct RowMap {
    // Both count pixels, not values; users multiply by the channel count. They are signed because
    // several orientations walk backwards.
    std::ptrdiff_t start, step;
};

// Example with w = 3, h = 2 and orientation 6, where the output has 2 columns: row 0 starts at 1
// with step 2 and fills 1, 3, 5, the right column from the top; row 1 fills 0, 2, 4. Orientation 8
// sends row 0 to 4, 2, 0, the left column from the bottom. The arithmetic is done in ptrdiff_t so
// that Y * W cannot overflow an int.
RowMap row_map(int orientation, int w, int h, int y) {
    const std::ptrdiff_t W = w, H = h, Y = y;
    switch (orientation) {
    case 2: return {Y * W + W - 1, -1};
    case 3: return {(H - 1 - Y) * W + W - 1, -1};
    case 4: return {(H - 1 - Y) * W, 1};
    case 5: return {Y, H};
    case 6: return {H - 1 - Y, H};
    case 7: return {(W - 1) * H + H - 1 - Y, -H};
    case 8: return {(W - 1) * H + Y, -H};
    default: return {Y * W, 1};
    }
}

// Orientations 5 to 8 exchange rows and columns, so the output is as wide as the stored picture is
// high. Whoever allocates for row_map must follow this, or its indices do not fit the array.
bool swaps_axes(int orientation) { return orientation >= 5 && orientation <= 8; }

// Reads the stored picture in order and jumps about in the output. Both arrays must have the
// element type T and the same channel count, and they must not share memory, as source pixels
// would be overwritten before they are read.
template <typename T>
void orient_copy(const Array& in, Array& out, int orientation) {
    const int w = in.width(), h = in.height(), c = in.channels();
    const T* src = in.data<T>();
    T* dst = out.data<T>();
    for (int y = 0; y < h; ++y) {
        const RowMap m = row_map(orientation, w, h, y);
        const T* row = src + std::size_t(y) * std::size_t(w) * std::size_t(c);
        for (int x = 0; x < w; ++x) {
            T* o = dst + (m.start + std::ptrdiff_t(x) * m.step) * c;
            for (int k = 0; k < c; ++k) o[k] = row[std::size_t(x) * std::size_t(c) + std::size_t(k)];
        }
    }
}

}  // namespace

Array apply_orientation(const Array& picture, int orientation) {
    // Orientation 1, values outside 1 to 8 and empty pictures need no move, so the input is handed
    // back as it is.
    if (orientation < 2 || orientation > 8 || picture.empty()) return picture;
    const bool swap = swaps_axes(orientation);
    // Uninitialised memory is enough because row_map is one-to-one: every output pixel is written
    // once.
    Array out = Array::uninit(swap ? picture.width() : picture.height(), swap ? picture.height() : picture.width(),
                              picture.channels(), picture.dtype());
    switch (picture.dtype()) {
    case DType::U8: orient_copy<std::uint8_t>(picture, out, orientation); break;
    case DType::U16: orient_copy<std::uint16_t>(picture, out, orientation); break;
    case DType::F32: orient_copy<float>(picture, out, orientation); break;
    }
    return out;
}

// ---- the row sink -----------------------------------------------------------------

namespace detail {

namespace {
constexpr std::size_t PEEK_PREFIX_BYTES = 1u << 20;
// Starting a thread pays off only for large arrays. At 12 bytes per float RGB pixel, 16 MiB is
// reached at about 1.4 million pixels; with 8-bit output it takes about 5.6 million.
constexpr std::size_t PREFAULT_MIN_BYTES = 16u << 20;
constexpr int PREFAULT_THREADS = 8;

// Replaces a division per value by a lookup. Entry 255 is exactly 1.0, which take_alpha relies on
// to recognise an opaque picture.
struct U8Table {
    float v[256];
    U8Table() {
        for (int i = 0; i < 256; ++i) v[i] = float(i) / 255.0f;
    }
};
const U8Table U8_TO_FLOAT;
}  // namespace

// An orientation outside 2 to 8 is stored as 1, so later code can test for 1 alone to find the
// upright case. The output depth is fixed here, and a later change of the thread's options does
// not affect this sink.
RowSink::RowSink(int width, int height, int orientation, bool with_alpha)
    : _w(width), _h(height), _orientation(orientation >= 2 && orientation <= 8 ? orientation : 1),
      _u8(read_options().rgb8) {
    // Runs before any allocation, so a huge size claimed by a header costs no memory. Negative
    // sizes are raised to 0 first, as the cast would turn them into enormous ones; the next line
    // then refuses them.
    check_pixel_limit(std::uint64_t(std::max(width, 0)), std::uint64_t(std::max(height, 0)));
    if (width <= 0 || height <= 0) throw IoError("image has no pixels");
    const bool swap = swaps_axes(_orientation);
    const int rows = swap ? width : height, cols = swap ? height : width;
    // The contents are undefined until rows arrive, so the decoder has to deliver every row before
    // the arrays are taken.
    _rgb = Array::uninit(rows, cols, 3, _u8 ? DType::U8 : DType::F32);
    // The 8-bit picture leaves transparency out: it is what a result shows, nothing more.
    if (with_alpha && !_u8) _alpha = Array::uninit(rows, cols, 1, DType::F32);
    if (_rgb.byte_size() >= PREFAULT_MIN_BYTES) {
        // Top first, in pieces on huge-page boundaries (large arrays start on one and already
        // ask for huge pages), so the rows the decoder writes next are mapped first.
        std::uint8_t* rgb = _rgb.bytes();
        std::uint8_t* alpha = _alpha ? _alpha->bytes() : nullptr;
        const std::size_t rgb_size = _rgb.byte_size(), alpha_size = _alpha ? _alpha->byte_size() : 0;
        // Captures plain pointers and sizes by value, never the sink itself. The arrays must
        // therefore outlive the thread, which the joins in the destructor and the take functions
        // ensure. It runs while rows are being written, so it must leave the contents alone.
        _prefault = std::thread([=] {
            use_thread_signal_stack();
            const std::size_t piece = platform::HUGE_PAGE_BYTES;
            const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(rgb);
            // Bytes up to the first huge-page boundary. If a piece were 2 MiB and the array began
            // 0.5 MiB past a boundary, lead would be 1.5 MiB; the outer remainder makes it 0, not
            // a full piece, for an aligned start.
            const std::size_t lead = std::min(rgb_size, (piece - start % piece) % piece);
            platform::prefault_writable(rgb, lead);
            // Rounded up so the tail gets a piece of its own: 5 MiB left in pieces of 2 MiB makes
            // 3, and the min() below cuts the last to 1 MiB.
            const int pieces = int((rgb_size - lead + piece - 1) / piece);
            parallel_for(
                pieces,
                [&](int begin, int end) {
                    for (int i = begin; i < end; ++i) {
                        const std::size_t at = lead + std::size_t(i) * piece;
                        platform::prefault_writable(rgb + at, std::min(piece, rgb_size - at));
                    }
                },
                PREFAULT_THREADS);
            if (alpha) platform::prefault_writable(alpha, alpha_size);
        });
    }
}

RowSink::~RowSink() {
    // Needed when a decoder throws before the arrays are taken: the thread still uses their
    // memory, and destroying a joinable std::thread ends the program.
    if (_prefault.joinable()) _prefault.join();
}

Array RowSink::take_rgb() {
    // The array must not leave while the thread is still working on its pages.
    if (_prefault.joinable()) _prefault.join();
    return _rgb;
}

template <typename Fn> void RowSink::_scatter(int y, Fn&& write_pixel) {
    // Rows outside the picture are dropped without an error, so a decoder that delivers too many
    // cannot write past the arrays. The callback gets a null alpha pointer when the sink keeps no
    // alpha.
    if (y < 0 || y >= _h) return;
    const RowMap m = row_map(_orientation, _w, _h, y);
    float* rgb = _rgb.data<float>();
    float* alpha = _alpha ? _alpha->data<float>() : nullptr;
    for (int x = 0; x < _w; ++x) {
        const std::ptrdiff_t at = m.start + std::ptrdiff_t(x) * m.step;
        write_pixel(x, rgb + at * 3, alpha ? alpha + at : nullptr);
    }
}

template <typename Fn> void RowSink::_scatter_u8(int y, Fn&& pixel_rgb) {
    if (y < 0 || y >= _h) return;
    const RowMap m = row_map(_orientation, _w, _h, y);
    std::uint8_t* rgb = _rgb.data<std::uint8_t>();
    for (int x = 0; x < _w; ++x) pixel_rgb(x, rgb + (m.start + std::ptrdiff_t(x) * m.step) * 3);
}

void RowSink::put_u8(int y, const std::uint8_t* row, int channels) {
    // The stride of 0 is never used to advance, since there is only row 0.
    put_u8_rows(y, 1, row, 0, channels);
}

// Takes one of three ways: 8-bit output, a direct loop for upright RGB without alpha, and the
// general scatter for the rest. The caller's rows must hold width × channels bytes each.
void RowSink::put_u8_rows(int y, int count, const std::uint8_t* rows, std::size_t stride, int channels) {
    if (_u8) {
        for (int k = 0; k < count; ++k) {
            const std::uint8_t* src = rows + std::size_t(k) * stride;
            // Upright RGB has the same layout in and out, so a row is one copy. This bypasses
            // _scatter_u8 and so needs its own range check.
            if (_orientation == 1 && channels == 3) {
                if (y + k >= 0 && y + k < _h) std::memcpy(_rgb.row<std::uint8_t>(y + k), src, std::size_t(_w) * 3);
                continue;
            }
            _scatter_u8(y + k, [&](int x, std::uint8_t* o) {
                const std::uint8_t* p = src + std::size_t(x) * std::size_t(channels);
                if (channels <= 2) o[0] = o[1] = o[2] = p[0];
                else o[0] = p[0], o[1] = p[1], o[2] = p[2];
            });
        }
        return;
    }
    const float* lut = U8_TO_FLOAT.v;
    // Worked on as a local and written back after the loop. Nothing locks _min_alpha, so calls
    // that carry alpha must not overlap.
    float min_alpha = _min_alpha;
    const bool alpha_in = channels == 2 || channels == 4;
    // The alpha condition matters: this loop writes colour only, and an alpha plane would keep its
    // undefined contents.
    if (_orientation == 1 && channels == 3 && !_alpha) {
        // The common case, kept to one tight loop: RGB rows in place, top to bottom.
        for (int k = 0; k < count; ++k) {
            if (y + k < 0 || y + k >= _h) continue;
            const std::uint8_t* src = rows + std::size_t(k) * stride;
            float* dst = _rgb.row<float>(y + k);
            const std::size_t n = std::size_t(_w) * 3;
            for (std::size_t i = 0; i < n; ++i) dst[i] = lut[src[i]];
        }
        return;
    }
    for (int k = 0; k < count; ++k) {
        const std::uint8_t* src = rows + std::size_t(k) * stride;
        _scatter(y + k, [&](int x, float* o, float* a) {
            const std::uint8_t* p = src + std::size_t(x) * std::size_t(channels);
            if (channels <= 2) o[0] = o[1] = o[2] = lut[p[0]];
            else o[0] = lut[p[0]], o[1] = lut[p[1]], o[2] = lut[p[2]];
            if (a) {
                // Alpha is the last value of a pixel, index 1 for grey and 3 for RGB. Rows without
                // it fill the plane as opaque.
                const float v = alpha_in ? lut[p[channels - 1]] : 1.0f;
                *a = v;
                min_alpha = std::min(min_alpha, v);
            }
        });
    }
    _min_alpha = min_alpha;
}

void RowSink::put_u16(int y, const std::uint16_t* row, int channels) {
    if (_u8) {
        // The high byte, as every 16-bit picture shown is made.
        _scatter_u8(y, [&](int x, std::uint8_t* o) {
            const std::uint16_t* p = row + std::size_t(x) * std::size_t(channels);
            // An 8-bit value widened by × 257 comes back unchanged: 200 becomes 51400, and its
            // high byte is 200 again.
            if (channels < 3) o[0] = o[1] = o[2] = std::uint8_t(p[0] >> 8);
            else o[0] = std::uint8_t(p[0] >> 8), o[1] = std::uint8_t(p[1] >> 8), o[2] = std::uint8_t(p[2] >> 8);
        });
        return;
    }
    float min_alpha = _min_alpha;
    _scatter(y, [&](int x, float* o, float* a) {
        const std::uint16_t* p = row + std::size_t(x) * std::size_t(channels);
        if (channels < 3) o[0] = o[1] = o[2] = float(p[0]) / 65535.0f;
        else o[0] = float(p[0]) / 65535.0f, o[1] = float(p[1]) / 65535.0f, o[2] = float(p[2]) / 65535.0f;
        if (a) {
            const float v = channels == 4 || channels == 2 ? float(p[channels - 1]) / 65535.0f : 1.0f;
            *a = v;
            min_alpha = std::min(min_alpha, v);
        }
    });
    _min_alpha = min_alpha;
}

void RowSink::put_f32_grey(int y, const float* row) {
    if (_u8) {
        _scatter_u8(y, [&](int x, std::uint8_t* o) {
            std::uint8_t v = 0;
            // Uses the resampler's own conversion to 8 bits, one value at a time because the
            // orientation may scatter the pixels.
            resample::convert_values(row + x, 1, &v);
            o[0] = o[1] = o[2] = v;
        });
        return;
    }
    _scatter(y, [&](int x, float* o, float* a) {
        const float v = row[x];
        // NaN becomes 0: a picture value must be a number.
        const float c = v >= 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f);
        o[0] = o[1] = o[2] = c;
        // _min_alpha can stay as it is, since 1 never lowers it.
        if (a) *a = 1.0f;
    });
}

// Call it after the last row, because the puts lower _min_alpha as they go. A single alpha byte of
// 254 gives about 0.996 and keeps the plane. With 8-bit output there is no plane and the result is
// none either way.
std::optional<Array> RowSink::take_alpha(bool drop_opaque_alpha) {
    if (_prefault.joinable()) _prefault.join();
    if (drop_opaque_alpha && _min_alpha >= 1.0f) return std::nullopt;
    return _alpha;
}

// Call it after the reader has filled meta. It may alter meta.exif, so the directory later handed
// out with the photo agrees with the orientation applied. Without any value the result is 1,
// upright.
int resolve_orientation(Meta& meta) {
    if (meta.xmp) merge_xmp_orientation(meta.exif, meta.xmp->data(), meta.xmp->size());
    return meta.exif.orientation().value_or(1);
}

// ---- identification -----------------------------------------------------------------

bool is_jpeg(const std::uint8_t* d, std::size_t n) { return n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF; }
bool is_png(const std::uint8_t* d, std::size_t n) { return starts_with(d, n, "\x89PNG\r\n\x1a\n"); }
// Bytes 4 to 7 hold the RIFF length, which differs per file and is skipped. The WEBP mark is
// needed because WAV and AVI files start with RIFF too.
bool is_webp(const std::uint8_t* d, std::size_t n) {
    return n >= 12 && std::memcmp(d, "RIFF", 4) == 0 && std::memcmp(d + 8, "WEBP", 4) == 0;
}
bool is_bmp(const std::uint8_t* d, std::size_t n) { return starts_with(d, n, "BM"); }
// II means little-endian and MM big-endian, which decides the side of the zero byte. 42 marks
// classic TIFF and 43 BigTIFF.
bool is_tiff(const std::uint8_t* d, std::size_t n) {
    return n >= 4 && ((d[0] == 'I' && d[1] == 'I' && (d[2] == 42 || d[2] == 43) && d[3] == 0) ||
                      (d[0] == 'M' && d[1] == 'M' && d[2] == 0 && (d[3] == 42 || d[3] == 43)));
}
bool is_heif(const std::uint8_t* d, std::size_t n) {
    static constexpr const char* brands[] = {"heic", "heix", "heim", "heis", "hevc",
                                             "hevx", "hevm", "hevs", "mif1", "msf1"};
    // The first four bytes are the box length, so the type is looked for at 4. Only the major
    // brand at 8 is compared; the compatible brands after it are not consulted.
    if (n < 12 || std::memcmp(d + 4, "ftyp", 4) != 0) return false;
    return std::any_of(std::begin(brands), std::end(brands),
                       [&](const char* b) { return std::memcmp(d + 8, b, 4) == 0; });
}

}  // namespace detail

// ---- entry points -------------------------------------------------------------------

namespace {

/// A file's bytes in a buffer that is not zero-filled first: each page of a fresh buffer costs a
/// fault on first write, and on virtual machines those cost more than the decoding.
struct FileBytes {
    std::unique_ptr<std::uint8_t[]> buffer;
    std::size_t size = 0;
    const std::uint8_t* data() const { return buffer.get(); }

    // The capacity must not be below the current size, or the copy overruns and the subtraction
    // wraps. Pointers from data() are invalid afterwards. A capacity of 0 still allocates one
    // byte, so an empty file has a non-null pointer.
    void reserve(std::size_t capacity) {
        // Plain new leaves the bytes unset, whereas make_unique would zero them all.
        std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[capacity ? capacity : 1]);
        if (size) std::memcpy(bigger.get(), buffer.get(), size);
        platform::prefault_writable(bigger.get() + size, capacity - size);
        buffer = std::move(bigger);
        _capacity = capacity;
    }
    std::size_t capacity() const { return _capacity; }

private:
    std::size_t _capacity = 0;
};

/// The file's bytes, at most `limit` of them and never more than its size at opening; `whole`
/// tells whether that was all of it.
FileBytes read_file(const std::string& path, std::size_t limit = SIZE_MAX, bool* whole = nullptr) {
    std::uint64_t file_size = 0;
    const int fd = open_photo_file(path, file_size);
    // A file that grows while it is read is taken as it was when opened.
    const std::size_t size = std::size_t(std::min<std::uint64_t>(file_size, SIZE_MAX));
    const std::size_t want = std::min(limit, size);
    FileBytes data;
    try {
        data.reserve(want);
        // One read() may return less than asked, so it repeats until the wanted count is there. A
        // call interrupted by a signal is simply tried again.
        while (data.size < want) {
            const ssize_t got = ::read(fd, data.buffer.get() + data.size, want - data.size);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                const int err = errno;
                ::close(fd);
                throw_system(path, err);
            }
            if (got == 0) break;  // it shrank since
            data.size += std::size_t(got);
        }
    } catch (const std::bad_alloc&) {
        ::close(fd);
        throw IoError("not enough memory to read '" + path + "'", ENOMEM);
    }
    ::close(fd);
    // With a limit of 1 MiB, a 300 KB file is whole because want equals its size, and a 5 MiB file
    // is not. A file that ended early is whole too, as there was nothing more to read.
    if (whole) *whole = data.size < want || want == size;
    return data;
}

using Reader = void (*)(const Source&, Meta&, HeaderFacts&, Decoded*);

// The content decides and the file name plays no part. BMP comes last because its two-byte mark is
// the weakest of the checks. Without an HEVC decoder, HEIF is not offered to its reader.
Reader choose_reader(const std::uint8_t* d, std::size_t n) {
    if (is_jpeg(d, n)) return read_jpeg;
    if (is_png(d, n)) return read_png;
    if (is_webp(d, n)) return read_webp;
    if (is_tiff(d, n)) return read_tiff;
    if (is_heif(d, n) && HEIF_OK()) return read_heif;
    if (is_bmp(d, n)) return read_bmp;
    return nullptr;
}

// Decides only whether the 16-bit reader is tried, not which format reader runs. A name such as
// ".tif" counts as having no extension.
bool named_tiff(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return ext == ".tif" || ext == ".tiff";
}

Photo read_photo(const std::string& path) {
    const FileBytes file = read_file(path);
    // Source only points at the path and the bytes, so file must stay alive until the last reader
    // call.
    const Source src{path, file.data(), file.size};
    const Reader reader = choose_reader(file.data(), file.size);
    if (!reader) throw_unidentified(path);

    Photo photo;
    photo.path = path;
    Meta meta;
    HeaderFacts facts;
    // The header (and with it the pixel-count limit) comes before the 16-bit reader allocates.
    std::optional<Tiff16> deep;
    // With 8-bit output the 16-bit reader is skipped, as its extra precision would be thrown away.
    if (named_tiff(path) && !read_options().rgb8) {
        reader(src, meta, facts, nullptr);
        deep = _read_tiff16(path, file.data(), file.size);
    }
    if (deep) {
        // These pixels did not pass through a RowSink, so colour and alpha are both turned here
        // with the same value.
        const int orientation = resolve_orientation(meta);
        photo.rgb = apply_orientation(deep->rgb, orientation);
        if (deep->alpha) photo.alpha = apply_orientation(*deep->alpha, orientation);
        photo.grayscale = false;
        photo.bits = 16;
        photo.icc = deep->icc ? deep->icc : meta.icc;
    } else {
        // The header pass may already have filled meta, so the decoding pass starts from an empty
        // one instead of adding to it.
        meta = Meta{};
        Decoded decoded;
        reader(src, meta, facts, &decoded);
        photo.rgb = std::move(decoded.rgb);
        photo.alpha = std::move(decoded.alpha);
        photo.grayscale = decoded.grayscale;
        photo.bits = decoded.bits;
        // A profile of CMYK values does not describe the converted pixels.
        photo.icc = decoded.cmyk ? std::nullopt : meta.icc;
    }
    photo.source_format = facts.format;
    photo.exif = std::move(meta.exif);
    return photo;
}

}  // namespace

Photo load_photo(const std::string& path) {
    try {
        return read_photo(path);
    } catch (const std::bad_alloc&) {
        throw IoError("not enough memory to read '" + path + "'", ENOMEM);
    }
}


Array load_rgb8(const std::string& path, std::optional<std::uint64_t> pixel_limit) {
    // Lives until the function returns and restores the thread's options even when the read
    // throws. A pixel_limit of none switches the limit off for this call only.
    const ScopedReadOptions options({true, pixel_limit});
    try {
        return read_photo(path).rgb;
    } catch (const std::bad_alloc&) {
        throw IoError("not enough memory to read '" + path + "'", ENOMEM);
    }
}

// Never lets an exception out: a missing, damaged or unknown file gives default HeaderFacts, so
// callers cannot learn the reason here.
HeaderFacts peek(const std::string& path) {
    // The header of a photo is near its start: the first megabyte answers for almost every
    // file, and the whole file is read only when that was not enough.
    const auto facts_of = [&](const FileBytes& bytes) {
        const Reader reader = choose_reader(bytes.data(), bytes.size);
        if (!reader) throw_unidentified(path);
        Meta meta;
        HeaderFacts facts;
        // The null output asks for the header only, so no pixels are decoded.
        reader(Source{path, bytes.data(), bytes.size}, meta, facts, nullptr);
        facts.orientation = resolve_orientation(meta);
        return facts;
    };
    try {
        bool whole = false;
        const FileBytes head = read_file(path, PEEK_PREFIX_BYTES, &whole);
        try {
            return facts_of(head);
        } catch (const Error&) {
            // The reader has already seen every byte, so a second attempt would only fail again.
            if (whole) return {};
        }
        // Opens and reads the file afresh from its start; an error this time reaches the outer
        // handler.
        return facts_of(read_file(path));
    } catch (...) {
        return {};
    }
}

}  // namespace brisora::photo_io
