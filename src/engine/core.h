// Types every module shares: the picture array, the error classes, rounding and the program's folder.
#pragma once

// standard library
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace brisora {

// ---- errors -------------------------------------------------------------

/// Base of the project's failures. Cancelled is deliberately not one of them.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A file could not be read or written; carries the decoder's or the system's text.
/// `errno_value` is the system's errno when one applies, else 0.
class IoError : public Error {
public:
    explicit IoError(const std::string& message, int errno_value = 0)
        : Error(message), errno_value(errno_value) {}
    int errno_value;
};

/// An argument or a value in a file is out of its range.
class ValueError : public Error {
public:
    using Error::Error;
};

/// Something went wrong while running (a model, a child process, a library).
class RuntimeError : public Error {
public:
    using Error::Error;
};

/// The inference runtime could not be loaded; becomes an engine note.
class EngineUnavailable : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

/// A cancel flag was set: a stop, not a failure.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

// ---- picture array ------------------------------------------------------

enum class DType : std::uint8_t { U8, U16, F32 };

std::size_t dtype_size(DType dtype);
const char* dtype_name(DType dtype);

template <typename T> constexpr DType dtype_of();
template <> constexpr DType dtype_of<std::uint8_t>() { return DType::U8; }
template <> constexpr DType dtype_of<std::uint16_t>() { return DType::U16; }
template <> constexpr DType dtype_of<float>() { return DType::F32; }

/// Height × width × channels, row-major, channels interleaved, rows contiguous.
/// Copying an Array shares its buffer (like a view of the same memory): `same_buffer`
/// tells whether two arrays are the same one; `clone` makes an independent copy.
/// Thread safety: const methods may be called from any thread; writes to the pixels
/// need the caller's own coordination.
class Array {
public:
    Array() = default;
    /// A zero-filled array. Throws ValueError on a negative or overflowing size.
    Array(int height, int width, int channels, DType dtype);

    static Array zeros(int height, int width, int channels, DType dtype) {
        return Array(height, width, channels, dtype);
    }
    /// Same as the constructor but the pixels are left unset: for outputs that are written whole.
    static Array uninit(int height, int width, int channels, DType dtype);
    /// Same shape and type, zero-filled.
    static Array zeros_like(const Array& other) {
        return Array(other.height(), other.width(), other.channels(), other.dtype());
    }

    int height() const { return _h; }
    int width() const { return _w; }
    int channels() const { return _c; }
    DType dtype() const { return _dtype; }
    bool empty() const { return !_data || _h == 0 || _w == 0; }
    std::size_t pixel_count() const { return std::size_t(_h) * std::size_t(_w); }
    std::size_t value_count() const { return pixel_count() * std::size_t(_c); }
    std::size_t byte_size() const { return value_count() * dtype_size(_dtype); }
    /// Values per row (width × channels).
    std::size_t row_values() const { return std::size_t(_w) * std::size_t(_c); }

    std::uint8_t* bytes() { return _data.get(); }
    const std::uint8_t* bytes() const { return _data.get(); }

    /// Typed access; throws ValueError when T does not match the array's type.
    template <typename T> T* data() { _check<T>(); return reinterpret_cast<T*>(_data.get()); }
    template <typename T> const T* data() const { _check<T>(); return reinterpret_cast<const T*>(_data.get()); }
    template <typename T> T* row(int y) { return data<T>() + std::size_t(y) * row_values(); }
    template <typename T> const T* row(int y) const { return data<T>() + std::size_t(y) * row_values(); }
    template <typename T> T& at(int y, int x, int c = 0) {
        return data<T>()[(std::size_t(y) * _w + x) * _c + c];
    }
    template <typename T> const T& at(int y, int x, int c = 0) const {
        return data<T>()[(std::size_t(y) * _w + x) * _c + c];
    }

    bool same_buffer(const Array& other) const { return _data && _data == other._data; }
    Array clone() const;
    /// Values converted without scaling or rounding beyond C++'s cast (see convert helpers for scaled ones).
    bool same_shape(const Array& other) const {
        return _h == other._h && _w == other._w && _c == other._c;
    }

private:
    template <typename T> void _check() const {
        if (dtype_of<T>() != _dtype) _throw_type_mismatch(dtype_of<T>());
    }
    [[noreturn]] void _throw_type_mismatch(DType asked) const;

    std::shared_ptr<std::uint8_t[]> _data;
    int _h = 0, _w = 0, _c = 0;
    DType _dtype = DType::F32;
};

// ---- small helpers ------------------------------------------------------

/// Halves to even, whatever the current rounding mode was set to elsewhere.
inline double round_half_even(double x) { return std::nearbyint(x); }

/// The folder of the running executable (from /proc/self/exe); the current folder if unknown.
std::filesystem::path program_dir();

/// True when the value is within [lo, hi].
template <typename T> constexpr bool in_range(T v, T lo, T hi) { return v >= lo && v <= hi; }

/// Runs `body(begin, end)` over the chunks of [0, n) on up to `threads` threads (0: one per core),
/// the caller's thread among them; a chunk holds at least `min_chunk` indices, so small work stays
/// on the caller's thread. Returns when every chunk is done; the first exception of a chunk is
/// rethrown here (the chunks not yet started are skipped). `body` must be safe to run concurrently.
void parallel_for(int n, const std::function<void(int begin, int end)>& body, int threads = 0, int min_chunk = 1);

/// Caps the threads of every later parallel_for called with `threads` 0 (0 or less: one per core).
/// For benchmarks and tests that measure or compare thread counts.
void set_parallel_threads(int threads);
/// The threads a parallel_for with `threads` 0 uses now on this thread (at least 1).
int parallel_threads();

/// While it lives, every parallel_for called on the constructing thread runs on at most `threads`
/// threads, the caller's own included, whatever it asks for (1: on the caller's thread alone).
/// For workers that already run many at once, so that each does not start as many again.
/// Guards nest; the inner one holds until it ends. Must end on the thread that made it.
class ParallelCap {
public:
    explicit ParallelCap(int threads);
    ~ParallelCap();
    ParallelCap(const ParallelCap&) = delete;
    ParallelCap& operator=(const ParallelCap&) = delete;

private:
    int _previous;
};

/// Gives the calling thread its own alternate signal stack, so that a fault on it (a stack
/// overflow included) still reaches the crash log: a signal stack serves only the thread that
/// set it. Every thread the program starts calls this first; the stack is freed when the
/// thread ends. A second call on the same thread does nothing.
void use_thread_signal_stack();

/// Runs a clean-up when the scope is left, however it is left.
template <typename F> class OnExit {
public:
    explicit OnExit(F f) : _f(std::move(f)) {}
    ~OnExit() { _f(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F _f;
};

}  // namespace brisora
