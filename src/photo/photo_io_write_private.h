// Internals shared by the writer's format files: the output file with errno-carrying errors.
#pragma once

// standard library
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ours
#include "photo/photo_io.h"

namespace brisora::photo_io::detail {

/// Throws IoError "<what> '<path>': <system text>" carrying `err`.
[[noreturn]] void throw_os_error(const char* what, const std::string& path, int err);

/// A file being written through a buffer, over a descriptor it takes over (open for reading and
/// writing; `path` names it in messages). Not thread-safe; closes itself when dropped without
/// `finish`. Never deletes the file.
class OutFile {
public:
    OutFile(int fd, const std::string& path);
    ~OutFile();
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    /// Appends bytes; throws IoError with errno on failure.
    void write(const void* data, std::size_t size);
    /// Same without throwing: 0, or the errno of the failure (kept for `failure`).
    int write_raw(const void* data, std::size_t size) noexcept;
    /// Writes what is buffered; throws like write.
    void flush();
    /// Flushes, syncs to disk and closes; throws IoError when any of them fails.
    void finish();

    int fd() const { return _fd; }
    const std::string& path() const { return _path; }
    /// The first errno met by write_raw (0 when none).
    int failure() const { return _failure; }
    [[noreturn]] void throw_failure() const;

private:
    int _flush_raw() noexcept;
    int _fd = -1;
    std::string _path;
    std::string _buffer;
    int _failure = 0;
};

/// Writes all bytes at `offset` of an open file; throws IoError with errno.
void pwrite_all(int fd, const void* data, std::size_t size, std::uint64_t offset, const std::string& path);

/// EXIF directory serialisation at `base` (the file offset of out[0]): appends one directory
/// with its nested sub-directories, in the given byte order. Offsets must fit 32 bits.
struct IfdNode {
    // A constructor keeps this from being an aggregate, which clang checks while the type is incomplete.
    IfdNode(const ExifIfd* e, std::vector<std::pair<std::uint16_t, IfdNode>> s) : entries(e), subs(std::move(s)) {}
    const ExifIfd* entries = nullptr;
    std::vector<std::pair<std::uint16_t, IfdNode>> subs;  // pointer tag → sub-directory
};
void append_ifd(Bytes& out, std::uint64_t base, const IfdNode& node, bool big_endian);

/// `count` values of `values` from value index `first` as 16-bit whole numbers, as _to_uint does.
void uint16_values(const Array& values, std::size_t first, std::size_t count, std::uint16_t* dst);

/// "Brisora " followed by the version.
std::string software_name();
/// Text as 7-bit ASCII, each other character (a UTF-8 sequence or a stray byte) a '?'.
std::string to_ascii7(std::string_view text);
/// dpi when it counts (given, finite and above 0).
std::optional<double> effective_dpi(std::optional<double> dpi);

}  // namespace brisora::photo_io::detail
