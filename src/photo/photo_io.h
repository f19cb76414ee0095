// Photo files: reading every supported format with its metadata, and writing results.
#pragma once

// standard library
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ours
#include "engine/core.h"
#include "platform/result_file.h"

namespace brisora::photo_io {

namespace detail {
class OutFile;
}

using Bytes = std::vector<std::uint8_t>;

// ======================================================================
// Shared tables: formats, extensions and tag numbers
// ======================================================================

/// Output format choices, in the order the settings dialog lists them.
inline constexpr std::string_view FORMAT_SAME = "same";
inline constexpr std::string_view FORMAT_JPEG = "jpeg";
inline constexpr std::string_view FORMAT_PNG = "png";
inline constexpr std::string_view FORMAT_TIFF16 = "tiff16";
inline constexpr std::array<std::string_view, 4> FORMATS = {FORMAT_SAME, FORMAT_JPEG, FORMAT_PNG, FORMAT_TIFF16};

/// File extension of each concrete output format ("same" has none).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> EXTENSION = {{
    {FORMAT_JPEG, ".jpg"}, {FORMAT_PNG, ".png"}, {FORMAT_TIFF16, ".tif"}}};

/// The concrete format that "same" gives for a decoder format name (upper case);
/// a name not listed, and the empty name, give "png".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> SOURCE_FORMAT = {{
    {"JPEG", FORMAT_JPEG}, {"MPO", FORMAT_JPEG}, {"PNG", FORMAT_PNG}, {"WEBP", FORMAT_PNG},
    {"BMP", FORMAT_PNG}, {"TIFF", FORMAT_PNG}, {"HEIF", FORMAT_JPEG}}};

inline constexpr int JPEG_QUALITY = 95;

// TIFF and EXIF tag numbers. (The leading underscore of the internal names is dropped:
// an underscore followed by a capital is reserved in C++.)
inline constexpr std::uint16_t TAG_ORIENTATION = 274;
inline constexpr std::uint16_t TAG_X_RESOLUTION = 282;
inline constexpr std::uint16_t TAG_Y_RESOLUTION = 283;
inline constexpr std::uint16_t TAG_RESOLUTION_UNIT = 296;
inline constexpr std::uint16_t TAG_SOFTWARE = 305;
inline constexpr std::uint16_t TAG_XMP = 700;
inline constexpr std::uint16_t TAG_ICC_PROFILE = 34675;
inline constexpr std::uint16_t IFD_EXIF = 34665;
inline constexpr std::uint16_t IFD_GPS = 34853;
inline constexpr std::uint16_t IFD_INTEROP = 40965;
inline constexpr std::uint16_t TAG_PIXEL_X = 40962;
inline constexpr std::uint16_t TAG_PIXEL_Y = 40963;
/// Descriptive text tags copied into a 16-bit TIFF result, in this order.
inline constexpr std::array<std::uint16_t, 6> TIFF_TEXT_TAGS = {270, 271, 272, 306, 315, 33432};

/// Pixels above twice the decoder's limit (89,478,485) are refused at opening.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = 89'478'485;
inline constexpr std::uint64_t PIXEL_REFUSE_LIMIT = 2 * MAX_IMAGE_PIXELS;

// ======================================================================
// EXIF directory
// ======================================================================

/// TIFF field types.
enum class ExifType : std::uint16_t {
    Byte = 1, Ascii = 2, Short = 3, Long = 4, Rational = 5, SByte = 6, Undefined = 7,
    SShort = 8, SLong = 9, SRational = 10, Float = 11, Double = 12,
};

/// Bytes of one value of the type (8 for a rational); 0 for a type not listed above.
std::size_t exif_type_size(std::uint16_t type);

enum class ByteOrder : std::uint8_t { None, Little, Big };  // None: an empty directory

/// One entry's typed value. `data` holds the values in the machine's own byte order,
/// element by element (a rational is two 32-bit numbers: numerator, denominator), so the
/// writer picks the file's order when it serialises. ASCII keeps its terminating zero.
struct ExifValue {
    ExifType type = ExifType::Undefined;
    Bytes data;

    /// The TIFF count: bytes for BYTE, ASCII and UNDEFINED, values for the others.
    std::uint32_t count() const;

    /// The i-th value of an integer type (BYTE, SHORT, LONG and their signed forms) widened
    /// to 64 bits; none when the type is not an integer or i is out of range.
    std::optional<std::int64_t> integer(std::size_t i = 0) const;
    /// The i-th numerator and denominator of a RATIONAL or SRATIONAL.
    std::optional<std::pair<std::int64_t, std::int64_t>> rational(std::size_t i = 0) const;
    /// ASCII text up to its first zero byte (other types: the bytes as they are).
    std::string text() const;

    static ExifValue shorts(const std::vector<std::uint16_t>& values);
    static ExifValue longs(const std::vector<std::uint32_t>& values);
    static ExifValue rationals(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& values);
    /// ASCII text; a terminating zero byte is added.
    static ExifValue ascii(std::string_view text);
    static ExifValue bytes(ExifType type, const Bytes& raw);

    bool operator==(const ExifValue&) const = default;
};

/// One image file directory: tag number to value (pointer tags are not entries here).
using ExifIfd = std::map<std::uint16_t, ExifValue>;

/// The EXIF data of a photo: the main (0th) directory, the sub-directories reached through
/// the pointer tags 34665 (EXIF) and 34853 (GPS) of the main directory and 40965
/// (interoperability) of the EXIF sub-directory, and the byte order of the block it came
/// from. A sub-directory is absent (no value) when its pointer is missing or broken, and
/// present but possibly empty when the pointer leads to a directory of no entries.
/// `interop` is only meaningful when `exif` is present. A value type: copies are deep.
struct ExifDirectory {
    ByteOrder byte_order = ByteOrder::None;
    ExifIfd main;
    std::optional<ExifIfd> exif;
    std::optional<ExifIfd> gps;
    std::optional<ExifIfd> interop;

    /// No entry anywhere and no sub-directory.
    bool empty() const;
    /// Entries of every directory together.
    std::size_t entry_count() const;
    /// The main directory's value of `tag`, or null.
    const ExifValue* find(std::uint16_t tag) const;
    /// The orientation (tag 274) as a number; none when the tag is missing or not a number.
    std::optional<int> orientation() const;

    bool operator==(const ExifDirectory&) const = default;
};

/// Reads an EXIF block: a TIFF header ("II" or "MM", 42, offset) and its first directory
/// with the EXIF, GPS and interoperability sub-directories. Tolerant: entries that point
/// outside the block, have an unknown type or repeat a directory already read are skipped
/// (logged at debug level). Throws ValueError when the header itself is not a TIFF header.
ExifDirectory parse_exif_block(const std::uint8_t* data, std::size_t size);

// ======================================================================
// Reader
// ======================================================================

/// A decoded photo. Only load_photo makes one; callers copy it with pixels replaced.
struct Photo {
    std::string path;                 // exactly as passed to load_photo
    Array rgb;                        // rows × columns × 3, F32 in 0..1, orientation applied
    std::optional<Array> alpha;       // rows × columns × 1, F32 in 0..1; none when opaque
    bool grayscale = false;           // decoded as a grey picture
    int bits = 8;                     // 8 or 16
    std::string source_format;        // "JPEG", "MPO", "PNG", "WEBP", "BMP", "TIFF", "HEIF" or ""
    std::optional<ExifDirectory> exif;  // none means the same as empty
    std::optional<Bytes> icc;         // the embedded profile byte for byte; none for CMYK sources

    /// (width, height) = (columns, rows) of rgb.
    std::pair<int, int> size() const { return {rgb.width(), rgb.height()}; }
};

/// True when the HEIF decoder could be used; fixed at the module's first use.
bool HEIF_OK();
/// True when the 16-bit TIFF library is there (the 16-bit reader and writer need it).
bool TIFF16_OK();
/// ".jpg", ".jpeg", ".png", ".webp", ".bmp", ".tif", ".tiff", then ".heic", ".heif" when HEIF_OK.
const std::vector<std::string>& READ_EXTENSIONS();

/// True when the extension of the path's last component (either separator), lower-cased,
/// is one of READ_EXTENSIONS. Leading dots of a name do not begin an extension. Pure.
bool is_supported(std::string_view path);

/// Reads a photo with its orientation applied, alpha, EXIF and ICC profile.
/// Throws IoError carrying the system's or the decoder's message. Thread-safe.
Photo load_photo(const std::string& path);

/// The photo as 8-bit RGB (rows × columns × 3, U8, orientation applied, transparency left
/// out), decoded straight to 8 bits: 16-bit samples keep their high byte, grey becomes three
/// equal channels. `pixel_limit` replaces the refusal limit for this call only (none: no
/// limit); every other read keeps its own. Throws IoError. Thread-safe.
Array load_rgb8(const std::string& path, std::optional<std::uint64_t> pixel_limit = PIXEL_REFUSE_LIMIT);

struct HeaderFacts {
    std::string format;       // the decoder's format name, or "" when unknown
    bool has_transparency = false;
    int width = 0, height = 0;  // as stored, before the orientation; 0 when unknown
    int orientation = 1;        // the EXIF orientation (1..8) the reader applies
};
/// The format, whether the layout has transparency, the stored size and the orientation, from
/// the header only; a picture over the decoder's pixel limit gives the empty facts. Never throws.
HeaderFacts peek(const std::string& path);

/// The EXIF orientation transforms (values 2 to 8) on an array of any type and channel
/// count; any other value returns the input itself (no copy).
Array apply_orientation(const Array& picture, int orientation);

/// The 16-bit reader's result: rgb F32, alpha F32 (kept even when opaque), the profile.
struct Tiff16 {
    Array rgb;
    std::optional<Array> alpha;
    std::optional<Bytes> icc;
};
/// Decodes a 16-bit interleaved RGB/RGBA TIFF named .tif/.tiff from the file's bytes already
/// read (`path` names it in messages and by its extension; the file is not opened again, so
/// header and pixels come from the same bytes); none when the file is not for this reader or
/// reading failed (logged). Never throws; `data` need only live for the call.
std::optional<Tiff16> _read_tiff16(const std::string& path, const std::uint8_t* data, std::size_t size);

/// Test hook: pretend the HEIF decoder is missing (or present again). Not for the program.
void _force_heif_ok_for_tests(bool ok);

// ======================================================================
// Writer
// ======================================================================

/// The concrete format ("jpeg", "png" or "tiff16") for a choice: the choice itself unless it
/// is "same", else the one that follows the decoder's format name (any case; unknown gives "png").
std::string resolve_format_for(std::string_view choice, std::string_view source_format);
/// resolve_format_for with the photo's source_format.
std::string resolve_format(std::string_view choice, const Photo& photo);

/// A path in `folder` that names no file or folder yet: the source's name without its last
/// extension, `suffix`, then " (2)", " (3)"… before the format's extension. Creates nothing.
std::string output_path(const Photo& photo, const std::string& folder, std::string_view fmt,
                        std::string_view suffix = "_brisora");

/// Values as 8- or 16-bit whole numbers (clipped to 0..1, × 255 or 65535, + 0.5, truncated).
/// An array already of that depth is returned itself (no copy).
Array _to_uint(const Array& values, int bits);

/// Writes `rgb` (H × W × 3 of U8, U16 or F32 in 0..1) as `fmt` ("jpeg", "png" or "tiff16") at
/// `path`, carrying over the photo's alpha (not in JPEG), EXIF data and colour profile; `dpi`
/// is recorded when given (0 counts as none). Writes a part file of its own beside `path`
/// ("<path>.<random>.part", never another writer's) and moves it into place as `naming` says:
/// replacing a file at `path`, or with a fresh name taken atomically (the next " (n)" name when
/// `path` was taken meanwhile). Returns the name written. On failure the part file is gone, a
/// file already at `path` is untouched, and IoError carries the system's text and errno. Any
/// thread; no shared state.
std::string save_photo(const Array& rgb, const Photo& photo, const std::string& path, std::string_view fmt,
                       std::optional<double> dpi = std::nullopt,
                       platform::Naming naming = platform::Naming::Replace);

/// The EXIF directory a result of width × height carries: orientation 1, Software naming this
/// program, resolution from `dpi`, pixel dimensions when an EXIF sub-directory exists; the
/// image-structure tags and bulky blocks of a TIFF's first directory are left out.
ExifDirectory _exif_for_output(const Photo& photo, int width, int height,
                               std::optional<double> dpi = std::nullopt);
/// dpi × 100 rounded half to even, over 100, reduced. Throws ValueError when it does not fit.
std::pair<std::uint32_t, std::uint32_t> _dpi_rational(double dpi);
/// The photo's profile when its colour space suits the pixels written (grey or colour).
std::optional<Bytes> _icc_for(const Photo& photo, bool grey);
/// An EXIF block: the TIFF header in the directory's byte order, then its first directory
/// with the sub-directories nested in the value areas.
Bytes serialize_exif(const ExifDirectory& exif);

/// One block appended to a 16-bit TIFF: the EXIF (34665) or GPS (34853) sub-directory,
/// the EXIF one with its interoperability sub-directory when it has one.
struct ExifBlock {
    std::uint16_t tag;
    ExifIfd entries;
    std::optional<ExifIfd> interop;
};

/// Pixel data above this many bytes makes a BigTIFF (which then carries no EXIF blocks).
inline constexpr std::uint64_t BIGTIFF_LIMIT_BYTES = 4'261'412'864;
bool _is_bigtiff(std::uint64_t width, std::uint64_t height, int samples);

/// Writes a little-endian 16-bit RGB(A) TIFF, Deflate, with profile, text tags and the EXIF
/// and GPS blocks appended, into `file` (new and empty). `alpha` is already at the result's size.
void _save_tiff16(const Array& rgb, const std::optional<Array>& alpha, const Photo& photo,
                  detail::OutFile& file, std::optional<double> dpi);
/// The corrected EXIF and GPS sub-directories for a TIFF result, EXIF first; empty ones left out.
std::vector<ExifBlock> _exif_blocks(const Photo& photo, int width, int height, std::optional<double> dpi);
/// Appends the blocks to the little-endian classic TIFF at `path` and turns its placeholder
/// entries (block tag − 1) into pointers to them.
void _attach_exif(const std::string& path, const std::vector<ExifBlock>& blocks);
/// The same on a file already open for reading and writing; `path` names it in messages.
void _attach_exif(int fd, const std::string& path, const std::vector<ExifBlock>& blocks);

// ======================================================================
// Thumbnails and resizing
// ======================================================================

/// An 8-bit RGB picture of the file inside edge × edge, orientation applied, never enlarged;
/// JPEGs decode at 1/2, 1/4 or 1/8 scale. None on any failure (logged at debug). Any thread.
std::optional<Array> thumbnail(const std::string& path, int edge);

/// Lanczos-3 to width × height in the picture's own type: 8-bit RGB in 8-bit passes, 16-bit
/// rounded half up, float clipped to 0..1. The same array when the size already matches.
Array resize(const Array& values, int width, int height);
/// An alpha plane (any type, values in 0..1) to width × height as F32 clipped to 0..1.
Array _resize_alpha(const Array& alpha, int width, int height);

}  // namespace brisora::photo_io
