// Internals shared by the photo reader's format files: the row sink, limits and our own parsers.
#pragma once

// standard library
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// ours
#include "foundation/logging_setup.h"
#include "photo/photo_io.h"
#include "photo/photo_io_refusal.h"

namespace brisora::photo_io::detail {

extern const logging::Logger LOG;

// ---- byte helpers -------------------------------------------------------

inline std::uint16_t load_u16(const std::uint8_t* p, bool big) {
    return big ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
}
inline std::uint32_t load_u32(const std::uint8_t* p, bool big) {
    return big ? std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3]
               : std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}
inline std::uint64_t load_u64(const std::uint8_t* p, bool big) {
    const std::uint64_t a = load_u32(p, big), b = load_u32(p + 4, big);
    return big ? (a << 32 | b) : (b << 32 | a);
}
inline bool starts_with(const std::uint8_t* data, std::size_t size, std::string_view prefix) {
    return size >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// ---- limits and errors ---------------------------------------------------

/// How the reading on this thread goes: 8-bit RGB rows instead of float ones, and the pixel
/// limit (none: no limit). Set for one call by a scope; every other read keeps the defaults.
struct ReadOptions {
    bool rgb8 = false;
    std::optional<std::uint64_t> pixel_limit = PIXEL_REFUSE_LIMIT;
};
const ReadOptions& read_options();
class ScopedReadOptions {
public:
    explicit ScopedReadOptions(ReadOptions options);
    ~ScopedReadOptions();
    ScopedReadOptions(const ScopedReadOptions&) = delete;
    ScopedReadOptions& operator=(const ScopedReadOptions&) = delete;

private:
    ReadOptions _kept;
};

/// Throws IoError with the decompression-bomb message when width × height is above the limit
/// of this thread's read (PIXEL_REFUSE_LIMIT unless a scope says otherwise).
void check_pixel_limit(std::uint64_t width, std::uint64_t height);
/// Opens a photo file for reading and gives its size at opening. Only regular files are photos:
/// a FIFO, a device or a socket is refused at once with the message of content no decoder
/// recognises (the open never waits for a FIFO's writer). Throws IoError; the caller closes.
int open_photo_file(const std::string& path, std::uint64_t& size);
/// The message for content that no decoder recognises.
[[noreturn]] void throw_unidentified(const std::string& path);

/// Inflated text and profile chunks above this are refused (a zip bomb in a 1 KB chunk).
inline constexpr std::size_t MAX_INFLATED_BYTES = 16u << 20;

// ---- our own parsers (each bounds-checks everything and never throws unless stated) ----

/// EXIF data of a TIFF file: its first image directory with every tag and its EXIF and GPS
/// sub-directories; classic TIFF and BigTIFF. None when the header is not TIFF.
std::optional<ExifDirectory> parse_tiff_file_directory(const std::uint8_t* data, std::size_t size);

/// Orientation from an XMP packet: the first "tiff:Orientation" followed by `="` or `>` and
/// one digit. None when there is no such match.
std::optional<int> xmp_orientation(const std::uint8_t* data, std::size_t size);

/// Number of pictures in a JPEG's multi-picture index (APP2 "MPF\0" payload); 0 when the
/// index is missing or damaged.
std::uint32_t mpo_picture_count(const std::uint8_t* data, std::size_t size);

/// The bytes of a PNG/ImageMagick "Raw profile type ..." text: lines from the fourth on in
/// hexadecimal (the third line holds the length). None when damaged.
std::optional<Bytes> decode_raw_profile(std::string_view text);

/// zlib inflate of a whole stream, refusing more than `limit` output bytes. None on error.
std::optional<Bytes> inflate_capped(const std::uint8_t* data, std::size_t size, std::size_t limit);

/// Applies the orientation value from XMP when the directory has no orientation tag.
void merge_xmp_orientation(ExifDirectory& exif, const std::uint8_t* xmp, std::size_t size);

// ---- decoded pictures ----------------------------------------------------

/// Layout of the rows a decoder delivers to the sink.
enum class Layout { Grey1, Grey8, GreyAlpha8, Grey16, Grey32, GreyFloat, Rgb8, Rgba8, Cmyk8 };

/// Receives decoded rows of the stored picture and writes them, with the orientation applied,
/// into the Photo's float arrays. Rows may come in any order; every row exactly once.
class RowSink {
public:
    /// Allocates after checking the pixel-count limit. `channels_in`: values per stored pixel.
    RowSink(int width, int height, int orientation, bool with_alpha);
    ~RowSink();
    RowSink(const RowSink&) = delete;
    RowSink& operator=(const RowSink&) = delete;
    int width() const { return _w; }
    int height() const { return _h; }

    /// 8-bit rows: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA values per pixel.
    void put_u8(int y, const std::uint8_t* row, int channels);
    /// 8-bit rows from `count` consecutive stored rows `stride` bytes apart.
    void put_u8_rows(int y, int count, const std::uint8_t* rows, std::size_t stride, int channels);
    /// 16-bit rows: 1 grey, 3 RGB or 4 RGBA values per pixel; value / 65535.
    void put_u16(int y, const std::uint16_t* row, int channels);
    /// Float grey, clipped to 0..1.
    void put_f32_grey(int y, const float* row);

    /// The arrays; alpha is dropped when `drop_opaque_alpha` and every value is 1.
    Array take_rgb();
    std::optional<Array> take_alpha(bool drop_opaque_alpha);

private:
    template <typename Fn> void _scatter(int y, Fn&& write_pixel);
    template <typename Fn> void _scatter_u8(int y, Fn&& pixel_rgb);
    int _w, _h, _orientation;
    bool _u8;  // 8-bit RGB output, no alpha
    Array _rgb;
    std::optional<Array> _alpha;
    float _min_alpha = 1.0f;
    std::thread _prefault;  // maps the arrays' pages while the decoder works
};

/// What a format decoder gives back besides the pixels in the sink.
struct Decoded {
    std::string format;
    bool grayscale = false;
    int bits = 8;
    bool cmyk = false;
    Array rgb;
    std::optional<Array> alpha;
};

/// The file's metadata found while identifying it.
struct Meta {
    std::optional<Bytes> icc;
    ExifDirectory exif;
    std::optional<Bytes> xmp;
};

/// Each container: identifies by content; fills metadata; decodes unless `header_only`.
/// Throws IoError with the decoder's message. `peek` gets the header facts through
/// `facts` (format and transparency) without pixels.
struct Source {
    const std::string& path;
    const std::uint8_t* data;
    std::size_t size;
};
void read_jpeg(const Source& src, Meta& meta, HeaderFacts& facts, Decoded* out);
void read_png(const Source& src, Meta& meta, HeaderFacts& facts, Decoded* out);
void read_webp(const Source& src, Meta& meta, HeaderFacts& facts, Decoded* out);
void read_bmp(const Source& src, Meta& meta, HeaderFacts& facts, Decoded* out);
void read_tiff(const Source& src, Meta& meta, HeaderFacts& facts, Decoded* out);
void read_heif(const Source& src, Meta& meta, HeaderFacts& facts, Decoded* out);

/// Content checks used to choose the reader.
bool is_jpeg(const std::uint8_t* d, std::size_t n);
bool is_png(const std::uint8_t* d, std::size_t n);
bool is_webp(const std::uint8_t* d, std::size_t n);
bool is_bmp(const std::uint8_t* d, std::size_t n);
bool is_tiff(const std::uint8_t* d, std::size_t n);
bool is_heif(const std::uint8_t* d, std::size_t n);

/// The orientation to apply for a file's metadata (EXIF 274, else XMP, entered as 274).
int resolve_orientation(Meta& meta);

}  // namespace brisora::photo_io::detail
