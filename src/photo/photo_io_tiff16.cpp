// 16-bit TIFF results: Deflate strips through libtiff, then the EXIF and GPS blocks appended and pointed to.
#include "photo/photo_io_write_private.h"

// standard library
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// third-party
#include <tiffio.h>

// ours
#include "photo/photo_io_private.h"

namespace brisora::photo_io {

using namespace detail;

namespace {

// Uncompressed bytes of rows per strip.
constexpr std::size_t STRIP_BYTES = 262'144;
constexpr int ZIP_LEVEL = 6;

// libtiff is handed neither pointer tag: it writes these placeholders (tag − 1), and
// _attach_exif renumbers them once the blocks stand at the end of the file.
constexpr std::uint16_t PLACEHOLDER_EXIF = IFD_EXIF - 1;
// Both placeholders sit one below the tag they become, so renumbering an entry in place keeps the
// directory in the ascending tag order that TIFF asks for.
constexpr std::uint16_t PLACEHOLDER_GPS = IFD_GPS - 1;

// ---- libtiff over our own file descriptor ------------------------------------------

// The file's errno and libtiff's first message, so the error says what really went wrong.
struct TiffIo {
    int fd;
    int error = 0;
    std::string message;
};

// Keeps reading because read() may deliver less than asked. At the end of the file or on an error
// it returns what it has, and the short count tells libtiff that data is missing.
tmsize_t tiff_read(thandle_t handle, void* buf, tmsize_t size) {
    auto* io = static_cast<TiffIo*>(handle);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(io->fd, static_cast<char*>(buf) + done, std::size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

// Finishes partial writes and retries interrupted ones, so libtiff sees either the full size or
// -1. Only the first errno is kept, since later failures tend to follow from it.
tmsize_t tiff_write(thandle_t handle, void* buf, tmsize_t size) {
    auto* io = static_cast<TiffIo*>(handle);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(io->fd, static_cast<const char*>(buf) + done, std::size_t(size - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!io->error) io->error = errno;
            return -1;
        }
        done += n;
    }
    return done;
}

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
    const off_t at = ::lseek(static_cast<TiffIo*>(handle)->fd, off_t(offset), whence);
    return at < 0 ? toff_t(-1) : toff_t(at);
}

int tiff_close(thandle_t) { return 0; }  // the caller closes the descriptor and checks it

toff_t tiff_size(thandle_t handle) {
    struct stat st;
    return ::fstat(static_cast<TiffIo*>(handle)->fd, &st) == 0 ? toff_t(st.st_size) : 0;
}

// Returning 0 says that mapping is not available, so libtiff goes through tiff_read and tiff_unmap
// has nothing to undo.
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

// Keeps only the first message, its text cut to 511 characters. Returning 1 marks the error as
// handled, so libtiff does not pass it on to its global handlers.
int tiff_error(TIFF*, void* user, const char* module, const char* fmt, va_list args) {
    auto* io = static_cast<TiffIo*>(user);
    if (io->message.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, args);
        io->message = std::string(module ? module : "libtiff") + ": " + text;
    }
    return 1;
}

int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A system error wins over libtiff's text, because it names the cause, such as a full disk, and
// gives IoError its number.
[[noreturn]] void throw_tiff(const TiffIo& io, const std::string& path) {
    if (io.error) throw_os_error("cannot write", path, io.error);
    throw IoError("cannot write '" + path + "': " + (io.message.empty() ? "libtiff failed" : io.message));
}

// ---- pixels --------------------------------------------------------------------------

// Rows [y0, y1) as interleaved 16-bit samples, the alpha (× 65535 + 0.5) as the fourth.
void fill_strip(const Array& rgb, const std::optional<Array>& alpha, int y0, int y1, std::vector<std::uint16_t>& buf,
                std::vector<std::uint16_t>& scratch) {
    const std::size_t w = std::size_t(rgb.width());
    const std::size_t pixels = w * std::size_t(y1 - y0);
    if (!alpha) {
        buf.resize(pixels * 3);
        uint16_values(rgb, std::size_t(y0) * w * 3, pixels * 3, buf.data());
        return;
    }
    // uint16_values writes tightly packed triples, so with alpha they go through scratch and are
    // then spread out to four samples per pixel.
    scratch.resize(pixels * 3);
    uint16_values(rgb, std::size_t(y0) * w * 3, pixels * 3, scratch.data());
    buf.resize(pixels * 4);
    // The alpha has one float per pixel, so row y0 starts at y0 × w. Values must lie in 0..1, as
    // nothing clamps them here: 0.5 gives 32768 and 1.0 gives 65535.
    const float* a = alpha->data<float>() + std::size_t(y0) * w;
    for (std::size_t i = 0; i < pixels; ++i) {
        buf[4 * i] = scratch[3 * i];
        buf[4 * i + 1] = scratch[3 * i + 1];
        buf[4 * i + 2] = scratch[3 * i + 2];
        buf[4 * i + 3] = std::uint16_t(a[i] * 65535.0f + 0.5f);
    }
}

void set_tags(TIFF* tif, int width, int height, int samples, int rows_per_strip, const Photo& photo,
              std::optional<double> dpi, bool placeholders_exif, bool placeholders_gps) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // This is a setting of the Deflate codec, not a tag in the file; libtiff knows it only once
    // the compression above is chosen.
    TIFFSetField(tif, TIFFTAG_ZIPQUALITY, ZIP_LEVEL);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(rows_per_strip));
    if (samples == 4) {
        // Unassociated, because fill_strip stores the colours as they are, not multiplied by the
        // alpha.
        const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    const std::string software = software_name();
    TIFFSetField(tif, TIFFTAG_SOFTWARE, software.c_str());
    // Without a dpi both axes get 1.0 with no unit, which states only that the pixels are square.
    const double res = dpi ? double(_dpi_rational(*dpi).first) / _dpi_rational(*dpi).second : 1.0;
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, res);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, res);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, dpi ? RESUNIT_INCH : RESUNIT_NONE);
    // Asks for a colour profile even for a grayscale photo, since this writer stores RGB samples;
    // _icc_for turns a grey profile down.
    if (const auto icc = _icc_for(photo, false))
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(icc->size()), icc->data());
    if (photo.exif) {
        for (const std::uint16_t tag : TIFF_TEXT_TAGS) {
            const ExifValue* value = photo.exif->find(tag);
            if (!value || value->type != ExifType::Ascii || value->text().empty()) continue;
            TIFFSetField(tif, tag, to_ascii7(value->text()).c_str());
        }
    }
    // TIFFSetField refuses tags it does not know, so the placeholders are declared first. One LONG
    // fits inside the 12-byte entry itself, which leaves _attach_exif four bytes to overwrite with
    // the real offset.
    static const TIFFFieldInfo PLACEHOLDERS[] = {
        {PLACEHOLDER_EXIF, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char*>("BrisoraExifPlaceholder")},
        {PLACEHOLDER_GPS, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char*>("BrisoraGpsPlaceholder")},
    };
    if (placeholders_exif || placeholders_gps) TIFFMergeFieldInfo(tif, PLACEHOLDERS, 2);
    if (placeholders_exif) TIFFSetField(tif, PLACEHOLDER_EXIF, std::uint32_t(0));
    if (placeholders_gps) TIFFSetField(tif, PLACEHOLDER_GPS, std::uint32_t(0));
}

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void pread_exact(int fd, void* buf, std::size_t size, std::uint64_t offset, const std::string& path) {
    char* p = static_cast<char*>(buf);
    while (size) {
        const ssize_t n = ::pread(fd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_os_error("cannot read", path, errno);
        if (n == 0) throw IoError("cannot add EXIF data to '" + path + "': the file ends early");
        p += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
}

}  // namespace

// ---- public entry points ----------------------------------------------------------------

bool _is_bigtiff(std::uint64_t width, std::uint64_t height, int samples) {
    // Two bytes per sample, before compression, because the compressed size is not known yet. The
    // product needs 64 bits: 40,000 × 40,000 with four samples comes to 12,800,000,000 bytes.
    return width * height * std::uint64_t(samples) * 2 > BIGTIFF_LIMIT_BYTES;
}

std::vector<ExifBlock> _exif_blocks(const Photo& photo, int width, int height, std::optional<double> dpi) {
    std::vector<ExifBlock> blocks;
    if (!photo.exif || photo.exif->empty()) return blocks;
    const ExifDirectory corrected = _exif_for_output(photo, width, height, dpi);
    try {
        // An EXIF block without entries is still kept if it carries interop data, which hangs
        // below it.
        if (corrected.exif && (!corrected.exif->empty() || corrected.interop))
            blocks.push_back({IFD_EXIF, *corrected.exif, corrected.interop});
    } catch (const std::exception& e) {
        LOG.exception(logging::Level::Debug, "EXIF block 0x8769 not readable", e);
    }
    try {
        if (corrected.gps && !corrected.gps->empty()) blocks.push_back({IFD_GPS, *corrected.gps, std::nullopt});
    } catch (const std::exception& e) {
        LOG.exception(logging::Level::Debug, "EXIF block 0x8825 not readable", e);
    }
    return blocks;
}

void _attach_exif(const std::string& path, const std::vector<ExifBlock>& blocks) {
    if (blocks.empty()) return;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_os_error("cannot open", path, errno);
    try {
        _attach_exif(fd, path, blocks);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw_os_error("cannot write", path, errno);
}

void _attach_exif(int fd, const std::string& path, const std::vector<ExifBlock>& blocks) {
    // Has to come before the header check: _save_tiff16 passes no blocks for a BigTIFF, whose
    // version 43 would be refused below.
    if (blocks.empty()) return;
    std::uint8_t header[8];
    pread_exact(fd, header, 8, 0, path);
    if (header[0] != 'I' || header[1] != 'I' || le16(header + 2) != 42)
        throw IoError("cannot add EXIF data to '" + path + "': not a little-endian classic TIFF");
    const std::uint32_t ifd = le32(header + 4);
    std::uint8_t count_bytes[2];
    pread_exact(fd, count_bytes, 2, ifd, path);
    const std::uint16_t count = le16(count_bytes);
    // A directory is a 2-byte count followed by 12-byte entries: tag, type, count, then value or
    // offset at byte 8. With the directory at 1000, entry 3 stands at 1000 + 2 + 36 = 1038.
    Bytes entries(std::size_t(count) * 12);
    pread_exact(fd, entries.data(), entries.size(), std::uint64_t(ifd) + 2, path);
    std::vector<std::pair<std::uint16_t, std::uint64_t>> placeholder_at;  // block tag → entry position
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t tag = le16(&entries[12 * i]);
        if (tag == PLACEHOLDER_EXIF || tag == PLACEHOLDER_GPS)
            placeholder_at.push_back({std::uint16_t(tag + 1), std::uint64_t(ifd) + 2 + 12 * i});
    }

    struct stat st;
    if (::fstat(fd, &st) != 0) throw_os_error("cannot read", path, errno);
    std::uint64_t s = std::uint64_t(st.st_size);
    // TIFF directories start at even offsets. A file of 1001 bytes gets a zero at offset 1001, and
    // the blocks start at 1002.
    if (s % 2) {
        const std::uint8_t zero = 0;
        pwrite_all(fd, &zero, 1, s, path);
        ++s;
    }
    static const ExifIfd NO_ENTRIES;
    // A directory with no entries of its own: append_ifd gives it one pointer entry per block, and
    // those supply the offsets copied below. The nodes point into blocks, which must stay alive
    // until then.
    IfdNode holder{&NO_ENTRIES, {}};
    for (const ExifBlock& block : blocks) {
        IfdNode node{&block.entries, {}};
        if (block.interop) node.subs.push_back({IFD_INTEROP, IfdNode{&*block.interop, {}}});
        holder.subs.push_back({block.tag, std::move(node)});
    }
    Bytes bytes;
    // s is the place where the bytes will stand, so the offsets inside come out counted from the
    // start of the file.
    append_ifd(bytes, s, holder, false);
    pwrite_all(fd, bytes.data(), bytes.size(), s, path);

    // The blocks are in the file before the main directory points to them. Only the tag and value
    // of a placeholder entry change; its type LONG and count 1 already suit a directory pointer.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const std::uint16_t tag = le16(&bytes[2 + 12 * i]);
        for (const auto& [block_tag, pos] : placeholder_at) {
            if (block_tag != tag) continue;
            pwrite_all(fd, &bytes[2 + 12 * i], 2, pos, path);
            pwrite_all(fd, &bytes[2 + 12 * i + 8], 4, pos + 8, path);
        }
    }
}

void _save_tiff16(const Array& rgb, const std::optional<Array>& alpha, const Photo& photo, OutFile& file,
                  std::optional<double> dpi) {
    const std::string& path = file.path();
    if (!TIFF16_OK()) throw IoError("16-bit TIFF support is not installed");
    dpi = effective_dpi(dpi);
    const int width = rgb.width(), height = rgb.height();
    const int samples = alpha ? 4 : 3;
    const bool big = _is_bigtiff(std::uint64_t(width), std::uint64_t(height), samples);
    // No EXIF or GPS block for a BigTIFF: _attach_exif can only edit the classic layout.
    const std::vector<ExifBlock> blocks = big ? std::vector<ExifBlock>{} : _exif_blocks(photo, width, height, dpi);
    const bool has_exif = std::any_of(blocks.begin(), blocks.end(), [](auto& b) { return b.tag == IFD_EXIF; });
    const bool has_gps = std::any_of(blocks.begin(), blocks.end(), [](auto& b) { return b.tag == IFD_GPS; });
    const std::size_t row_bytes = std::size_t(width) * std::size_t(samples) * 2;
    // As many whole rows as fit in STRIP_BYTES, but at least one. At width 6000 with three samples
    // a row takes 36,000 bytes, so a strip gets 7 rows. The picture must not be empty: the
    // division and the clamp rely on that.
    const int rows_per_strip = int(std::clamp<std::size_t>(STRIP_BYTES / row_bytes, 1, std::size_t(height)));

    // Serves libtiff as file handle and as error store, so it must outlive tif; the closer below
    // may still write through it.
    TiffIo io{file.fd(), 0, {}};
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &io);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning, &io);
    // The l forces little-endian output, which _attach_exif requires; the 8 selects BigTIFF.
    TIFF* tif = TIFFClientOpenExt(path.c_str(), big ? "w8l" : "wl", &io, tiff_read, tiff_write, tiff_seek,
                                  tiff_close, tiff_size, tiff_map, tiff_unmap, opts);
    TIFFOpenOptionsFree(opts);
    if (!tif) throw_tiff(io, path);
    struct Closer {
        TIFF* tif;
        ~Closer() { if (tif) TIFFClose(tif); }
    } closer{tif};

    set_tags(tif, width, height, samples, rows_per_strip, photo, dpi, has_exif, has_gps);
    std::vector<std::uint16_t> strip, scratch;
    for (int y0 = 0, s = 0; y0 < height; y0 += rows_per_strip, ++s) {
        const int y1 = std::min(height, y0 + rows_per_strip);
        fill_strip(rgb, alpha, y0, y1, strip, scratch);
        if (TIFFWriteEncodedStrip(tif, std::uint32_t(s), strip.data(), tmsize_t(strip.size() * 2)) < 0)
            throw_tiff(io, path);
    }
    // Written here and not left to TIFFClose, which returns nothing and could not report a
    // failure.
    if (!TIFFWriteDirectory(tif)) throw_tiff(io, path);
    closer.tif = nullptr;
    TIFFClose(tif);
    // TIFFClose may still write, and io.error is where a failed write there shows up.
    if (io.error) throw_tiff(io, path);
    // Through the writer's own descriptor: the name may no longer be the file written.
    _attach_exif(file.fd(), path, blocks);
    // Comes last because it closes the descriptor that libtiff and _attach_exif wrote through.
    file.finish();
}

}  // namespace brisora::photo_io
