// Writing results: format choice, result names, the ".part" file, and the 8-bit JPEG and PNG encoders.
#include "photo/photo_io_write_private.h"

// standard library
#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// third-party
#include <jpeglib.h>
#include <jerror.h>
#include <zlib.h>

// ours
#include "engine/resample.h"
#include "photo/photo_io_private.h"
#include "foundation/version.h"
#include "platform/result_file.h"

namespace brisora::photo_io {

using namespace detail;

namespace {

constexpr std::size_t OUT_BUFFER_BYTES = 1 << 20;
// A JPEG marker holds 65,535 bytes with its 2-byte length: the APP1 payload at most 65,533.
constexpr std::size_t JPEG_MAX_APP1_PAYLOAD = 65'533;
constexpr std::size_t PNG_IDAT_BYTES = 1 << 18;

}  // namespace

// ---- files and errors -------------------------------------------------------

namespace detail {

void throw_os_error(const char* what, const std::string& path, int err) {
    throw IoError(std::string(what) + " '" + path + "': " + std::strerror(err), err);
}

// Takes over fd, which finish or the destructor closes. Reserving the full buffer now means that
// write_raw, which is noexcept, need not allocate later.
OutFile::OutFile(int fd, const std::string& path) : _fd(fd), _path(path) { _buffer.reserve(OUT_BUFFER_BYTES); }

OutFile::~OutFile() {
    if (_fd >= 0) ::close(_fd);
}

// Writes out the buffer and empties it, also on failure. The first errno stays in _failure and is
// returned; 0 means success.
int OutFile::_flush_raw() noexcept {
    std::size_t done = 0;
    while (done < _buffer.size()) {
        const ssize_t n = ::write(_fd, _buffer.data() + done, _buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!_failure) _failure = errno;
            _buffer.clear();
            return _failure;
        }
        done += std::size_t(n);
    }
    _buffer.clear();
    return 0;
}

// Reports errors by return value because the libjpeg callbacks use it, and an exception must not
// pass through C code. After a failure it refuses further data with the same errno. With 1,048,000
// bytes buffered, a write of 1,000 adds 576, flushes the full buffer and keeps 424.
int OutFile::write_raw(const void* data, std::size_t size) noexcept {
    if (_failure) return _failure;
    const char* p = static_cast<const char*>(data);
    while (size) {
        const std::size_t take = std::min(size, OUT_BUFFER_BYTES - _buffer.size());
        _buffer.append(p, take);
        p += take;
        size -= take;
        if (_buffer.size() == OUT_BUFFER_BYTES && _flush_raw()) return _failure;
    }
    return 0;
}

void OutFile::throw_failure() const { throw_os_error("cannot write", _path, _failure); }

void OutFile::write(const void* data, std::size_t size) {
    if (write_raw(data, size)) throw_failure();
}

void OutFile::flush() {
    if (_failure || _flush_raw()) throw_failure();
}

void OutFile::finish() {
    flush();
    // Data on disk before the caller renames the file into place, so a crash right after
    // cannot leave an empty result; through this descriptor, as the name may be another file by now.
    if (::fsync(_fd) != 0) throw_os_error("cannot write", _path, errno);
    const int fd = _fd;
    // Given up before close, so the destructor does not close the same number a second time, even
    // if close fails.
    _fd = -1;
    if (::close(fd) != 0) throw_os_error("cannot write", _path, errno);
}

void pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset, const std::string& path) {
    const char* p = static_cast<const char*>(data);
    while (size) {
        const ssize_t n = ::pwrite(fd, p, size, off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_os_error("cannot write", path, errno);
        }
        p += n;
        size -= std::size_t(n);
        offset += std::uint64_t(n);
    }
}

std::string software_name() { return std::string("Brisora ") + APP_VERSION; }

// Zero, negative, infinite and NaN values count as no dpi, so the writers can divide and round
// without further checks.
std::optional<double> effective_dpi(std::optional<double> dpi) {
    if (!dpi || !std::isfinite(*dpi) || *dpi <= 0.0) return std::nullopt;
    return dpi;
}

}  // namespace detail

namespace {

void sync_folder(const std::string& path) {
    const auto folder = std::filesystem::path(path).parent_path();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // best effort: the rename itself already succeeded
    ::close(fd);
}

bool entry_exists(const std::string& path) {
    struct stat st;
    // Any entry counts, a dangling link too; an unreadable folder is left to the save to report.
    return ::lstat(path.c_str(), &st) == 0;
}

// ---- conversions -------------------------------------------------------------

template <typename In, typename Out>
void scale_to_uint(const In* src, Out* dst, std::size_t n, float in_scale, float out_scale) {
    // Clamps to 0..1, then rounds by adding 0.5 and cutting off. From 8 to 16 bits, 128 becomes
    // 128 / 255 × 65535 = 32896; from 16 to 8 bits, 32768 gives 127.502 + 0.5, so 128.
    for (std::size_t i = 0; i < n; ++i) {
        float v = float(src[i]) * in_scale;
        v = v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
        dst[i] = Out(v * out_scale + 0.5f);
    }
}

// Integer values of the other depth (8 ↔ 16 bits) through 0..1 in float, as for float input.
template <typename Out> Array convert_to(const Array& values, DType out_type, float out_scale) {
    Array out = Array::uninit(values.height(), values.width(), values.channels(), out_type);
    Out* dst = out.data<Out>();
    const std::size_t n = values.value_count();
    if (values.dtype() == DType::U8) scale_to_uint(values.data<std::uint8_t>(), dst, n, 1.0f / 255.0f, out_scale);
    else scale_to_uint(values.data<std::uint16_t>(), dst, n, 1.0f / 65535.0f, out_scale);
    return out;
}

// 8-bit RGB (or RGB + alpha) to grey (+ alpha): BT.601 luma in whole numbers, rounded.
Array to_grey(const Array& pixels) {
    const int c = pixels.channels();
    Array out = Array::uninit(pixels.height(), pixels.width(), c == 4 ? 2 : 1, DType::U8);
    const std::uint8_t* s = pixels.data<std::uint8_t>();
    std::uint8_t* d = out.data<std::uint8_t>();
    const std::size_t n = pixels.pixel_count();
    // The weights add up to 1000, so white stays (255,000 + 500) / 1000 = 255, and pure red gives
    // (76,245 + 500) / 1000 = 76. Alpha passes through unchanged.
    for (std::size_t i = 0; i < n; ++i, s += c) {
        *d++ = std::uint8_t((299u * s[0] + 587u * s[1] + 114u * s[2] + 500u) / 1000u);
        if (c == 4) *d++ = s[3];
    }
    return out;
}

Array add_alpha_u8(const Array& rgb, const Array& alpha) {
    Array out = Array::uninit(rgb.height(), rgb.width(), 4, DType::U8);
    const std::uint8_t* s = rgb.data<std::uint8_t>();
    const float* a = alpha.data<float>();
    std::uint8_t* d = out.data<std::uint8_t>();
    const std::size_t n = rgb.pixel_count();
    for (std::size_t i = 0; i < n; ++i) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = std::uint8_t(a[i] * 255.0f + 0.5f);
        s += 3;
        d += 4;
    }
    return out;
}

// ---- JPEG ----------------------------------------------------------------------

struct JpegError {
    // Has to stay the first member: libjpeg hands back a pointer to mgr, and jpeg_error_exit casts
    // it to the whole struct. JpegDest relies on the same rule.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct JpegDest {
    jpeg_destination_mgr mgr;
    OutFile* file;
    JOCTET buffer[1 << 16];
};

// Replaces libjpeg's own handler, which would end the process. It must not return, so it saves the
// message and jumps back to the setjmp in encode_jpeg.
void jpeg_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

void jpeg_quiet(j_common_ptr) {}

void jpeg_dest_init(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
    dest->mgr.next_output_byte = dest->buffer;
    dest->mgr.free_in_buffer = sizeof dest->buffer;
}

// libjpeg calls this when the buffer is full and expects the whole of it to be written, whatever
// free_in_buffer says; the pointers then go back to the start. ERREXIT ends in jpeg_error_exit, so
// a failed write leaves through longjmp.
boolean jpeg_dest_empty(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
    if (dest->file->write_raw(dest->buffer, sizeof dest->buffer)) ERREXIT(cinfo, JERR_FILE_WRITE);
    dest->mgr.next_output_byte = dest->buffer;
    dest->mgr.free_in_buffer = sizeof dest->buffer;
    return TRUE;
}

// Writes the used part: with 60,000 bytes still free in the 65,536-byte buffer, that is 5,536.
void jpeg_dest_term(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<JpegDest*>(cinfo->dest);
    if (dest->file->write_raw(dest->buffer, sizeof dest->buffer - dest->mgr.free_in_buffer))
        ERREXIT(cinfo, JERR_FILE_WRITE);
}

struct JpegJob {
    const std::uint8_t* pixels;
    int width, height, components;
    std::uint8_t density_unit;
    std::uint16_t density;
    const Bytes* app1;  // "Exif\0\0" + block
    const Bytes* icc;   // or null
};

// The only frame that libjpeg's longjmp can reach: it holds nothing with a destructor.
bool encode_jpeg(jpeg_compress_struct& cinfo, JpegError& err, JpegDest& dest, const JpegJob& job) {
    // Returns a second time, with 1, when libjpeg reports an error; the caller finds the text in
    // err.message.
    if (setjmp(err.jump)) return false;
    jpeg_create_compress(&cinfo);
    cinfo.dest = &dest.mgr;
    cinfo.image_width = JDIMENSION(job.width);
    cinfo.image_height = JDIMENSION(job.height);
    cinfo.input_components = job.components;
    cinfo.in_color_space = job.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Needs in_color_space and resets other settings, so it stands after the former and before
    // quality, sampling and density.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, JPEG_QUALITY, TRUE);
    cinfo.optimize_coding = TRUE;
    for (int i = 0; i < cinfo.num_components; ++i) {
        // 1 × 1 for each component keeps the chroma at full resolution; the defaults would halve
        // it for RGB input.
        cinfo.comp_info[i].h_samp_factor = 1;
        cinfo.comp_info[i].v_samp_factor = 1;
    }
    cinfo.write_JFIF_header = TRUE;
    cinfo.density_unit = job.density_unit;
    cinfo.X_density = job.density;
    cinfo.Y_density = job.density;
    jpeg_start_compress(&cinfo, TRUE);
    // Markers go between jpeg_start_compress and the first row; libjpeg refuses them later. The
    // ICC call splits a long profile over several markers by itself.
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, job.app1->data(), unsigned(job.app1->size()));
    if (job.icc) jpeg_write_icc_profile(&cinfo, job.icc->data(), unsigned(job.icc->size()));
    const std::size_t stride = std::size_t(job.width) * std::size_t(job.components);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(job.pixels + std::size_t(cinfo.next_scanline) * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    return true;
}

void write_jpeg(const Array& pixels, const Bytes& exif_block, const std::optional<Bytes>& icc,
                std::optional<double> dpi, OutFile& file) {
    // The 6 bytes are the "Exif" prefix with its two zeros, so the block may have at most 65,527
    // bytes. The check comes before the output is touched.
    if (exif_block.size() + 6 > JPEG_MAX_APP1_PAYLOAD) throw IoError("EXIF data is too long");
    Bytes app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), exif_block.begin(), exif_block.end());

    JpegJob job{pixels.data<std::uint8_t>(), pixels.width(), pixels.height(), pixels.channels(), 0, 1, &app1,
                icc ? &*icc : nullptr};
    if (dpi) {
        // JFIF stores whole dots per inch in 16 bits.
        job.density_unit = 1;
        // A dpi of 0.3 rounds to 0 and is raised to 1, since JFIF does not allow a density of
        // zero; 300.4 becomes 300.
        job.density = std::uint16_t(std::clamp(round_half_even(*dpi), 1.0, 65535.0));
    }
    // Zeroed, so that jpeg_destroy_compress finds nothing to free if jpeg_create_compress itself
    // fails.
    jpeg_compress_struct cinfo{};
    JpegError err{};
    // Set before jpeg_create_compress, which may already report errors through it. The two
    // overrides follow because jpeg_std_error fills in the defaults.
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_error_exit;
    err.mgr.output_message = jpeg_quiet;
    auto dest = std::make_unique<JpegDest>();
    dest->mgr.init_destination = jpeg_dest_init;
    dest->mgr.empty_output_buffer = jpeg_dest_empty;
    dest->mgr.term_destination = jpeg_dest_term;
    dest->file = &file;
    const bool ok = encode_jpeg(cinfo, err, *dest, job);
    jpeg_destroy_compress(&cinfo);
    // A failed write is reported first, since its errno says more than libjpeg's general message.
    if (file.failure()) file.throw_failure();
    if (!ok) throw IoError("cannot write '" + file.path() + "': " + err.message);
    file.finish();
}

// ---- PNG -------------------------------------------------------------------------

void png_chunk(OutFile& file, const char* type, const std::uint8_t* data, std::size_t size) {
    // The length covers the data alone, while the CRC covers type and data, hence head + 4 below.
    // 13 bytes of data give the length 00 00 00 0D.
    std::uint8_t head[8] = {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8),
                            std::uint8_t(size), std::uint8_t(type[0]), std::uint8_t(type[1]),
                            std::uint8_t(type[2]), std::uint8_t(type[3])};
    uLong crc = crc32(0L, head + 4, 4);
    if (size) crc = crc32(crc, data, uInt(size));
    const std::uint8_t tail[4] = {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8),
                                  std::uint8_t(crc)};
    file.write(head, 8);
    if (size) file.write(data, size);
    file.write(tail, 4);
}

void put_be32(Bytes& out, std::uint32_t v) {
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

Bytes zlib_compress(const Bytes& data) {
    // compressBound gives the worst case, so the buffer cannot be too small; compress2 replaces
    // size with the real length, to which the vector is then cut.
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), uLong(data.size()), 6) != Z_OK)
        throw IoError("cannot compress the colour profile");
    out.resize(size);
    return out;
}

// Picks the neighbour (left, above or upper left) that lies closest to a + b - c. Ties must go in
// the order a, b, c, because a decoder repeats the choice. For 10, 20, 10 the estimate is 20, so b
// wins.
int paeth(int a, int b, int c) {
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// Adaptive filtering: each row takes the filter whose output has the smallest sum of
// absolute signed bytes (the heuristic libpng and most encoders use).
class RowFilter {
public:
    // Candidates are one byte longer than the row, for the filter number in front. The row above
    // the first counts as zeros, as PNG demands.
    RowFilter(std::size_t row_bytes, int bpp) : _n(row_bytes), _bpp(bpp), _prev(row_bytes, 0) {
        for (auto& c : _cand) c.resize(row_bytes + 1);
    }
    // Rows must come from top to bottom without gaps, as _prev holds the one before. The returned
    // reference stays good only until the next call, which overwrites the candidates.
    const Bytes& filter(const std::uint8_t* row) {
        const std::uint8_t* up = _prev.data();
        std::size_t best = 0;
        std::uint64_t best_sum = ~0ull;
        for (int f = 0; f < 5; ++f) {
            Bytes& out = _cand[f];
            out[0] = std::uint8_t(f);
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < _n; ++i) {
                // Bytes of the first pixel have no left neighbour and use 0.
                const int a = i >= std::size_t(_bpp) ? row[i - _bpp] : 0;
                const int b = up[i];
                const int c = i >= std::size_t(_bpp) ? up[i - _bpp] : 0;
                int pred = 0;
                switch (f) {
                case 1: pred = a; break;
                case 2: pred = b; break;
                case 3: pred = (a + b) >> 1; break;
                case 4: pred = paeth(a, b, c); break;
                default: break;
                }
                // The difference wraps at 256, which a decoder undoes: 5 - 10 is stored as 251 and
                // counts as 256 - 251 = 5 in the sum.
                const std::uint8_t v = std::uint8_t(row[i] - pred);
                out[i + 1] = v;
                sum += v < 128 ? v : 256 - v;
            }
            // The strict comparison gives a tie to the lower filter number.
            if (sum < best_sum) {
                best_sum = sum;
                best = std::size_t(f);
            }
        }
        // Keeps the unfiltered row, since prediction works on original bytes; done only now
        // because up points into _prev during the trials.
        std::memcpy(_prev.data(), row, _n);
        return _cand[best];
    }

private:
    std::size_t _n;
    int _bpp;
    Bytes _prev;
    std::array<Bytes, 5> _cand;
};

void write_png(const Array& pixels, const Bytes& exif_block, const std::optional<Bytes>& icc,
               std::optional<double> dpi, OutFile& file) {
    const int w = pixels.width(), h = pixels.height(), c = pixels.channels();
    static constexpr std::uint8_t COLOUR_TYPE[5] = {0, 0, 4, 2, 6};  // by channel count
    const std::string& path = file.path();
    static constexpr std::uint8_t SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    file.write(SIGNATURE, 8);

    Bytes ihdr;
    put_be32(ihdr, std::uint32_t(w));
    put_be32(ihdr, std::uint32_t(h));
    ihdr.insert(ihdr.end(), {8, COLOUR_TYPE[c], 0, 0, 0});
    png_chunk(file, "IHDR", ihdr.data(), ihdr.size());
    if (icc) {
        static constexpr char NAME[] = "ICC Profile";
        Bytes iccp(NAME, NAME + sizeof NAME);  // the name with its zero byte
        iccp.push_back(0);                     // compression method: zlib
        const Bytes packed = zlib_compress(*icc);
        iccp.insert(iccp.end(), packed.begin(), packed.end());
        png_chunk(file, "iCCP", iccp.data(), iccp.size());
    }
    if (dpi) {
        // PNG counts dots per metre: 300 / 0.0254 + 0.5 is about 11,811.5, cut to 11,811. The
        // upper limit keeps the conversion to 32 bits in range.
        const std::uint32_t ppm = std::uint32_t(std::min(*dpi / 0.0254 + 0.5, 4294967295.0));
        Bytes phys;
        put_be32(phys, ppm);
        put_be32(phys, ppm);
        phys.push_back(1);  // metre
        png_chunk(file, "pHYs", phys.data(), phys.size());
    }
    png_chunk(file, "eXIf", exif_block.data(), exif_block.size());

    z_stream z{};
    if (deflateInit(&z, 6) != Z_OK) throw IoError("cannot write '" + path + "': zlib could not start");
    struct ZEnd {
        z_stream* z;
        ~ZEnd() { deflateEnd(z); }
    } z_end{&z};
    Bytes out(PNG_IDAT_BYTES);
    auto drain = [&](int flush) {
        // A full output buffer means that deflate may hold more, so the loop runs until space is
        // left over; by then the input is used up as well. A pass that yields bytes becomes one
        // IDAT chunk of at most 262,144 bytes.
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            const int rc = deflate(&z, flush);
            // Z_BUF_ERROR is not treated as a failure: it only says that a pass had nothing left
            // to do, as after one that filled the buffer exactly.
            if (rc == Z_STREAM_ERROR) throw IoError("cannot write '" + path + "': zlib failed");
            const std::size_t made = out.size() - z.avail_out;
            if (made) png_chunk(file, "IDAT", out.data(), made);
        } while (z.avail_out == 0);
    };
    const std::size_t row_bytes = std::size_t(w) * std::size_t(c);
    RowFilter filter(row_bytes, c);
    for (int y = 0; y < h; ++y) {
        const Bytes& row = filter.filter(pixels.row<std::uint8_t>(y));
        // The row lives inside the RowFilter, so drain must use it up before the next filter call.
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = uInt(row.size());
        drain(Z_NO_FLUSH);
    }
    // Ends the single zlib stream that runs through the IDAT chunks; without it the data would
    // lack its end and checksum.
    drain(Z_FINISH);
    png_chunk(file, "IEND", nullptr, 0);
    file.finish();
}

// The 8-bit writer: depth, alpha and grey, then the container.
void save_8bit(const Array& rgb, const std::optional<Array>& alpha, const Photo& photo, OutFile& file,
               std::string_view fmt, int width, int height, std::optional<double> dpi) {
    if (fmt != FORMAT_JPEG && fmt != FORMAT_PNG) throw ValueError("unknown format " + std::string(fmt));
    // The order matters: add_alpha_u8 needs 8-bit colours, and to_grey handles the alpha as a
    // fourth channel. JPEG gets no alpha, because save_photo leaves it out, so its component count
    // is 1 or 3.
    Array pixels = _to_uint(rgb, 8);
    if (alpha) pixels = add_alpha_u8(pixels, *alpha);
    if (photo.grayscale) pixels = to_grey(pixels);
    const Bytes exif = serialize_exif(_exif_for_output(photo, width, height, dpi));
    const std::optional<Bytes> icc = _icc_for(photo, photo.grayscale);
    if (fmt == FORMAT_JPEG) write_jpeg(pixels, exif, icc, dpi, file);
    else write_png(pixels, exif, icc, dpi, file);
}

void check_picture(const Array& rgb) {
    if (rgb.empty() || rgb.channels() != 3)
        throw ValueError("a result must be height × width × 3, not " + std::to_string(rgb.height()) + " × " +
                         std::to_string(rgb.width()) + " × " + std::to_string(rgb.channels()));
}

}  // namespace

// ---- public entry points ----------------------------------------------------------

std::string resolve_format_for(std::string_view choice, std::string_view source_format) {
    // A choice other than FORMAT_SAME is passed on unchecked. Otherwise the source's format is
    // looked up in capitals, and one not in the table falls back to PNG.
    if (choice != FORMAT_SAME) return std::string(choice);
    std::string upper(source_format);
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    for (const auto& [name, fmt] : SOURCE_FORMAT)
        if (name == upper) return std::string(fmt);
    return std::string(FORMAT_PNG);
}

std::string resolve_format(std::string_view choice, const Photo& photo) {
    return resolve_format_for(choice, photo.source_format);
}

std::string output_path(const Photo& photo, const std::string& folder, std::string_view fmt,
                        std::string_view suffix) {
    std::string name = std::filesystem::path(photo.path).filename().string();
    // Cuts the last extension but leaves leading dots alone: "a.b.jpg" gives "a.b", while
    // ".hidden" stays whole, as its only dot stands before the first other character.
    const std::size_t lead = name.find_first_not_of('.');
    const std::size_t dot = name.rfind('.');
    if (lead != std::string::npos && dot != std::string::npos && dot > lead) name.resize(dot);
    const std::string stem = name + std::string(suffix);
    std::string ext;
    for (const auto& [id, e] : EXTENSION)
        if (id == fmt) ext = e;
    const std::filesystem::path dir(folder);
    std::string candidate = (dir / (stem + ext)).string();
    // If "cat.png" is taken, the next tries are "cat (2).png" and "cat (3).png".
    for (int n = 2; entry_exists(candidate); ++n) candidate = (dir / (stem + " (" + std::to_string(n) + ")" + ext)).string();
    return candidate;
}

namespace detail {

// first and count are in samples, not pixels. 16-bit input is copied bit for bit, while the other
// types are converted to the 16-bit range.
void uint16_values(const Array& values, std::size_t first, std::size_t count, std::uint16_t* dst) {
    switch (values.dtype()) {
    case DType::U8: scale_to_uint(values.data<std::uint8_t>() + first, dst, count, 1.0f / 255.0f, 65535.0f); break;
    case DType::U16: std::memcpy(dst, values.data<std::uint16_t>() + first, count * 2); break;
    case DType::F32: resample::convert_values(values.data<float>() + first, count, dst); break;
    }
}

}  // namespace detail

Array _to_uint(const Array& values, int bits) {
    const DType want = bits == 16 ? DType::U16 : DType::U8;
    if (values.dtype() == want) return values;
    if (values.dtype() == DType::F32) return resample::convert(values, want);
    if (want == DType::U16) return convert_to<std::uint16_t>(values, DType::U16, 65535.0f);
    return convert_to<std::uint8_t>(values, DType::U8, 255.0f);
}

std::optional<Bytes> _icc_for(const Photo& photo, bool grey) {
    // Bytes 16 to 19 of an ICC header name the colour space, so a shorter profile cannot be judged
    // and is dropped, as is one whose grey or colour kind does not match the pixels.
    if (!photo.icc || photo.icc->size() < 20) return std::nullopt;
    const bool grey_profile = std::memcmp(photo.icc->data() + 16, "GRAY", 4) == 0;
    if (grey_profile != grey) return std::nullopt;
    return photo.icc;
}

std::string save_photo(const Array& rgb, const Photo& photo, const std::string& path, std::string_view fmt,
                       std::optional<double> dpi, platform::Naming naming) {
    check_picture(rgb);
    dpi = effective_dpi(dpi);
    const int height = rgb.height(), width = rgb.width();
    std::optional<Array> alpha;
    if (photo.alpha && fmt != FORMAT_JPEG) alpha = _resize_alpha(*photo.alpha, width, height);
    // A temporary of this save's own: another writer aiming at the same name has its own too.
    const platform::TempFile part = platform::create_temp(path, "part");
    std::string written;
    try {
        // Owns part.fd from here on, so the catch block below only has to remove the name.
        OutFile file(part.fd, part.path.string());
        if (fmt == FORMAT_TIFF16) _save_tiff16(rgb, alpha, photo, file, dpi);
        else save_8bit(rgb, alpha, photo, file, fmt, width, height, dpi);
        // Reached only after the writer has finished the file, so the final name does not appear
        // on an incomplete result. The caller gets the name that take_name returns, not the path
        // it asked for.
        written = platform::take_name(part.path, path, naming).string();
    } catch (...) {
        ::unlink(part.path.c_str());  // a failure here is ignored: the first error is the one to report
        throw;
    }
    // The rename is recorded in the folder, so the folder is synced once the final name is
    // settled.
    sync_folder(written);
    return written;
}

}  // namespace brisora::photo_io
